#pragma once
// The built-in browser.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::browser {

// How the browser reaches the network: "always", "never" or "smart".
inline constexpr db::Setting<std::string> kBrowserProxyMode{"browser.proxyMode", "browser", db::SettingTravel::Synced, "smart"};
// Per-site proxy choices.
inline constexpr db::Setting<db::JsonText> kBrowserProxyPrefs{"browser.proxyPrefs", "browser", db::SettingTravel::Synced, "{}"};
// Per-site device emulation.
inline constexpr db::Setting<db::JsonText> kDevicePrefsSetting{"browser.deviceModePrefs", "browser", db::SettingTravel::Synced};

inline constexpr std::array<db::SettingDecl, 3> kBrowserSettings{kBrowserProxyMode, kBrowserProxyPrefs, kDevicePrefsSetting};

}  // namespace brinvel::browser
