#pragma once
// The events of the program's updates: a download's progress.
#include "shell/event.h"
#include "updates/download.h"

namespace brinvel::updates {

inline constexpr shell::Event<DlSnapshot> kProgressEvent{"updater://download-progress"};

inline constexpr shell::EventDecl kUpdatesEvents[] = {
    shell::declared(kProgressEvent),
};

}  // namespace brinvel::updates
