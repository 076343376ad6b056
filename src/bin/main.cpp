// brinvel: the desktop program.
#include <csignal>

#include "platform/lifecycle.h"
#include "startup/entry.h"
#include "startup/setup.h"
#include "window/gtk_app.h"

int main(int argc, char** argv) {
  using namespace brinvel;
  // Whoever started the program may have stopped reading its output (a
  // launcher that exited, a closed terminal): a message written then must fail
  // the write, not end the program. Children get the default back at spawn.
  ::signal(SIGPIPE, SIG_IGN);
  // Command-line users ask before anything starts: no hand-over, no window.
  if (auto code = startup::handle_info_option(argc, argv, stdout)) return *code;
  // Without a display no window can open; the watchdog would only restart a
  // program that fails the same way every time.
  if (!startup::display_named())
    return startup::fail_start("没有可用的图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置）");
  // Started again while it runs: the running program's window comes back.
  if (startup::hand_to_running_instance(argc, argv)) return 0;
  switch (startup::decide_entry()) {
    case startup::EntryDecision::HandedOver: return 0;
    case startup::EntryDecision::CannotStart: return platform::kExitCannotStart;
    case startup::EntryDecision::RunHere: break;
  }
  // Before prepare_run, which starts the first threads.
  gtk::tune_own_web_processes();
  startup::prepare_run();
  startup::SetupOptions options;
  options.instance = startup::parse_instance_arg(argc, argv);
  return gtk::run_application(argc, argv, options);
}
