#pragma once
// The event the program's lifecycle sends the main window's page: asks it
// whether to close to the tray or quit ({"quit": true} when quitting was
// asked for from outside the window). Declared here, where it is sent from
// below the subsystems; the app's module lists it.
#include "shell/event.h"

namespace brinvel::platform {

inline constexpr shell::Event<Json> kShowCloseDialog{"show-close-dialog"};

inline constexpr shell::EventDecl kLifecycleEvents[] = {shell::declared(kShowCloseDialog)};

}  // namespace brinvel::platform
