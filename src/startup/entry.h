#pragma once
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brinvel::startup {

// CannotStart: the watchdog ended at once because the program it started
// could not open a window; that program has already said why.
enum class EntryDecision { RunHere, HandedOver, CannotStart };

// "--help" / "-h" and "--version" / "-V" anywhere on the command line: the
// text for the user and exit code 0, before any hand-over or window.
std::optional<int> handle_info_option(int argc, char** argv, std::FILE* out);

// Whether a window can be opened at all: a display is named by DISPLAY or
// WAYLAND_DISPLAY. Without one the start fails at once, before a hand-over.
bool display_named();

// A start that cannot open a window: the line "应用启动失败: {error}" once on
// standard error and in the start-up log, a RUN ERROR in the panic log;
// returns the exit code the watchdog does not restart on.
int fail_start(const FailureText& error);

// Decides whether this process runs the application or hands the run to a
// freshly started watchdog beside the executable. Returns HandedOver only when
// the watchdog is still alive 300 ms after its start.
EntryDecision decide_entry();

// A plain start (no --instance, not a watchdog's restart) while the default
// instance runs: that instance shows its window and this start ends. True
// when it did.
bool hand_to_running_instance(int argc, char** argv);

// The start of a run, before the window shell exists: panic hook, start-up log,
// PATH from the login shell, GPU switch.
void prepare_run();

}  // namespace brinvel::startup
