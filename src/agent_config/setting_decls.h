#pragma once
// The account services the agents' logins are checked against (they receive tokens).
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::agent_config {

// Google's user-information service.
inline constexpr db::Setting<std::string> kGoogleUserinfoBaseUrlSetting{"agents.googleUserinfoBaseUrl", "agent_config", db::SettingTravel::MachineLocal};
// Grok's billing service.
inline constexpr db::Setting<std::string> kGrokBillingBaseUrlSetting{"agents.grokBillingBaseUrl", "agent_config", db::SettingTravel::MachineLocal};
// Kimi's account service.
inline constexpr db::Setting<std::string> kKimiAccountBaseUrlSetting{"agents.kimiAccountBaseUrl", "agent_config", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 3> kAgentConfigSettings{kGoogleUserinfoBaseUrlSetting, kGrokBillingBaseUrlSetting, kKimiAccountBaseUrlSetting};

}  // namespace brinvel::agent_config
