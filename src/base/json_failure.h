#pragma once
// A JSON parse failure as a person reads it (parse_json's failures are worded
// so): where (line and column) and what was found and expected there, never
// the library's own wording ("不是有效的 JSON：第 1 行第 9 列，内容在这里提前结束；这里应当是 一个值").
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel {

std::string json_parse_failure(std::string_view text, const nlohmann::detail::parse_error& e);

}  // namespace brinvel
