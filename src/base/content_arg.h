#pragma once
// A caller's text that is content rather than a name or a setting: a file's
// text written as it is, what is typed into a terminal, the clipboard's text.
// Every other text refuses U+0000 where it is decoded (base/json.h), since
// the system cuts a name there and acts on something no check looked at;
// content is handed on whole, so a NUL in it is the caller's own byte and
// passes. A field holding content declares this type, and only such a field.
#include <string>

#include "base/json.h"
#include "base/type_desc.h"

namespace brinvel {

// A body takes it as `const std::string&`.
struct Content {
  std::string value;
  operator const std::string&() const { return value; }
};

template <>
struct TypeDesc<Content> {
  static Json json() { return kind_desc("content"); }
};

namespace json_detail {
template <>
struct Decoder<Content> {
  static Result<Content> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    return Content{v.get<std::string>()};
  }
};
}  // namespace json_detail

}  // namespace brinvel
