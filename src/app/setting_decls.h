#pragma once
// The window's and the agents' files' settings.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/interface_language.h"
#include "database/setting.h"
#include "platform/settings_store.h"

namespace brinvel::app {

// The main window's size and place on this machine's screens.
inline constexpr db::Setting<db::JsonText> kMainWindowStateKey{"app.mainWindowState", "app", db::SettingTravel::MachineLocal};
// The guidance notice the user closed.
inline constexpr db::Setting<std::string> kGuidanceDismissedKey{"guidance.notice_dismissed_signature", "app", db::SettingTravel::MachineLocal};
// The leave to change agents' files ("allowed", "declined"; none: not asked yet).
inline constexpr db::Setting<std::string> kAgentChangesSetting{"agents.settingsChanges", "app", db::SettingTravel::MachineLocal};
// What undoes the changes made to agents' files.
inline constexpr db::Setting<db::JsonText> kAgentChangesUndoSetting{"agents.settingsChanges.undo", "app", db::SettingTravel::MachineLocal};

// With the interface language the store reads and the close behaviour the
// platform reads, which the application core owns.
inline constexpr std::array<db::SettingDecl, 6> kAppSettings{db::kInterfaceLanguageSetting, platform::kCloseBehaviorSetting, kMainWindowStateKey, kGuidanceDismissedKey, kAgentChangesSetting, kAgentChangesUndoSetting};

}  // namespace brinvel::app
