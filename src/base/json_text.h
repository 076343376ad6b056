#pragma once
// Values written as JSON text straight into a buffer, without a Json tree
// in between: byte for byte what compact_json(Json(value)) gives. A list of
// a few hundred records (the session list) built as a tree first costs a
// dozen allocations per field and several times the writing itself; the
// replies of command rows go through here.
//
// Texts (owned or viewed), flags, integers, absent values, lists and records (their
// `fields`, in declaration order, as the record serializer in json.h
// writes them) are written here; any other type (a Json value, a number
// with a fraction, a map, an enum) goes through the tree as before, so the
// text never differs from the tree's.
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/json_access.h"
#include "base/json_string.h"

namespace brinvel {

namespace json_text_detail {
template <class T>
struct is_list : std::false_type {};
// A list of flags is left to the tree: its items are proxies, not bools.
template <class T, class A>
  requires(!std::is_same_v<T, bool>)
struct is_list<std::vector<T, A>> : std::true_type {};

// What precedes each field's value in a record's text ("key": and, after
// the first, its comma), made once per record type.
template <class T>
const auto& field_heads() {
  static const auto heads = std::apply(
      [](const auto&... f) {
        std::size_t i = 0;
        [[maybe_unused]] auto head = [&i](const char* key) {
          std::string text = i++ ? "," : "";
          append_json_string(text, key);
          text.push_back(':');
          return text;
        };
        return std::array<std::string, sizeof...(f)>{head(f.key)...};
      },
      T::fields);
  return heads;
}
}  // namespace json_text_detail

template <class T>
void append_json(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) out.append("true", 4);
    else out.append("false", 5);
  } else if constexpr (std::is_integral_v<T>) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    append_json_string(out, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    out += compact_json(value);
  } else if constexpr (is_optional<T>::value) {
    if (value) append_json(out, *value);
    else out.append("null", 4);
  } else if constexpr (json_text_detail::is_list<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      append_json(out, item);
    }
    out.push_back(']');
  } else if constexpr (JsonRecord<T>) {
    const auto& heads = json_text_detail::field_heads<T>();
    out.push_back('{');
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((out += heads[i++], append_json(out, value.*(f.member))), ...); },
               T::fields);
    out.push_back('}');
  } else {
    out += compact_json(Json(value));
  }
}

}  // namespace brinvel
