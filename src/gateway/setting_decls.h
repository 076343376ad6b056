#pragma once
// Pairing of phones.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::gateway {

// The key pairing payloads are sealed with.
inline constexpr db::Setting<std::string> kPairPayloadKeySetting{"remote.pairPayloadKey", "gateway", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 1> kGatewaySettings{kPairPayloadKeySetting};

}  // namespace brinvel::gateway
