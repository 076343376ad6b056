#include "base/json.h"
#include "base/json_failure.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

std::optional<std::string> nul_place(const Json& v) {
  if (v.is_string()) return holds_nul(v.get_ref<const std::string&>()) ? std::optional<std::string>("") : std::nullopt;
  // The place below a member: "a" then ".b" or "[2]".
  auto below = [](std::string head, const std::string& rest) {
    if (rest.empty() || rest.front() == '[') return head + rest;
    return head + "." + rest;
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (holds_nul(it.key())) return std::optional<std::string>("<键名>");
      if (auto inner = nul_place(it.value())) return below(it.key(), *inner);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto inner = nul_place(v[i])) return below("[" + std::to_string(i) + "]", *inner);
  }
  return std::nullopt;
}

namespace {

std::string field_mark(const std::string& place) { return "（字段 `" + text::excerpt(place) + "`）"; }

// The member a failure names (its data's "field"); none when it names none.
std::optional<std::string> named_field(const AppError& failure) {
  if (failure.data().empty()) return std::nullopt;
  Json data = Json::parse(failure.data(), nullptr, false);
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("field");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The failure's reason followed by the member it stood in; a NUL refusal
// keeps its code, and the data says the member.
AppError naming(const AppError& failure, FailureText reason, const std::string& place) {
  reason += field_mark(place);
  AppError out = failure.code() == kNulInTextCode ? nul_in_text(std::move(reason)) : AppError(std::move(reason));
  Json data = failure.data().empty() ? Json::object() : Json::parse(failure.data(), nullptr, false);
  if (!data.is_object()) data = Json::object();
  data["field"] = place;
  return std::move(out).with_data(data.dump());
}

}  // namespace

FailureText nul_refusal(const std::string& place) {
  if (place.empty()) return kNulInText;
  return std::string(kNulInText) + field_mark(place);
}

AppError nul_failure(const std::string& place) {
  if (place.empty()) return nul_in_text();
  return naming(nul_in_text(), kNulInText, place);
}

// The tag of the one place a failure's words are cut: the mark of the member
// a failure names, which this file put at their end, is taken off again when
// an outer field names the member the whole way. The cut is by the mark's
// length; the words themselves are never read for a decision.
struct FieldMark;

}  // namespace json_detail

template <>
struct FailureSink<json_detail::FieldMark> {
  static std::optional<AppError> renamed(const AppError& failure, std::size_t mark, const std::string& place);
};

namespace json_detail {

AppError in_field(AppError failure, const char* key, bool checked) {
  if (auto inner = named_field(failure)) {
    // The words end with the mark this failure was given: the reason is what
    // stands before it, and the member is named the whole way.
    const bool item = !inner->empty() && inner->front() == '[';
    if (auto renamed = FailureSink<FieldMark>::renamed(failure, field_mark(*inner).size(),
                                                       std::string(key) + (item ? "" : ".") + *inner))
      return std::move(*renamed);
  }
  if (!checked && failure.code() != kNulInTextCode) return failure;
  return naming(failure, failure.text(), key);
}

}  // namespace json_detail

std::optional<AppError> FailureSink<json_detail::FieldMark>::renamed(const AppError& failure, std::size_t mark,
                                                                   const std::string& place) {
  std::string reason = failure.text().shown(FailureText::Key());
  if (reason.size() < mark) return std::nullopt;
  reason.resize(reason.size() - mark);
  return json_detail::naming(failure, FailureText(std::move(reason)), place);
}

namespace {

// Line and column (from 1) of the byte at `at` (from 0).
std::pair<std::size_t, std::size_t> json_line_column(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return {line, at - line_start + 1};
}

// What the library says it met in a string, in the program's words: the
// first of these found in its message.
constexpr std::pair<std::string_view, const char*> kStringReasons[] = {
    {"ill-formed UTF-8", "，字符串里有不是 UTF-8 的字节"},
    {"surrogate U+D800..U+DBFF must be followed", "，字符串里的 \\u 转义是半个代理对（高位代理后面缺少低位代理）"},
    {"surrogate U+DC00..U+DFFF must follow", "，字符串里的 \\u 转义是半个代理对（低位代理前面缺少高位代理）"},
    {"must be followed by 4 hex digits", "，字符串里的 \\u 后面应当是 4 位十六进制数"},
    {"forbidden character after backslash", "，字符串里的反斜杠后面是不能转义的字符"},
    {"control character", "，字符串里有未转义的控制字符"},
    {"missing closing quote", "，字符串缺少结尾的引号"},
};

// The library's other reasons; one it adds later still reads as the place
// and what was expected there.
constexpr std::pair<std::string_view, const char*> kSyntaxReasons[] = {
    {"unexpected end of input", "，内容在这里提前结束"},
    {"invalid number", "，数字的写法无效"},
    {"invalid literal", "，这里的内容不是 JSON 的值"},
};

FailureText json_reason(std::string_view what) {
  // error-text-decision: the JSON library says what it met only in its message
  const bool in_string = what.find("invalid string") != std::string_view::npos;
  using Reasons = std::span<const std::pair<std::string_view, const char*>>;
  for (const auto& [library_words, ours] : in_string ? Reasons(kStringReasons) : Reasons(kSyntaxReasons))
    // error-text-decision: which fault it was is only in the library's message
    if (what.find(library_words) != std::string_view::npos) return ours;
  return in_string ? "，字符串无效" : "，这里出现了不该有的内容";
}

}  // namespace

