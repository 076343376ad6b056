#pragma once
// The events of the program's updates: a download's progress.
#include "shell/event.h"

namespace brinvel::updates {

// The download's snapshot (updates::to_json).
inline constexpr shell::Event<Json> kProgressEvent{"updater://download-progress"};

inline constexpr shell::EventDecl kUpdatesEvents[] = {
    shell::declared(kProgressEvent),
};

}  // namespace brinvel::updates
