#pragma once
// The mask that stands for a sealed setting (a key, a password) towards the
// interface and every other reader of the command rows: a stored secret
// leaves the program only towards the service it belongs to. A row that
// lists settings answers the mask in place of a non-empty sealed value, and
// a row that saves or uses a setting and gets the mask back keeps (or uses)
// the stored value, so a form filled from a listing can be sent back as it is.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/setting_rows.h"
#include "database/settings.h"

namespace brinvel::db {

inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// The value as a listing answers it: the mask for a non-empty sealed setting.
inline std::string masked_setting(std::string_view key, std::string value) {
  if (is_sensitive_setting(key) && !value.empty()) return std::string(kSecretMask);
  return value;
}

// The caller sent the mask back for a sealed setting: the stored value stands.
inline bool is_masked_secret(std::string_view key, std::string_view sent) {
  return sent == kSecretMask && is_sensitive_setting(key);
}

// The value to use for what a caller sent for a sealed setting: the stored
// one (empty without a row) when it sent the mask back, else what it sent.
inline Result<std::string> unmasked_setting(const Database& db, const Setting<std::string>& setting, std::string sent) {
  if (!is_masked_secret(setting.key(), sent)) return sent;
  TRY_ASSIGN(auto stored, read_setting(db.conn, setting));
  return stored.value_or("");
}

}  // namespace brinvel::db