FailureText json_parse_failure(std::string_view text, const nlohmann::detail::exception& e,
                               std::optional<std::size_t> chars_read) {
  if (text::trim(text).empty()) return "内容为空，不是有效的 JSON";
  if (e.id == 113) return "不是有效的 JSON：嵌套超过 " + std::to_string(brinvel::kJsonDepthLimit) + " 层";
  const std::string_view what = e.what();
  const auto* syntax = dynamic_cast<const nlohmann::detail::parse_error*>(&e);
  // e.byte and the parser's count are the bytes read, the one that failed included.
  const std::size_t read = syntax ? syntax->byte : chars_read.value_or(0);
  if (e.id == 406) {
    std::string number;
    // error-text-decision: the library names the number only in its message
    if (auto q = what.find("parsing '"); q != std::string_view::npos) {
      const auto rest = what.substr(q + 9);
      // error-text-decision: the number ends at the message's closing quote
      number = std::string(rest.substr(0, rest.rfind('\'')));
    }
    if (read == 0 || read < number.size()) return "不是有效的 JSON：数字 " + text::excerpt(number) + " 超出了能表示的范围";
    // Placed at the number's first byte: the count stops after its last.
    const auto [line, column] = json_line_column(text, read - number.size());
    return "不是有效的 JSON：第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列，数字 " +
           text::excerpt(number) + " 超出了能表示的范围";
  }
  if (!syntax) return "不是有效的 JSON：这里的内容无法读成 JSON 的值";
  const auto [line, column] = json_line_column(text, read > 0 ? read - 1 : 0);
  FailureText out = "不是有效的 JSON：第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
  // error-text-decision: which fault it was is only in the library's message
  out += json_reason(what);
  // error-text-decision: what the JSON library expected is only in its message
  if (auto x = what.find("; expected "); x != std::string_view::npos) {
    // error-text-decision: the library's word for what it expected, put in ours
    std::string expected(what.substr(x + 11));
    if (expected == "value") expected = "一个值";
    else if (expected == "end of input") expected = "内容的结尾";
    else if (expected == "string literal") expected = "带引号的键";
    out += "；这里应当是 " + text::excerpt(expected);
  }
  return out;
}

namespace {

// Builds the value the way the library's own builder does, with nesting
// bounded by kJsonDepthLimit. A repeated key keeps its first place and its
// last value, as the object's insert does (its keys are indexed, so an object
// of 100,000 keys from a client without a token costs no more than an array).
class JsonIndexedBuilder {
 public:
  JsonIndexedBuilder(Json& root, std::string_view text) : root_(root), text_(text) {}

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
    next_ = &stack_.back()->get_ref<Json::object_t&>()[k];
    return true;
  }

  template <class E>
  bool parse_error(std::size_t chars_read, const std::string&, const E& e) {
    failure_ = json_parse_failure(text_, e, chars_read);
    return false;
  }

  Result<Json> failure() const {
    if (too_deep_) return err("不是有效的 JSON：嵌套超过 " + std::to_string(kJsonDepthLimit) + " 层");
    return err(failure_ ? *failure_ : FailureText("不是有效的 JSON"));
  }

 private:
  // Where the next value goes: the root, the open array's end, or the member
  // the last key named. A container's members never move while it is open.
  Json* slot() {
    if (stack_.empty()) return &root_;
    if (stack_.back()->is_array()) {
      auto& items = stack_.back()->get_ref<Json::array_t&>();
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
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::string_view text_;
  std::vector<Json*> stack_;
  Json* next_ = nullptr;
  bool too_deep_ = false;
  std::optional<FailureText> failure_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json out;
  JsonIndexedBuilder builder(out, text);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return builder.failure();
  } catch (const Json::exception& e) {
    return err(json_parse_failure(text, e));
  }
  return out;
}

Result<Json> parse_settings_document(std::string_view text, const FailureText& failure_prefix) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text::trim(text).empty()) return Json::object();
  auto parsed = parse_json(text);
  if (!parsed.ok()) return err(failure_prefix + parsed.error().text());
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
