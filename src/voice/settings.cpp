/*
 * Stands between the interface and the stored voice settings: it hides and restores API keys, and
 * checks the shape of records that the interface sends. A caller makes a RecordReader over a
 * record, reads the members one after another, and asks failure() once at the end, because a
 * failed read gives an ordinary empty value.
 */
#include "voice/settings.h"

#include "base/http.h"
#include "database/settings.h"

namespace brinvel::voice {

// An empty key stays empty, so the interface can tell "no key" from "key stored".
std::string masked_key(const std::string& key) { return key.empty() ? key : std::string(kApiKeyMask); }

// Text other than the mask passes through unchanged, an empty string included, so an emptied field
// does not bring the stored key back. The mask with no stored row gives an empty key.
Result<std::string> unmasked_key(const db::Database& db, const db::Setting<std::string>& setting, const std::string& sent) {
  if (sent != kApiKeyMask) return sent;
  TRY_ASSIGN(auto stored, read_setting(db, setting));
  return stored.value_or("");
}

// The reader keeps a reference to the record, so the record must outlive it.
RecordReader::RecordReader(const Json& j) : j_(j) {
  if (!j.is_object()) fail("invalid type: expected an object");
}

void RecordReader::fail(std::string why) {
  if (!failure_) failure_ = std::move(why);
}

// A null in a required member is returned as found, so the caller reports a wrong type, not a
// missing field. In an optional member null counts as absent.
const Json* RecordReader::member(const char* key, bool required) {
  if (failure_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || (!required && it->is_null())) {
    if (required) fail("missing field `" + std::string(key) + "`");
    return nullptr;
  }
  return &*it;
}

bool RecordReader::flag(const char* key) {
  const Json* m = member(key, true);
  if (m && !m->is_boolean()) fail("invalid type for `" + std::string(key) + "`: expected a boolean");
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<std::string> RecordReader::optional_text(const char* key) {
  const Json* m = member(key, false);
  if (!m) return std::nullopt;
  if (!m->is_string()) {
    fail("invalid type for `" + std::string(key) + "`: expected a string");
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::string RecordReader::text(const char* key, bool required) {
  if (!required) return optional_text(key).value_or("");
  const Json* m = member(key, true);
  if (m && !m->is_string()) fail("invalid type for `" + std::string(key) + "`: expected a string");
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// One element that is not a string discards the whole list, so ["F1", 3] gives an empty list and a
// failure.
std::vector<std::string> RecordReader::texts(const char* key, bool required) {
  std::vector<std::string> out;
  const Json* m = member(key, required);
  if (!m) return out;
  if (!m->is_array()) {
    fail("invalid type for `" + std::string(key) + "`: expected a sequence");
    return out;
  }
  for (const auto& v : *m) {
    if (!v.is_string()) {
      fail("invalid type in `" + std::string(key) + "`: expected a string");
      return {};
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

Status<> check_key_url(std::string_view url) {
  if (auto why = http::refuse_credential_url(url)) return AppError::invalid_input(*why);
  return ok_unit();
}

}  // namespace brinvel::voice
