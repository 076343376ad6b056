#pragma once
// A JSON parse failure as a person reads it (parse_json's failures are worded
// so): where (line and column) and what was found and expected there, never
// the library's own wording ("不是有效的 JSON：第 1 行第 9 列，内容在这里提前结束；这里应当是 一个值").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel {

// A failure of the library's parse of `text` (a syntax error, a string that
// is not UTF-8 or holds half a surrogate pair, a number too large for a
// double), worded; `chars_read` places a failure that carries no place of
// its own (the parser's count where it stopped).
FailureText json_parse_failure(std::string_view text, const nlohmann::detail::exception& e,
                               std::optional<std::size_t> chars_read = std::nullopt);

}  // namespace brinvel
