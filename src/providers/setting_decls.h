#pragma once
// Where the installers fetch the vendors' scripts (code that runs here).
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::providers {

// The address of Antigravity's install script.
inline constexpr db::Setting<std::string> kAntigravityInstallScriptSetting{"agents.antigravityInstallScriptUrl", "providers", db::SettingTravel::MachineLocal};
// The address of Grok's install script.
inline constexpr db::Setting<std::string> kGrokInstallScriptSetting{"agents.grokInstallScriptUrl", "providers", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 2> kProvidersSettings{kAntigravityInstallScriptSetting, kGrokInstallScriptSetting};

}  // namespace brinvel::providers
