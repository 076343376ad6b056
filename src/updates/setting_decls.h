#pragma once
// Updates: the feeds and the key their packages are checked with.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::updates {

// The feeds: a JSON array of addresses, tried in order.
inline constexpr db::Setting<db::JsonText> kEndpointsKey{"updater.endpoints", "updates", db::SettingTravel::MachineLocal};
// The base64 text of a minisign public key a private channel signs with,
// checked besides the compiled-in key, never instead of it.
inline constexpr db::Setting<std::string> kPubkeyKey{"updater.pubkey", "updates", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 2> kUpdatesSettings{kEndpointsKey, kPubkeyKey};

}  // namespace brinvel::updates
