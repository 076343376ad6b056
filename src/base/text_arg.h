#pragma once
// Texts a caller passes that admit less than any text, checked where the
// arguments are decoded so that no body repeats the check with a sentence
// of its own:
// - `NonBlank`: something besides blanks (a title, a prompt, an id);
// - `NonEmpty`: at least one character, blanks too (a piece of text to find);
// - `OneOf<values>`: one of a fixed set of words (an action, a mode).
// Their descriptions (base/type_desc.h) put the rule into every published
// schema; a refusal names the field through the decoder that reads it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/type_desc.h"

namespace brinvel {

// A text that is not blank, kept as given; a body takes it as `const std::string&`.
struct NonBlank {
  std::string value;
  operator const std::string&() const { return value; }
};

// A text of at least one character, kept as given.
struct NonEmpty {
  std::string value;
  operator const std::string&() const { return value; }
};

// One of the words `Values()` lists (a function, so that the owner of the
// words keeps them in one place for its own use too).
template <const std::vector<std::string>& (*Values)()>
struct OneOf {
  std::string value;
  operator const std::string&() const { return value; }
  static const std::vector<std::string>& values() { return Values(); }
};

// The text of an optional argument of one of these types (or of the path
// types, base/path_arg.h), none when absent: for a body that takes the text.
template <class T>
  requires requires(const T& t) { t.value; }
std::optional<std::string> text_of(const std::optional<T>& given) {
  return given ? std::optional<std::string>(given->value) : std::nullopt;
}

// "one of `a`, `b`": the words of a refusal.
std::string one_of_text(const std::vector<std::string>& values);
// The checks, for the decoders of a described type that hold no C++ type
// (the MCP catalogue's, the gateway's).
Status<> check_nonblank(std::string_view text);
Status<> check_nonempty(std::string_view text);
Status<> check_one_of(std::string_view text, const std::vector<std::string>& values);

template <>
struct TypeDesc<NonBlank> {
  static Json json() { return Json{{"kind", "string"}, {"nonblank", true}}; }
};
template <>
struct TypeDesc<NonEmpty> {
  static Json json() { return Json{{"kind", "string"}, {"nonempty", true}}; }
};
template <const std::vector<std::string>& (*Values)()>
struct TypeDesc<OneOf<Values>> {
  static Json json() { return Json{{"kind", "enum"}, {"values", Values()}}; }
};

namespace json_detail {
template <>
struct Decoder<NonBlank> {
  static Result<NonBlank> run(const Json& v) {
    TRY_ASSIGN(auto s, Decoder<std::string>::run(v));
    TRY(check_nonblank(s));
    return NonBlank{std::move(s)};
  }
};
template <>
struct Decoder<NonEmpty> {
  static Result<NonEmpty> run(const Json& v) {
    TRY_ASSIGN(auto s, Decoder<std::string>::run(v));
    TRY(check_nonempty(s));
    return NonEmpty{std::move(s)};
  }
};
template <const std::vector<std::string>& (*Values)()>
struct Decoder<OneOf<Values>> {
  static Result<OneOf<Values>> run(const Json& v) {
    TRY_ASSIGN(auto s, Decoder<std::string>::run(v));
    TRY(check_one_of(s, Values()));
    return OneOf<Values>{std::move(s)};
  }
};
}  // namespace json_detail

}  // namespace brinvel
