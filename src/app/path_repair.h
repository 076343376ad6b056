#pragma once
// PATH from the user's login shell: a desktop session often starts programs
// with a bare PATH that lacks the directories the user's shell adds (nvm,
// npm-global, ~/.local/bin), where the agents live.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace brinvel::app {

inline constexpr const char* kShellEnvMarker = "_SHELL_ENV_DELIMITER_";

// The login shell's command text, one argument after "-ilc".
std::string login_shell_command_text();
// The PATH found in the login shell's output, nullopt when it printed none;
// an error text when the output has no marker.
Result<std::optional<std::string>> parse_shell_env_output(const std::string& output);
// The PATH children get: the login shell's entries in its order (what a
// terminal of the user would find first), then every entry of the PATH the
// program was started with that the shell lacks, so nothing the launcher
// put there is dropped. Empty entries and repeats (compared without
// surrounding blanks and trailing "/") are left out.
std::string merge_path_lists(std::string_view login_shell, std::string_view launch);
// How long children started meanwhile wait for the login shell's PATH: a
// start-up does not stall on a slow shell.
inline constexpr std::chrono::milliseconds kChildrenWaitForShell{10000};
// How long the login shell may take before it is cut off as hung. Far past
// the children's wait: a shell that is merely slow (version managers, a busy
// machine) still gives its PATH to every child started after it answers.
inline constexpr std::chrono::milliseconds kLoginShellLimit{60000};
// After the limit the shell's process group gets this long to end.
inline constexpr std::chrono::milliseconds kLoginShellGrace{500};
// The login-shell command with the environment it starts with, taken from
// this process's environment now (SHELL, HOME and all the rest), so that
// running it later reads nothing of the process's environment.
process::Command login_shell_command();
// Runs the login shell (within the limit) and returns the PATH it reports.
Result<std::optional<std::string>> read_login_shell_path(
    const process::Command& shell, std::chrono::milliseconds limit = kLoginShellLimit);
Result<std::optional<std::string>> read_login_shell_path(
    std::chrono::milliseconds limit = kLoginShellLimit);
// Runs the repair and returns its outcome; the PATH the shell reported,
// merged with the launch PATH from `shell`'s environment (merge_path_lists),
// or none is published for every later child (process::publish_children_path).
Result<std::optional<std::string>> repair_path_from_login_shell(
    const process::Command& shell, std::chrono::milliseconds limit = kLoginShellLimit);
Result<std::optional<std::string>> repair_path_from_login_shell(
    std::chrono::milliseconds limit = kLoginShellLimit);
// The repair beside the rest of start-up: the login shell runs on a thread
// of its own (within `limit`), which publishes its PATH and writes the
// start-up log line when it ends; children started meanwhile wait for it at
// most `children_wait` (or the limit and the grace, if shorter) and then
// start with the inherited PATH.
void start_path_repair(std::chrono::milliseconds limit = kLoginShellLimit,
                       std::chrono::milliseconds children_wait = kChildrenWaitForShell);
// Writes the start-up log line (and the warning on failure).
void apply_path_repair_outcome(const Result<std::optional<std::string>>& outcome);

}  // namespace brinvel::app
