#pragma once
// Bodies of the terminal commands that do more than forward to the backend.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pty_backend/backend.h"

namespace brinvel::pty_backend {

// The raw answer of pty_snapshot: cols and rows as little-endian u16, then the data.
std::string snapshot_frame(const TerminalSnapshot& snap);

// The environment for new terminals: TERM, COLORTERM and, when set, SHELL.
std::map<std::string, std::string> pty_env();

// The shell program (SHELL, else /bin/zsh) and its arguments "-l", "-i".
std::pair<std::string, std::vector<std::string>> default_shell();

}  // namespace brinvel::pty_backend
