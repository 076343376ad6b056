#pragma once
// Notices about agents' behaviour.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::client_integration {

// The Claude Code version whose behaviour notice the user closed.
inline constexpr db::Setting<std::string> kBehaviorNoticeSetting{"claudeBehaviorNotice.dismissedVersion", "client_integration", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 1> kClientIntegrationSettings{kBehaviorNoticeSetting};

}  // namespace brinvel::client_integration
