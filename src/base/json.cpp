#include "base/json.h"
#include "base/json_failure.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/excerpt.h"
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
  if (e.id == 113) return "不是有效的 JSON：嵌套超过 " + std::to_string(brinvel::kJsonDepthLimit) + " 层";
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
  if (text::trim(text).empty()) return "内容为空，不是有效的 JSON";
  static constexpr std::pair<std::string_view, const char*> kReasons[] = {
      {"unexpected end of input", "，内容在这里提前结束"},
      {"invalid string", "，字符串无效（未闭合的引号或未转义的控制字符）"},
      {"invalid number", "，数字的写法无效"},
      {"invalid literal", "，这里的内容不是 JSON 的值"},
  };
  const char* reason = "，这里出现了不该有的内容";
  for (const auto& [library_words, ours] : kReasons)
    // error-text-decision: the JSON library says what it met only in its message
    if (what.find(library_words) != std::string_view::npos) {
      reason = ours;
      break;
    }
  out += reason;
  // error-text-decision: what the JSON library expected is only in its message
  if (auto x = what.find("; expected "); x != std::string_view::npos) {
    std::string expected(what.substr(x + 11));
    if (expected == "value") expected = "一个值";
    else if (expected == "end of input") expected = "内容的结尾";
    else if (expected == "string literal") expected = "带引号的键";
    out += "；这里应当是 " + text::excerpt(expected);
  }
  return out;
}

namespace {

// Below this many members an object's own insert (a walk over its few keys)
// is the cheapest; past it the keys are indexed.
constexpr std::size_t kLinearObjectKeys = 32;

// Builds the value the way the library's own builder does, except that an
// object past a few members finds a repeated key through an index instead of
// walking every key stored before it: the insertion-ordered map made an
// object of 100,000 keys (a body from a client without a token) cost
// seconds. A repeated key keeps its first place and its last value, as the
// map's insert does. Nesting is bounded by kJsonDepthLimit.
class JsonIndexedBuilder {
 public:
  explicit JsonIndexedBuilder(Json& root) : root_(root) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) { return place(Json(v)); }
  bool binary(Json::binary_t& v) { return place(Json::binary(v)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    auto& level = stack_.back();
    auto& members = level.value->get_ref<Json::object_t&>();
    if (!level.index && members.size() < kLinearObjectKeys) {
      next_ = &members[k];
      return true;
    }
    auto& list = static_cast<Json::object_t::Container&>(members);
    if (list.size() >= kNoMember - 1) {
      other_ = "不是有效的 JSON：对象的成员过多";
      return false;
    }
    if (!level.index) level.index = std::make_unique<KeyIndex>();
    auto& index = level.index->slots;
    // Kept at most three quarters full: grown when it would be more.
    if (4 * (list.size() + 1) > 3 * index.size()) grow(index, list);
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(k));
    const std::size_t mask = index.size() - 1;
    std::size_t at = hash & mask;
    for (; index[at].member != kNoMember; at = (at + 1) & mask) {
      if (index[at].hash == hash && list[index[at].member].first == k) {
        next_ = &list[index[at].member].second;
        return true;
      }
    }
    index[at] = {static_cast<std::uint32_t>(list.size()), hash};
    list.emplace_back(k, nullptr);
    next_ = &list.back().second;
    return true;
  }

  template <class E>
  bool parse_error(std::size_t, const std::string&, const E& e) {
    if constexpr (std::is_same_v<E, nlohmann::detail::parse_error>) syntax_.emplace(e);
    else other_ = e.what();
    return false;
  }

  Result<Json> failure(std::string_view text) const {
    if (syntax_) return err(json_parse_failure(text, *syntax_));
    if (too_deep_) return err("不是有效的 JSON：嵌套超过 " + std::to_string(kJsonDepthLimit) + " 层");
    return err(other_.empty() ? std::string("不是有效的 JSON") : other_);
  }

 private:
  // A member's position by its key's hash, probed in order: no allocation
  // per key, and the hash kept beside the position, so that a probe reads a
  // key only when the hashes agree and growing reads none.
  static constexpr std::uint32_t kNoMember = static_cast<std::uint32_t>(-1);
  struct Slot {
    std::uint32_t member = kNoMember;
    std::uint32_t hash = 0;
  };
  struct KeyIndex {
    std::vector<Slot> slots;
  };
  struct Level {
    Json* value;
    std::unique_ptr<KeyIndex> index;
  };

  // Twice as many slots, each member placed again by the hash it keeps (the
  // first index of an object hashes its keys once).
  static void grow(std::vector<Slot>& index, const Json::object_t::Container& list) {
    const std::size_t size = std::max<std::size_t>(64, 2 * index.size());
    std::vector<Slot> bigger(size);
    const std::size_t mask = size - 1;
    auto place_again = [&](const Slot& s) {
      std::size_t at = s.hash & mask;
      while (bigger[at].member != kNoMember) at = (at + 1) & mask;
      bigger[at] = s;
    };
    if (index.empty()) {
      for (std::size_t i = 0; i < list.size(); ++i)
        place_again({static_cast<std::uint32_t>(i),
                     static_cast<std::uint32_t>(std::hash<std::string_view>{}(list[i].first))});
    } else {
      for (const auto& s : index)
        if (s.member != kNoMember) place_again(s);
    }
    index = std::move(bigger);
  }

  // Where the next value goes: the root, the open array's end, or the member
  // the last key named. A container's members never move while it is open.
  Json* slot() {
    if (stack_.empty()) return &root_;
    if (stack_.back().value->is_array()) {
      auto& items = stack_.back().value->get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return next_;
  }
  bool place(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json empty) {
    if (stack_.size() >= kJsonDepthLimit) {
      too_deep_ = true;
      return false;
    }
    Json* at = slot();
    *at = std::move(empty);
    stack_.push_back(Level{at, nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Level> stack_;
  Json* next_ = nullptr;
  std::optional<nlohmann::detail::parse_error> syntax_;
  bool too_deep_ = false;
  std::string other_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json out;
  JsonIndexedBuilder builder(out);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return builder.failure(text);
  } catch (const Json::exception& e) {
    return err(std::string(e.what()));
  }
  return out;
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

BRINVEL_DEPTH_BOUNDED_SAX(brinvel::Json)
BRINVEL_DEPTH_BOUNDED_SAX(nlohmann::json)
#undef BRINVEL_DEPTH_BOUNDED_SAX

}  // namespace nlohmann::detail
