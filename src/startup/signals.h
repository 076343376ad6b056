#pragma once
// SIGTERM and SIGINT (a session ending, `kill`, Ctrl-C in the terminal that
// started the program) end the program the way its own Quit does, so the
// exit steps run: children stopped, tray pictures and the endpoint file
// removed, the shutdown flag left for the watchdog.
#include <functional>

namespace brinvel::startup {

// From now on the first SIGTERM or SIGINT calls `quit` with the signal's
// number on a thread of its own (never inside the handler). Another one
// while that quit is under way ends the process at once, with 128 + the
// signal's number. Called once per process.
void quit_on_signals(std::function<void(int signal)> quit);

}  // namespace brinvel::startup
