#pragma once
// A C++ enum that travels as text: declared once with the word each value
// goes by, beside the enum, by a function found through the enum's own
// namespace:
//
//   enum class DlStatus { Idle, Downloading, Paused, Done, Failed };
//   constexpr auto wire_names(DlStatus) {
//     return wire_enum<DlStatus>({{DlStatus::Idle, "idle"}, {DlStatus::Downloading, "downloading"}, …});
//   }
//
// A record's field of that type then encodes as the word, decodes from it
// (an unknown word refused with a sentence that lists the words, naming the
// field), and is described as {"kind":"enum","values":[…]}, which the
// interface's generated types read as a union of those words. So a value
// added to the enum without its word, or a word read beside the enum by hand,
// has nowhere to go.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text_arg.h"
#include "base/type_desc.h"

namespace brinvel {

template <class E, std::size_t N>
using WireNames = std::array<std::pair<E, std::string_view>, N>;

// The words of an enum's values, in the order the enum declares them.
template <class E, std::size_t N>
constexpr WireNames<E, N> wire_enum(const std::pair<E, std::string_view> (&names)[N]) {
  WireNames<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = names[i];
  return out;
}

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) { wire_names(e); };

// The word of a value. Every value has one: the declaration lists them all.
template <WireEnum E>
constexpr std::string_view wire_name(E value) {
  for (const auto& [v, name] : wire_names(E{}))
    if (v == value) return name;
  return {};
}

template <WireEnum E>
const std::vector<std::string>& wire_name_list() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const auto& entry : wire_names(E{})) out.emplace_back(entry.second);
    return out;
  }();
  return words;
}

// The value a word names; another word is refused in a sentence that lists
// the words (the refusal of a set of words, base/text_arg.h).
template <WireEnum E>
Result<E> parse_wire_name(std::string_view word) {
  for (const auto& [v, name] : wire_names(E{}))
    if (name == word) return v;
  return err(check_one_of(word, wire_name_list<E>()).error());
}

template <WireEnum E>
struct TypeDesc<E> {
  static Json json() { return Json{{"kind", "enum"}, {"values", wire_name_list<E>()}}; }
};

namespace json_detail {
template <WireEnum E>
struct NamesField<E> : std::true_type {};
template <WireEnum E>
struct Decoder<E> {
  static Result<E> run(const Json& v) {
    TRY_ASSIGN(auto word, Decoder<std::string>::run(v));
    return parse_wire_name<E>(word);
  }
};
}  // namespace json_detail

}  // namespace brinvel

namespace nlohmann {
template <brinvel::WireEnum E>
struct adl_serializer<E> {
  template <class J>
  static void to_json(J& j, E value) {
    j = std::string(brinvel::wire_name(value));
  }
  template <class J>
  static void from_json(const J& j, E& value) {
    auto r = brinvel::decode<E>(brinvel::Json(j));
    if (!r.ok()) {
      // As a record's decoder does: nlohmann can only refuse by throwing, and
      // the words travel as the JSON string a reply would show.
      const J words = r.error().text();
      throw std::invalid_argument(words.template get<std::string>());
    }
    value = r.value();
  }
};
}  // namespace nlohmann
