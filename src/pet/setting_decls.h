#pragma once
// The pet's configuration, one key per field.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::pet {

// "pet.<field>": one field of the pet's configuration.
inline constexpr db::SettingFamily<std::string> kPetConfig{"pet.", "pet", db::SettingTravel::Shareable};

inline constexpr std::array<db::SettingDecl, 1> kPetSettings{kPetConfig};

}  // namespace brinvel::pet
