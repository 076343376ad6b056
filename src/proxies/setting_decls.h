#pragma once
// The translation proxies (where prompts and keys go).
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::proxies {

// The upstream of the Claude proxy.
inline constexpr db::Setting<std::string> kClaudeProxyUpstreamSetting{"proxies.claudeProxyUpstreamBase", "proxies", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 1> kProxiesSettings{kClaudeProxyUpstreamSetting};

}  // namespace brinvel::proxies
