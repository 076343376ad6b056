#pragma once
// The TOML library as every reader of the agents' files includes it, and the
// one way they parse a text (`parse_toml`).
//
// The library checks its parser's own expectations with assert(): a table header
// whose key starts with a character no key may start with ("[.x]") trips one
// in a build with assertions, just before the parser's own error path that
// refuses the text with a reason. Its checks are left out, so that every
// build takes that path.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include "base/error.h"

#include <string>
#include <string_view>

namespace brinvel {

// Parses a TOML text as toml::parse does, throwing toml::parse_error for a
// text it refuses. A character beyond ASCII outside a string or a comment is
// refused before the library sees the text: TOML allows none there, and the
// library's white-space test reaches an unreachable point for some of them
// (U+00A1-U+0499, U+2C5E-U+3057, U+FB26-U+FEFE), undefined behaviour on a
// config file anyone may have edited.
toml::table parse_toml(std::string_view text);

// A refused TOML text as a person reads it: where (line and column), as a
// JSON text's failure says where it goes wrong ("不是有效的 TOML：第 3 行第
// 5 列"); the library's English reason goes to the log.
FailureText toml_parse_failure(const toml::parse_error& e);

}  // namespace brinvel
