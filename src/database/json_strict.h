#pragma once
// JSON parsing for records whose readers must refuse a member given twice
// (the password envelope, the vault file): the general parser keeps one of
// the duplicates silently.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::db {

// The whole text must be one JSON value (white space around it allowed).
// Errors: the parser's message, or "duplicate field `name`".
Result<Json> parse_json_unique_keys(std::string_view text);

}  // namespace brinvel::db
