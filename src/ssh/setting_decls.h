#pragma once
// Remote hosts: what is fetched and run there.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::ssh {

// Where a host fetches the Node.js setup script.
inline constexpr db::Setting<std::string> kNodeSetupBaseSetting{"ssh.nodeSetupScriptBaseUrl", "ssh", db::SettingTravel::MachineLocal};
// The npm registry a host installs agents from.
inline constexpr db::Setting<std::string> kRemoteNpmRegistrySetting{"ssh.remoteNpmRegistry", "ssh", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 2> kSshSettings{kNodeSetupBaseSetting, kRemoteNpmRegistrySetting};

}  // namespace brinvel::ssh
