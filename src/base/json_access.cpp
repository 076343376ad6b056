/*
 * Lookups that answer absence with a null pointer or an empty optional, and two helpers for
 * output. The typed lookups all go through `member`, whose object check lets callers pass any JSON
 * value.
 */
#include "base/json_access.h"

#include <limits>
#include <map>

namespace brinvel {

std::string compact_json(const Json& value) {
  // Indent -1 puts everything on one line; `false` leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* str_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
  if (const auto* s = str_member(obj, key)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> int_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  // The library counts unsigned numbers as integers too, so this test comes first:
  // 9223372036854775808, one above the signed maximum, is absent here but would turn negative in
  // the signed read below.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    // Json keeps insertion order, so refilling from this ordered map does the sorting:
    // {"b":1,"a":2} becomes {"a":2,"b":1}. The pointers borrow from `value`.
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, v] : sorted) out[k] = sorted_keys(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  return value;
}

}  // namespace brinvel
