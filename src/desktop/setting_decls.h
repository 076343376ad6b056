#pragma once
// Notifications.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::desktop {

// The master switch of notifications: off until the user turns them on.
inline constexpr db::Setting<bool> kNotificationsEnabled{"notifications_enabled", "desktop", db::SettingTravel::Shareable, false};
// Notifications shown on the desktop.
inline constexpr db::Setting<bool> kNotificationsDesktop{"notifications_desktop", "desktop", db::SettingTravel::Shareable, true};

inline constexpr std::array<db::SettingDecl, 2> kDesktopSettings{kNotificationsEnabled, kNotificationsDesktop};

}  // namespace brinvel::desktop
