/*
 * Packs a terminal snapshot into bytes and picks the environment and shell for new terminals.
 */
#include "pty_backend/commands.h"

#include "base/env.h"

namespace brinvel::pty_backend {

std::string snapshot_frame(const TerminalSnapshot& snap) {
  std::string out;
  out.reserve(4 + snap.data.size());
  // Shifts fix the byte order on any machine: 300 columns go out as 0x2C, 0x01.
  out += static_cast<char>(snap.cols & 0xFF);
  out += static_cast<char>(snap.cols >> 8);
  out += static_cast<char>(snap.rows & 0xFF);
  out += static_cast<char>(snap.rows >> 8);
  out += snap.data;
  return out;
}

std::map<std::string, std::string> pty_env() {
  std::map<std::string, std::string> env{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  // Without SHELL the key stays absent; only default_shell substitutes a path.
  if (auto shell = env::get("SHELL")) env["SHELL"] = *shell;
  return env;
}

std::pair<std::string, std::vector<std::string>> default_shell() {
  return {env::get("SHELL").value_or("/bin/zsh"), {"-l", "-i"}};
}

}  // namespace brinvel::pty_backend
