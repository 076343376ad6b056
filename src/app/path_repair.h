#pragma once
// PATH from the user's login shell: a desktop session often starts programs
// with a bare PATH that lacks the directories the user's shell adds (nvm,
// npm-global, ~/.local/bin), where the agents live.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::app {

inline constexpr const char* kShellEnvMarker = "_SHELL_ENV_DELIMITER_";

// The login shell's command text, one argument after "-ilc".
std::string login_shell_command_text();
// The PATH found in the login shell's output, nullopt when it printed none;
// an error text when the output has no marker.
Result<std::optional<std::string>, std::string> parse_shell_env_output(const std::string& output);
// How long start-up waits for the login shell.
inline constexpr std::chrono::milliseconds kLoginShellLimit{10000};
// Runs the login shell (within the limit) and returns the PATH it reports.
Result<std::optional<std::string>, std::string> read_login_shell_path(
    std::chrono::milliseconds limit = kLoginShellLimit);
// Runs the repair and returns its outcome; sets PATH when the shell reported one.
Result<std::optional<std::string>, std::string> repair_path_from_login_shell();
// Writes the start-up log line (and the warning on failure).
void apply_path_repair_outcome(const Result<std::optional<std::string>, std::string>& outcome);

}  // namespace brinvel::app
