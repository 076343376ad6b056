#pragma once
// The events the desktop's tray sends the pages: an item chosen (most bring
// the window forward first) and the remote access's state as the tray sees it.
#include <string>

#include "shell/event.h"

namespace brinvel::desktop {

// The agent whose item was chosen.
inline constexpr shell::Event<std::string> kTraySwitchProvider{"tray:switch-provider"};
// A remembered session's id, a remembered project's path.
inline constexpr shell::Event<std::string> kTrayActivateSession{"tray:activate-session"};
inline constexpr shell::Event<std::string> kTrayOpenWorkspace{"tray:open-workspace"};
// Items with no payload.
inline constexpr shell::Event<Json> kTrayNewSession{"tray:new-session"};
inline constexpr shell::Event<Json> kTrayStartRemote{"tray:start-remote"};
inline constexpr shell::Event<Json> kTrayShowRemoteQr{"tray:show-remote-qr"};
inline constexpr shell::Event<Json> kTrayOpenSettings{"tray:open-settings"};
inline constexpr shell::Event<Json> kTrayCheckUpdate{"tray:check-update"};
inline constexpr shell::Event<Json> kTrayCopyRemoteUrl{"tray:copy-remote-url"};
inline constexpr shell::Event<Json> kRemoteEmergencyStopped{"remote:emergency-stopped"};
// {running, port}: the remote access as the tray's icon shows it.
inline constexpr shell::Event<Json> kRemoteStatusTick{"remote:status-tick"};

inline constexpr shell::EventDecl kDesktopEvents[] = {
    shell::declared(kTraySwitchProvider), shell::declared(kTrayActivateSession),
    shell::declared(kTrayOpenWorkspace),  shell::declared(kTrayNewSession),
    shell::declared(kTrayStartRemote),    shell::declared(kTrayShowRemoteQr),
    shell::declared(kTrayOpenSettings),   shell::declared(kTrayCheckUpdate),
    shell::declared(kTrayCopyRemoteUrl),  shell::declared(kRemoteEmergencyStopped),
    shell::declared(kRemoteStatusTick),
};

}  // namespace brinvel::desktop
