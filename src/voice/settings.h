#pragma once
// The settings rows of voice input, read at every use and never cached, and
// the mask that stands for a stored API key towards the interface: a key
// leaves the program only towards the service it belongs to, and a masked
// value sent back means "keep the stored key".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

#include "base/result.h"
#include "database/database.h"
#include "database/setting_mask.h"
#include "database/settings.h"
#include "voice/setting_decls.h"

namespace brinvel::voice {

inline constexpr std::string_view kApiKeyMask = db::kSecretMask;

// A voice setting as declared (setting_decls.h); a sealed value that cannot be
// opened reads as missing.
template <db::SettingName S>
auto read_setting(const db::Database& db, const S& declared) {
  return db::read_setting(db.conn, declared);
}
template <db::SettingName S>
Status<> write_setting(const db::Database& db, const S& declared, const db::SettingInput<typename S::value_type>& value) {
  return db::write_setting(db, declared, value);
}

// The key as the interface sees it: the mask when one is stored.
std::string masked_key(const std::string& key);
// The key to store or use for what the interface sent: the stored one when it
// sent the mask back.
Result<std::string> unmasked_key(const db::Database& db, const db::Setting<std::string>& setting, const std::string& sent);

// Reads the members of a record the interface sent, worded as the
// dispatcher's argument errors; the first failure is kept and later reads
// give empty values.
class RecordReader {
 public:
  explicit RecordReader(const Json& j);
  bool flag(const char* key);
  // A missing optional member (or null) reads as empty.
  std::string text(const char* key, bool required = true);
  std::optional<std::string> optional_text(const char* key);
  std::vector<std::string> texts(const char* key, bool required = true);
  const std::optional<FailureText>& failure() const { return failure_; }

 private:
  const Json* member(const char* key, bool required);
  void fail(std::string why);
  const Json& j_;
  std::optional<FailureText> failure_;
};

// An API key travels only over https, or plain http to this machine.
Status<> check_key_url(std::string_view url);

}  // namespace brinvel::voice
