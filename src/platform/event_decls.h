#pragma once
// The event the program's lifecycle sends the main window's page: asks it
// whether to close to the tray or quit. Declared here, where it is sent from
// below the subsystems; the app's module lists it.
#include "base/json.h"
#include "shell/event.h"

namespace brinvel::platform {

// `quit` when quitting was asked for from outside the window (the page then
// asks only while terminals run); else the window's close was asked for.
struct CloseDialogRequest {
  bool quit = false;
  static constexpr auto fields = std::make_tuple(field("quit", &CloseDialogRequest::quit));
};
inline constexpr shell::Event<CloseDialogRequest> kShowCloseDialog{"show-close-dialog"};

inline constexpr shell::EventDecl kLifecycleEvents[] = {shell::declared(kShowCloseDialog)};

}  // namespace brinvel::platform
