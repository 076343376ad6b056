#pragma once
// The settings store: values under dotted keys in the table `settings`, each
// key declared by a typed constant of the subsystem that reads it
// (database/setting.h). Readers and writers name that constant: a value reads
// as the declared type, with the declared fallback where the row is missing
// or holds no value of that type; a setting declared sealed holds a
// credential, stored sealed and opened on reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/database.h"
#include "database/setting.h"

namespace brinvel::db {

// What a setting reads as: a switch is always on or off (its fallback when
// the row is missing or holds no switch); the others are none when missing
// and without a fallback.
// JSON reads as its text, for the reader to parse.
template <class V>
using SettingValue = std::conditional_t<std::is_same_v<V, bool>, bool,
                                        std::optional<std::conditional_t<std::is_same_v<V, JsonText>, std::string, V>>>;
// What a write takes: JSON as its text.
template <class V>
using SettingInput = std::conditional_t<std::is_same_v<V, JsonText>, std::string, V>;

// The stored pairs as one read gives them (sealed values opened): a reader of
// several settings at once reads each from here by its constant.
using SettingPairs = std::vector<std::pair<std::string, std::string>>;

namespace setting_text {
// The typed value of a text as the declaration's type reads it; none when
// the text is not one.
std::optional<bool> as_bool(std::string_view text);
std::optional<std::int64_t> as_number(std::string_view text);
}  // namespace setting_text

template <class V>
SettingValue<V> setting_value_of(std::optional<std::string_view> stored, const SettingDecl& decl) {
  using Held = SettingInput<V>;
  auto typed = [&decl](std::string_view text) -> std::optional<Held> {
    if constexpr (std::is_same_v<V, bool>) return setting_text::as_bool(text);
    else if constexpr (std::is_same_v<V, std::int64_t>) {
      auto n = setting_text::as_number(text);
      if (n && !decl.in_range(*n)) return std::nullopt;
      return n;
    } else if constexpr (std::is_same_v<V, double>) {
      auto n = setting_decimal(text);
      if (n && !decl.in_range(*n)) return std::nullopt;
      return n;
    } else return std::string(text);
  };
  std::optional<Held> v = stored ? typed(*stored) : std::nullopt;
  if (!v && !decl.fallback.empty()) v = typed(decl.fallback);
  if constexpr (std::is_same_v<V, bool>) return v.value_or(false);
  else return v;
}

namespace store_internal {
Result<std::optional<std::string>> read_text(const SharedConnection& conn, std::string_view key, const SettingDecl& decl);
Status<> write_text(const Database& db, std::string_view key, std::string_view value, const SettingDecl& decl);
Result<bool> clear_text(const Database& db, std::string_view key);
std::string text_of(bool v);
std::string text_of(std::int64_t v);
inline std::string text_of(double v) { return setting_decimal_text(v); }
inline const std::string& text_of(const std::string& v) { return v; }
}  // namespace store_internal

// The setting's value. Only a failure to prepare the read fails; a sealed
// value that cannot be opened is logged and reads as missing.
template <SettingName S, class V = typename S::value_type>
Result<SettingValue<V>> read_setting(const SharedConnection& conn, const S& setting) {
  const SettingRef<V> s = setting_ref(setting);
  TRY_ASSIGN(auto stored, store_internal::read_text(conn, s.key(), s.decl()));
  return setting_value_of<V>(stored ? std::optional<std::string_view>(*stored) : std::nullopt, s.decl());
}
// The same from pairs read at once.
template <SettingName S, class V = typename S::value_type>
SettingValue<V> read_setting(const SettingPairs& pairs, const S& setting) {
  const SettingRef<V> s = setting_ref(setting);
  for (const auto& [k, v] : pairs)
    if (k == s.key()) return setting_value_of<V>(std::string_view(v), s.decl());
  return setting_value_of<V>(std::nullopt, s.decl());
}
// Writes one setting; a non-empty sealed value is sealed first, and when it
// cannot be sealed the write fails and nothing is stored. A value the
// declaration does not take (a number outside its range, a decimal that is
// no finite number, JSON that does not parse) is refused with a sentence and
// nothing is stored. The mask of a sealed setting (setting_mask.h) sent back
// writes nothing.
template <SettingName S, class V = typename S::value_type>
Status<> write_setting(const Database& db, const S& setting, const SettingInput<V>& value) {
  const SettingRef<V> s = setting_ref(setting);
  return store_internal::write_text(db, s.key(), store_internal::text_of(value), s.decl());
}
// Deletes the setting's row; true when a row went.
template <SettingName S>
Result<bool> clear_setting(const Database& db, const S& setting) {
  return store_internal::clear_text(db, setting_ref(setting).key());
}

// All pairs in ascending key order (binary comparison), on the read-only
// connection; a sealed value that cannot be opened is logged and left out.
Result<SettingPairs> load_all_settings(const SharedConnection& read_conn);

// Start-up pass: seals sealed values still stored in plain text. Its
// failure is returned for the caller to log; keys done before it stay sealed.
Status<> seal_plain_sensitive_settings(const SharedConnection& conn);

}  // namespace brinvel::db
