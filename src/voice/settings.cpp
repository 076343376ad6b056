#include "voice/settings.h"

#include "base/http.h"
#include "database/settings.h"

namespace brinvel::voice {

Result<std::optional<std::string>> read_setting(const db::Database& db, std::string_view key) {
  return db::get_setting(db.conn, key);
}

Status<> write_setting(const db::Database& db, std::string_view key, std::string_view value) {
  return db::store_setting(db, key, value);
}

std::string masked_key(const std::string& key) { return key.empty() ? key : std::string(kApiKeyMask); }

Result<std::string> unmasked_key(const db::Database& db, std::string_view setting, const std::string& sent) {
  if (sent != kApiKeyMask) return sent;
  TRY_ASSIGN(auto stored, read_setting(db, setting));
  return stored.value_or("");
}

Status<> check_key_url(std::string_view url) {
  if (auto why = http::refuse_credential_url(url)) return AppError::invalid_input(*why);
  return ok_unit();
}

}  // namespace brinvel::voice
