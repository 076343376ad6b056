#pragma once
// The status line.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::statusline {

// What the status line shows.
inline constexpr db::Setting<db::JsonText> kStatuslineDisplay{"statusline.display", "statusline", db::SettingTravel::Shareable};
// The status line shows quota.
inline constexpr db::Setting<bool> kStatuslineQuotaEnabled{"statusline.quotaEnabled", "statusline", db::SettingTravel::Shareable, true};
// The OpenRouter key the status line reads quota with.
inline constexpr db::Setting<std::string> kOpenrouterQuotaKey{"statusline.openrouterQuotaKey", "statusline", db::SettingTravel::MachineLocal, db::Sealing::Sealed};

inline constexpr std::array<db::SettingDecl, 3> kStatuslineSettings{kStatuslineDisplay, kStatuslineQuotaEnabled, kOpenrouterQuotaKey};

}  // namespace brinvel::statusline
