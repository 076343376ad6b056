#pragma once
// Profile switches in flight, and the outbound proxy (where every request
// goes) whose settings the shared proxy rules read (agents/proxy_env.h).
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "agents/proxy_env.h"
#include "database/setting.h"

namespace brinvel::api_profiles {

// A Claude Code profile switch not yet written to its files.
inline constexpr db::Setting<std::string> kPendingClaudeSwitch{"claude.pendingSwitch", "api_profiles", db::SettingTravel::MachineLocal};
// A Codex profile switch not yet written to its files.
inline constexpr db::Setting<std::string> kPendingCodexSwitch{"codex.pendingSwitch", "api_profiles", db::SettingTravel::MachineLocal};
// The proxy variables in Claude Code's settings.json are ours.
inline constexpr db::Setting<bool> kSettingsProxyManaged{"claude.settingsProxyManaged", "api_profiles", db::SettingTravel::MachineLocal, false};

inline constexpr std::array<db::SettingDecl, 9> kApiProfilesSettings{kPendingClaudeSwitch, kPendingCodexSwitch, kSettingsProxyManaged, agents::kProxyHost, agents::kProxyPort, agents::kProxyUsername, agents::kProxyPassword, agents::kProxyNoProxy, agents::kProxyForAgent};

}  // namespace brinvel::api_profiles
