#pragma once
// What happens when the main window is asked to close, and the program's part
// of the event loop's exit. The window shell calls both on its main thread.
#include "shell/app_handle.h"

namespace brinvel::app {

enum class CloseDecision { Allow, Prevent };

// The close request of the window "main": a pending restart exits at once;
// otherwise the close behaviour decides ("quit" exits, "ask" asks the
// interface through "show-close-dialog" and keeps the window, anything else
// hides it). The shell closes the window only on Allow.
CloseDecision on_main_window_close(shell::AppHandle& app);

enum class RunEvent { ExitRequested, Exit };

// The run-event callback of the event loop. On the exit request of an orderly
// exit it leaves "graceful-exit" in the file named by
// BRINVEL_MAIN_SHUTDOWN_FLAG, so that the watchdog does not start the program
// again; a restart handed to the watchdog leaves no flag.
void on_app_exit(RunEvent event);

}  // namespace brinvel::app
