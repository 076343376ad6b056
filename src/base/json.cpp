#include "base/json.h"

#include "base/text.h"

namespace brinvel {
namespace json_detail {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

}  // namespace json_detail

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return err(std::string(e.what()));
  }
}

Result<Json> parse_settings_document(std::string_view text, std::string_view failure_prefix) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text::trim(text).empty()) return Json::object();
  auto parsed = parse_json(text);
  if (!parsed.ok()) return err(std::string(failure_prefix) + parsed.error().text());
  return parsed;
}

}  // namespace brinvel
