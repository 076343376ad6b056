#pragma once
// Quota: the addresses its probes send the user's tokens to, and its monitor.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"
#include "quota/meters.h"

namespace brinvel::quota {

// Claude's API for the usage probe.
inline constexpr db::Setting<std::string> kClaudeApiBaseSetting{"quota.claudeApiBaseUrl", "quota", db::SettingTravel::MachineLocal};
// Claude's token refresh address.
inline constexpr db::Setting<std::string> kClaudeTokenUrlSetting{"quota.claudeTokenUrl", "quota", db::SettingTravel::MachineLocal};
// Claude's second token refresh address.
inline constexpr db::Setting<std::string> kClaudeTokenFallbackSetting{"quota.claudeTokenFallbackUrl", "quota", db::SettingTravel::MachineLocal};
// The OAuth client the refresh names.
inline constexpr db::Setting<std::string> kClaudeOAuthClientIdSetting{"quota.claudeOAuthClientId", "quota", db::SettingTravel::MachineLocal};
// MiniMax's API.
inline constexpr db::Setting<std::string> kMiniMaxBaseSetting{"quota.minimaxBaseUrl", "quota", db::SettingTravel::MachineLocal};
// OpenCode's API.
inline constexpr db::Setting<std::string> kOpenCodeBaseSetting{"quota.opencodeBaseUrl", "quota", db::SettingTravel::MachineLocal};
// The quota monitor runs.
inline constexpr db::Setting<bool> kMonitorEnabled{"quota.monitorEnabled", "quota", db::SettingTravel::Synced, false};
// "quota.monitor.<tool>": the monitor watches the tool, one of the watched tools.
inline constexpr db::SettingFamily<bool> kMonitorTool{"quota.monitor.", "quota", db::SettingTravel::Synced, true,
                                                      kQuotaToolIds};
// The used share (percent) that counts as low.
inline constexpr db::Setting<std::int64_t> kLowThreshold{"quota.lowThreshold", "quota", db::SettingTravel::Shareable, "85",
                                                         {.min = 50, .max = 99}};
// Tell when a quota runs low.
inline constexpr db::Setting<bool> kNotifyLow{"quota.notifyLow", "quota", db::SettingTravel::Shareable, true};
// Tell when a quota is back.
inline constexpr db::Setting<bool> kNotifyRecovered{"quota.notifyRecovered", "quota", db::SettingTravel::Shareable, true};
// Tell when a credential stops working.
inline constexpr db::Setting<bool> kNotifyCredential{"quota.notifyCredential", "quota", db::SettingTravel::Shareable, true};

inline constexpr std::array<db::SettingDecl, 12> kQuotaSettings{kClaudeApiBaseSetting, kClaudeTokenUrlSetting, kClaudeTokenFallbackSetting, kClaudeOAuthClientIdSetting, kMiniMaxBaseSetting, kOpenCodeBaseSetting, kMonitorEnabled, kMonitorTool, kLowThreshold, kNotifyLow, kNotifyRecovered, kNotifyCredential};

}  // namespace brinvel::quota
