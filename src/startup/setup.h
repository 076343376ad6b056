#pragma once
// The setup sequence: the one-time start-up of the application inside the
// window shell, before its event loop runs. It chooses the instance, prepares
// the agents' directories and files, registers the managed state, starts the
// background work and restores the main window. The desktop program and the
// command-line runner share it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::commands {
struct Module;
}  // namespace brinvel::commands

namespace brinvel::startup {

struct SetupOptions {
  // --instance=N; none is the default instance.
  std::optional<std::uint32_t> instance;
  // Without windows or tray (the command-line runner): the instance is looked
  // at, not claimed; the agents' files are left alone and no background work starts.
  bool headless = false;
  // The threads and tasks that live as long as the process (off in tests that
  // run setup inside a test process).
  bool start_background_work = true;
  // A headless run that keeps serving calls for a while (the script form of
  // the command-line runner): the watchers marked for headless runs start too,
  // so that what they report reaches the caller as events.
  bool serves_calls = false;
  // Called once the rows can answer (the state, the tray and the main window
  // are in place), before the steps of the Background place: the page's first
  // calls need not wait for work that lives beside the program. Not called
  // when the start ends early (headless, or no main window).
  std::function<void()> commands_ready;
};

// Parses "--instance N" and "--instance=N": the first one found counts; a
// value that does not parse names no instance.
std::optional<std::uint32_t> parse_instance_arg(int argc, char** argv);

Status<> setup_core(shell::AppHandle& app, const SetupOptions& options);

// Leaving the program runs the modules' exit steps, in module order.
void add_module_exit_steps(shell::AppHandle& app, const std::vector<commands::Module>& modules);
// Starts every module's periodic jobs; each stops with the exit steps.
void start_module_jobs(shell::AppHandle& app, const std::vector<commands::Module>& modules);

}  // namespace brinvel::startup
