#pragma once
// The events the desktop's tray sends the pages: an item chosen (most bring
// the window forward first) and the remote access's state as the tray sees it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

#include "shell/event.h"

namespace brinvel::desktop {

// The agent whose item was chosen.
inline constexpr shell::Event<std::string> kTraySwitchProvider{"tray:switch-provider"};
// A remembered session's id, a remembered project's path.
inline constexpr shell::Event<std::string> kTrayActivateSession{"tray:activate-session"};
inline constexpr shell::Event<std::string> kTrayOpenWorkspace{"tray:open-workspace"};
// Items with no payload.
inline constexpr shell::Event<std::nullptr_t> kTrayNewSession{"tray:new-session"};
inline constexpr shell::Event<std::nullptr_t> kTrayStartRemote{"tray:start-remote"};
inline constexpr shell::Event<std::nullptr_t> kTrayShowRemoteQr{"tray:show-remote-qr"};
inline constexpr shell::Event<std::nullptr_t> kTrayOpenSettings{"tray:open-settings"};
inline constexpr shell::Event<std::nullptr_t> kTrayCheckUpdate{"tray:check-update"};
inline constexpr shell::Event<std::nullptr_t> kTrayCopyRemoteUrl{"tray:copy-remote-url"};
inline constexpr shell::Event<std::nullptr_t> kRemoteEmergencyStopped{"remote:emergency-stopped"};
// The remote access as the tray's icon shows it: whether the phone gateway
// runs and on which port.
struct RemoteStatusTick {
  bool running = false;
  std::optional<std::uint16_t> port;
  static constexpr auto fields =
      std::make_tuple(field("running", &RemoteStatusTick::running), field("port", &RemoteStatusTick::port));
};
inline constexpr shell::Event<RemoteStatusTick> kRemoteStatusTick{"remote:status-tick"};

inline constexpr shell::EventDecl kDesktopEvents[] = {
    shell::declared(kTraySwitchProvider), shell::declared(kTrayActivateSession),
    shell::declared(kTrayOpenWorkspace),  shell::declared(kTrayNewSession),
    shell::declared(kTrayStartRemote),    shell::declared(kTrayShowRemoteQr),
    shell::declared(kTrayOpenSettings),   shell::declared(kTrayCheckUpdate),
    shell::declared(kTrayCopyRemoteUrl),  shell::declared(kRemoteEmergencyStopped),
    shell::declared(kRemoteStatusTick),
};

}  // namespace brinvel::desktop
