#pragma once
// Child processes: argument vectors (never a shell string built from input),
// an explicit environment overlay, captured output and a time limit on every run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel::process {

struct Command {
  std::string program;
  std::vector<std::string> args;
  // Overlay on the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;
  std::optional<std::filesystem::path> cwd;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> a = {}) : program(std::move(prog)), args(std::move(a)) {}
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else by a signal
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)"
  std::string describe() const;
  // From a status waitpid reported.
  static ExitStatus from_wait_status(int status);
};

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;  // peer's words: the child's error output
};

enum class RunFailure { StartFailed, WaitFailed, TimedOut };
struct RunError {
  RunFailure kind;
  // The operating system's wording for start and wait failures: words for a
  // person; a caller tells the failures apart by `kind`.
  FailureText message = "";
  RunOutput partial;    // what was collected before a time-out
};

struct RunOptions {
  std::chrono::milliseconds timeout{30000};
  // After the limit: SIGTERM to the child's process group, then this long to end.
  std::chrono::milliseconds grace{2000};
  // After the grace period: SIGKILL the group (else leave it running and reap it later).
  bool kill_after_grace = true;
  // Kill at once with SIGKILL at the limit and count what was printed as the result.
  bool kill_at_limit_is_success = false;
  std::optional<std::string> stdin_data;  // nullopt: standard input is the null device
  bool capture_stdout = true;
  bool capture_stderr = true;
  // When set, standard output is handed here piece by piece as the child
  // writes it, instead of being kept in RunOutput::out.
  std::function<void(std::string_view)> on_stdout;
};

Result<RunOutput, RunError> run(const Command& cmd, const RunOptions& options);

// Runs the program to its end, collecting standard output; standard error goes
// to the null device; at most 6 seconds, after which the child is killed and
// what it printed so far is returned. nullopt when it could not be started.
std::optional<std::string> spawn_capture_output(const Command& cmd);

// Runs the program with both streams collected. At the limit the child gets
// SIGTERM and 8 more seconds; then the run fails. A non-zero exit is a
// successful run carrying that status. Failures are told apart by kind and
// worded by the caller: StartFailed (the message is the system's wording),
// TimedOut, Io (waiting for the child failed; the system's wording).
Result<RunOutput> run_child_with_timeout(const Command& cmd, std::uint64_t timeout_secs);

// The program's full path: as given when it holds a "/", else looked up on
// the PATH of the command's overlay (or of this process).
std::optional<std::filesystem::path> resolve_program(const Command& cmd);
std::optional<std::filesystem::path> find_in_path(const std::string& program, const std::string& path_var);

// The environment block a command's child receives: the inherited environment,
// then the process-wide overlay, then the command's own overlay.
std::vector<std::string> build_environment(const Command& cmd);

// Why the kernel would not hand the command to its child as written, or
// nullopt: execve takes every argument and variable up to its first NUL byte,
// and a child reads a variable's name up to its first "=", so an argument
// holding a NUL would arrive cut, and a name that is empty or holds "=" would
// set another variable with the rest moved into its value. Every start of a
// child asks this first and refuses; the text names no value (it may be a
// secret).
std::optional<std::string> unfit_for_exec(const Command& cmd);

// A process-wide overlay on the inherited environment that every child gets
// (an extra instance's agent directories). Set at start-up; the process's own
// environment is never changed while other threads may read it.
using EnvOverlay = std::map<std::string, std::optional<std::string>>;
void set_inherited_overlay(EnvOverlay overlay);
EnvOverlay inherited_overlay();
// Variables this process set in its own environment for itself alone (how the
// JavaScript engine of its own web processes runs): build_environment leaves
// them out, so the programs it starts run as they would anywhere. Set once at
// start-up, before any other thread runs; a command's own overlay may still
// set one.
void keep_from_children(std::vector<std::string> names);
// A variable as this program's children see it: the process-wide overlay
// first (an extra instance's agent directories live there), then the
// process's own environment. In-process readers of agent locations use this,
// never getenv, so that an instance reads what its agents write.
std::optional<std::string> effective_env(const char* name);

// Starts a program in a session of its own with the null device as its
// streams and leaves it running (a desktop opener, a launcher); a thread
// reaps it when it ends. Fails only when it cannot be started, with the
// system's wording.
Status<> start_detached(const std::vector<std::string>& args);

}  // namespace brinvel::process
