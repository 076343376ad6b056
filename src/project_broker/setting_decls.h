#pragma once
// Agents asking other projects.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::project_broker {

// Agents may ask another project's agent.
inline constexpr db::Setting<bool> kAskProjectEnabled{"mcp.askProjectEnabled", "project_broker", db::SettingTravel::Synced, true};

inline constexpr std::array<db::SettingDecl, 1> kProjectBrokerSettings{kAskProjectEnabled};

}  // namespace brinvel::project_broker
