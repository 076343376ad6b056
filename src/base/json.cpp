#include "base/json.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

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
    case Json::value_t::string:
      return "string " + text::excerpt(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

}  // namespace json_detail

std::string json_parse_failure(std::string_view text, const nlohmann::detail::parse_error& e) {
  // e.byte counts the bytes read, the one that failed included.
  const std::size_t at = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  std::string out = "不是有效的 JSON：第 " + std::to_string(line) + " 行第 " + std::to_string(at - line_start + 1) + " 列";
  const std::string_view what = e.what();
  // The library's reasons in the words of the program; one it adds later
  // still reads as the place and what was expected there.
  if (e.id == 113) return out + "，嵌套超过 " + std::to_string(brinvel::kJsonDepthLimit) + " 层";
  if (text::trim(text).empty()) return "内容为空，不是有效的 JSON";
  if (what.find("unexpected end of input") != std::string_view::npos) out += "，内容在这里提前结束";
  else if (what.find("invalid string") != std::string_view::npos) out += "，字符串无效（未闭合的引号或未转义的控制字符）";
  else if (what.find("invalid number") != std::string_view::npos) out += "，数字的写法无效";
  else if (what.find("invalid literal") != std::string_view::npos) out += "，这里的内容不是 JSON 的值";
  else out += "，这里出现了不该有的内容";
  if (auto x = what.find("; expected "); x != std::string_view::npos) {
    std::string expected(what.substr(x + 11));
    if (expected == "value") expected = "一个值";
    else if (expected == "end of input") expected = "内容的结尾";
    else if (expected == "string literal") expected = "带引号的键";
    out += "；这里应当是 " + text::excerpt(expected);
  }
  return out;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return err(json_parse_failure(text, e));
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

// The library's own bodies of these members, with the depth checked first.
// Refusing goes through the parser's error path, so Json::parse throws a
// parse_error or, asked not to throw, answers a discarded value.
namespace nlohmann::detail {
namespace {

template <class Sax>
bool refuse_depth(Sax& sax) {
  return sax.parse_error(0, "", parse_error::create(113, 0,
                                                    "nesting deeper than " + std::to_string(brinvel::kJsonDepthLimit) +
                                                        " levels",
                                                    nullptr));
}

}  // namespace

// The library's bodies of these members for the type J, the depth checked
// first; json.h declares them for both JSON types the code base parses.
#define BRINVEL_DEPTH_BOUNDED_SAX(J)                                                                           \
  template <>                                                                                                 \
  bool json_sax_dom_parser<J>::start_object(std::size_t len) {                                                \
    if (ref_stack.size() >= brinvel::kJsonDepthLimit) return refuse_depth(*this);                              \
    ref_stack.push_back(handle_value(J::value_t::object));                                                    \
    if (len != static_cast<std::size_t>(-1) && len > ref_stack.back()->max_size())                            \
      throw out_of_range::create(408, concat("excessive object size: ", std::to_string(len)), ref_stack.back()); \
    return true;                                                                                              \
  }                                                                                                           \
  template <>                                                                                                 \
  bool json_sax_dom_parser<J>::start_array(std::size_t len) {                                                 \
    if (ref_stack.size() >= brinvel::kJsonDepthLimit) return refuse_depth(*this);                              \
    ref_stack.push_back(handle_value(J::value_t::array));                                                     \
    if (len != static_cast<std::size_t>(-1) && len > ref_stack.back()->max_size())                            \
      throw out_of_range::create(408, concat("excessive array size: ", std::to_string(len)), ref_stack.back()); \
    return true;                                                                                              \
  }                                                                                                           \
  template <>                                                                                                 \
  bool json_sax_dom_callback_parser<J>::start_object(std::size_t len) {                                       \
    if (ref_stack.size() >= brinvel::kJsonDepthLimit) return refuse_depth(*this);                              \
    const bool keep = callback(static_cast<int>(ref_stack.size()), parse_event_t::object_start, discarded);  \
    keep_stack.push_back(keep);                                                                               \
    auto val = handle_value(J::value_t::object, true);                                                        \
    ref_stack.push_back(val.second);                                                                          \
    if (ref_stack.back() && len != static_cast<std::size_t>(-1) && len > ref_stack.back()->max_size())        \
      throw out_of_range::create(408, concat("excessive object size: ", std::to_string(len)), ref_stack.back()); \
    return true;                                                                                              \
  }                                                                                                           \
  template <>                                                                                                 \
  bool json_sax_dom_callback_parser<J>::start_array(std::size_t len) {                                        \
    if (ref_stack.size() >= brinvel::kJsonDepthLimit) return refuse_depth(*this);                              \
    const bool keep = callback(static_cast<int>(ref_stack.size()), parse_event_t::array_start, discarded);   \
    keep_stack.push_back(keep);                                                                               \
    auto val = handle_value(J::value_t::array, true);                                                         \
    ref_stack.push_back(val.second);                                                                          \
    if (ref_stack.back() && len != static_cast<std::size_t>(-1) && len > ref_stack.back()->max_size())        \
      throw out_of_range::create(408, concat("excessive array size: ", std::to_string(len)), ref_stack.back()); \
    return true;                                                                                              \
  }

// Below this many members the map's own insert (a walk over a few keys) is
// the cheapest; past it members are appended and folded at the end.
constexpr std::size_t kLinearObjectKeys = 32;

template <>
bool json_sax_dom_parser<brinvel::Json>::key(brinvel::Json::string_t& val) {
  auto* members = ref_stack.back()->m_value.object;
  if (members->size() < kLinearObjectKeys) {
    object_element = &(members->operator[](val));
    return true;
  }
  members->emplace_back(val, nullptr);
  object_element = &members->back().second;
  return true;
}

template <>
bool json_sax_dom_parser<brinvel::Json>::end_object() {
  // The map's list of members, indexed by position (the map hides that).
  auto& members = static_cast<brinvel::Json::object_t::Container&>(*ref_stack.back()->m_value.object);
  if (members.size() > kLinearObjectKeys) {
    // A repeated key keeps its first place and its last value, as the map's
    // own insert does; the object is rebuilt only when a key repeats.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(members.size());
    bool repeated = false;
    for (std::size_t i = 0; i < members.size() && !repeated; ++i)
      repeated = !seen.emplace(members[i].first, i).second;
    if (repeated) {
      brinvel::Json::object_t::Container folded;
      folded.reserve(members.size());
      std::unordered_map<std::string_view, std::size_t> at;
      at.reserve(members.size());
      for (auto& member : members) {
        auto found = at.find(member.first);
        if (found != at.end()) {
          folded[found->second].second = std::move(member.second);
          continue;
        }
        folded.emplace_back(member.first, std::move(member.second));
        at.emplace(folded.back().first, folded.size() - 1);
      }
      members = std::move(folded);
    }
  }
  ref_stack.back()->set_parents();
  ref_stack.pop_back();
  return true;
}

BRINVEL_DEPTH_BOUNDED_SAX(brinvel::Json)
BRINVEL_DEPTH_BOUNDED_SAX(nlohmann::json)
#undef BRINVEL_DEPTH_BOUNDED_SAX

}  // namespace nlohmann::detail
