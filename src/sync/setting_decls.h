#pragma once
// The sync target: where the sync password goes.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::sync {

// The WebDAV folder.
inline constexpr db::Setting<std::string> kWebdavUrl{"sync.webdavUrl", "sync", db::SettingTravel::MachineLocal};
// Its user.
inline constexpr db::Setting<std::string> kWebdavUsername{"sync.webdavUsername", "sync", db::SettingTravel::MachineLocal};
// Its password.
inline constexpr db::Setting<std::string> kWebdavPassword{"sync.webdavPassword", "sync", db::SettingTravel::MachineLocal, db::Sealing::Sealed};
// Accept a certificate that does not verify.
inline constexpr db::Setting<bool> kWebdavAcceptInvalidCerts{"sync.webdavAcceptInvalidCerts", "sync", db::SettingTravel::MachineLocal, false};
// Allow plain http.
inline constexpr db::Setting<bool> kWebdavAllowPlainHttp{"sync.webdavAllowPlainHttp", "sync", db::SettingTravel::MachineLocal, false};

inline constexpr std::array<db::SettingDecl, 5> kSyncSettings{kWebdavUrl, kWebdavUsername, kWebdavPassword, kWebdavAcceptInvalidCerts, kWebdavAllowPlainHttp};

}  // namespace brinvel::sync
