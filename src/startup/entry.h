#pragma once
#include <functional>
#include <string>
#include <vector>

namespace brinvel::startup {

enum class EntryDecision { RunHere, HandedOver };

// Decides whether this process runs the application or hands the run to a
// freshly started watchdog beside the executable. Returns HandedOver only when
// the watchdog is still alive 300 ms after its start.
EntryDecision decide_entry();

// The start of a run, before the window shell exists: panic hook, start-up log,
// PATH from the login shell, GPU switch.
void prepare_run();

}  // namespace brinvel::startup
