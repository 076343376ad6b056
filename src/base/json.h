#pragma once
// JSON for the whole code base. An object keeps the key order of records and
// of files we rewrite, with its keys indexed (base/json_object.h). Records describe their fields once (`fields`), which
// gives both their encoding and a decoder with readable mismatch messages.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_object.h"
#include "base/result.h"

namespace brinvel {

using Json = nlohmann::basic_json<json_index::IndexedObject>;

// A failure's words become a JSON string where a reply shows them: the sink
// writes them into a value of this program's JSON and no other type.
template <>
struct FailureSink<json_detail::Value> {
  static void write(Json& j, const FailureText& t) { j = t.shown(FailureText::Key()); }
};
template <class BasicJson>
void to_json(BasicJson& j, const FailureText& t) {
  FailureSink<json_detail::Value>::write(j, t);
}

// How deep arrays and objects may nest in parsed text. Copying, printing and
// destroying a value recurse once per level, so text from outside (an HTTP
// body, an agent's file, an import) nested deeper than this would overflow a
// thread's stack; every parse of a Json (Json::parse included, with or
// without a callback) refuses it as a parse error instead.
inline constexpr std::size_t kJsonDepthLimit = 256;

// Whether a member may be missing from a JSON object. By its type: an
// optional may be missing (absent), anything else is refused when missing.
// Required: refused when missing even if optional. Defaulted: a missing member
// keeps its default (the member's own, or the field's default text).
enum class Presence : unsigned char { by_type, required, defaulted };

// How a field is read from an SQL row (the flags combine): lenient, a value
// of another type (NULL included) reads as the default; null_default, NULL
// reads as the default and any other type is still an error; blank_default,
// an empty text reads as the default; no_column, the field has no column and
// keeps its default.
namespace sql_read {
inline constexpr unsigned char strict = 0;
inline constexpr unsigned char lenient = 1;
inline constexpr unsigned char null_default = 2;
inline constexpr unsigned char blank_default = 4;
inline constexpr unsigned char no_column = 8;
}  // namespace sql_read

// One member of a record: its JSON key and, for records kept in a table or
// read from a sync file, its column (by default the key), whether it may be
// missing and how a row's value is read. Declared once, as
// `field("key", &T::member)` with the refinements chained on:
// `.column("name")`, `.required()`, `.defaulted()`, `.defaulted("local")`,
// `.lenient()`, `.null_default()`, `.blank_default()`, `.no_column()`.
template <class C, class M, class D = M>
struct Field {
  // The type the member's JSON value is decoded as and described by: the
  // member's own, or a checked type that gives it (`.as<FolderPath>()` on a
  // text member), so a record a row decodes whole declares its paths as a
  // row's own arguments do.
  using decoded_type = D;
  const char* key;
  M C::*member;
  const char* sql_column = nullptr;
  Presence presence = Presence::by_type;
  unsigned char sql = sql_read::strict;
  const char* default_text = nullptr;

  constexpr Field column(const char* name) const { return with([&](Field& f) { f.sql_column = name; }); }
  constexpr Field required() const { return with([](Field& f) { f.presence = Presence::required; }); }
  constexpr Field defaulted() const { return with([](Field& f) { f.presence = Presence::defaulted; }); }
  constexpr Field defaulted(const char* text) const {
    return with([&](Field& f) {
      f.presence = Presence::defaulted;
      f.default_text = text;
    });
  }
  constexpr Field lenient() const { return with([](Field& f) { f.sql |= sql_read::lenient; }); }
  constexpr Field null_default() const { return with([](Field& f) { f.sql |= sql_read::null_default; }); }
  constexpr Field blank_default() const { return with([](Field& f) { f.sql |= sql_read::blank_default; }); }
  constexpr Field no_column() const { return with([](Field& f) { f.sql |= sql_read::no_column; }); }
  template <class As>
  constexpr Field<C, M, As> as() const {
    return {key, member, sql_column, presence, sql, default_text};
  }

  // The column the field is stored in: its own name, else the JSON key.
  constexpr const char* column_name() const { return sql_column ? sql_column : key; }
  constexpr bool has_column() const { return (sql & sql_read::no_column) == 0; }
  // Whether a JSON object without the key is refused.
  constexpr bool refuses_missing() const {
    if (presence == Presence::required) return true;
    if (presence == Presence::defaulted) return false;
    return !is_optional_member();
  }
  // Gives a member of a freshly made record its default: the default text
  // when the field has one, else the member keeps the value the record was
  // made with. Used for a defaulted member that is missing and for a row
  // value read as the default.
  void fill_default(C& record) const {
    if constexpr (std::is_constructible_v<M, const char*>) {
      if (default_text) record.*member = M(default_text);
    }
  }

 private:
  template <class F>
  constexpr Field with(F change) const {
    Field f = *this;
    change(f);
    return f;
  }
  static constexpr bool is_optional_member();
};
template <class C, class M>
constexpr Field<C, M> field(const char* key, M C::*member) {
  return {key, member};
}

template <class T>
concept JsonRecord = requires { T::fields; };

// The type a field of a record is decoded as (Field::decoded_type).
template <class F>
using decoded_t = typename std::remove_cvref_t<F>::decoded_type;

namespace json_detail {
// The member's value from its decoded one: a conversion, unless the decoded
// type says otherwise (a blank path kept as the blank it was, say).
template <class M, class D>
struct FromDecoded {
  static M run(D&& d) { return static_cast<M>(std::move(d)); }
};
}  // namespace json_detail

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M, class D>
constexpr bool Field<C, M, D>::is_optional_member() {
  return is_optional<M>::value;
}

namespace json_detail {
std::string describe(const Json& v);
}

// Decode a JSON value into T; on mismatch the message says what was found and
// what was expected, e.g. "invalid type: string \"x\", expected a boolean".
template <class T>
Result<T> decode(const Json& v);

namespace json_detail {

template <class T>
std::string int_name() {
  std::string s = std::is_signed_v<T> ? "i" : "u";
  return s + std::to_string(sizeof(T) * 8);
}

inline std::string mismatch(const Json& v, const std::string& expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// U+0000 in a text from outside: the system cuts a name, an argv entry or a
// stored value there and acts on another thing than every check before it
// looked at. Every text is refused with one where it is decoded; a field
// holding content declares `Content` (base/content_arg.h) and keeps it.
inline constexpr const char* kNulInText = "文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作";
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// The code of that refusal: what names the field it stood in is decided on
// this, never on the words.
inline constexpr const char* kNulInTextCode = "NUL_IN_TEXT";
inline AppError nul_in_text(AppError::Words words = kNulInText) {
  return AppError::coded(kNulInTextCode, std::move(words));
}
// Where a value of no declared shape (a settings object, a record passed on
// whole) holds U+0000 in a text or a key: "" for a text itself, else the
// member's place ("env.PATH", "items[2]", "a.<键名>"); none when nothing does.
// A value handed on whole reaches a file, an argv or another program just as
// a declared text does, so its texts are refused the same way.
std::optional<std::string> nul_place(const Json& v);
// The refusal of such a value, naming the member when there is one
// (`in_field` then puts the field's own name in front).
FailureText nul_refusal(const std::string& place);
// The same as a failure that carries the member it names.
AppError nul_failure(const std::string& place);
// A failure of a record's field, naming it when it is a refused NUL or the
// field declares a checked type (`checked`: a path's refusal says which
// field); a failure named already gets the whole way (`input.project_path`).
// The member a failure names travels in its data ("field"), so that the
// failure's words are only ever added to, never read.
AppError in_field(AppError failure, const char* key, bool checked = false);

template <class T>
Result<T> decode_int(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return err("invalid value: integer `" + std::to_string(u) + "`, expected " + int_name<T>());
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return err("invalid value: integer `" + std::to_string(i) + "`, expected " + int_name<T>());
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return err("invalid value: integer `" + std::to_string(i) + "`, expected " + int_name<T>());
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return err("invalid value: integer `" + std::to_string(i) + "`, expected " + int_name<T>());
    }
    return static_cast<T>(i);
  }
  return err(mismatch(v, int_name<T>()));
}

template <class T>
struct Decoder;

// Whether a type checks its value beyond its JSON shape, so that its refusal
// names the field even where the member has the type itself (a set of words).
template <class T>
struct NamesField : std::false_type {};
template <class T>
struct NamesField<std::optional<T>> : NamesField<T> {};

template <>
struct Decoder<bool> {
  static Result<bool> run(const Json& v) {
    if (!v.is_boolean()) return err(mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};
template <>
struct Decoder<std::string> {
  static Result<std::string> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    if (holds_nul(v.get_ref<const std::string&>())) return err(nul_in_text());
    return v.get<std::string>();
  }
};
// A failure's words a record carries (a reply's "error" member, say): read
// as the text they were sent as.
template <>
struct Decoder<FailureText> {
  static Result<FailureText> run(const Json& v) {
    auto text = Decoder<std::string>::run(v);
    if (!text.ok()) return err(std::move(text).error());
    return FailureText(std::move(text).value());
  }
};
template <>
struct Decoder<double> {
  static Result<double> run(const Json& v) {
    if (!v.is_number()) return err(mismatch(v, "f64"));
    return v.get<double>();
  }
};
template <>
struct Decoder<Json> {
  static Result<Json> run(const Json& v) {
    if (auto place = nul_place(v)) return err(nul_failure(*place));
    return v;
  }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static Result<T> run(const Json& v) { return decode_int<T>(v); }
};
template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> run(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::run(v);
    if (!r.ok()) return err(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
};
template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> run(const Json& v) {
    if (!v.is_array()) return err(mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Decoder<T>::run(item);
      if (!r.ok()) return err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
};
template <class T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> run(const Json& v) {
    if (!v.is_object()) return err(mismatch(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (holds_nul(it.key())) return err(nul_in_text(std::string(kNulInText) + "（键名）"));
      auto r = Decoder<T>::run(it.value());
      if (!r.ok()) return err(in_field(std::move(r).error(), it.key().c_str()));
      out.emplace(it.key(), std::move(r).value());
    }
    return out;
  }
};
template <JsonRecord T>
struct Decoder<T> {
  static Result<T> run(const Json& v) {
    if (!v.is_object()) return err(mismatch(v, "struct " + std::string(record_name())));
    T out{};
    std::optional<AppError> failure;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (failure) return;
            using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
            auto it = v.find(fd.key);
            if (it == v.end()) {
              if (fd.refuses_missing()) failure = AppError("missing field `" + std::string(fd.key) + "`");
              else if (fd.presence == Presence::defaulted) fd.fill_default(out);
              return;
            }
            auto r = Decoder<decoded_t<decltype(fd)>>::run(*it);
            if (!r.ok())
              failure = in_field(std::move(r).error(), fd.key,
                                 !std::is_same_v<decoded_t<decltype(fd)>, M> || NamesField<M>::value);
            else out.*(fd.member) = FromDecoded<M, decoded_t<decltype(fd)>>::run(std::move(r).value());
          };
          (one(f), ...);
        },
        T::fields);
    if (failure) return err(std::move(*failure));
    return out;
  }
  static const char* record_name() {
    if constexpr (requires { T::record_name; }) return T::record_name;
    else return "record";
  }
};

// A type whose check reads the machine's state (what the disk holds at a
// path), not only the value it is given, decodes in two steps: `text`
// answers from the value alone, `settle` then reads the state; `run` is the
// two in turn. A caller that decides something between them (a scoped MCP
// call's objects, judged once the call is read and before anything of the
// disk answers it) takes them apart through `Split`.
template <class T>
concept SplitDecoder = requires(const Json& v, const T& t) {
  { Decoder<T>::text(v) } -> std::same_as<Result<T>>;
  { Decoder<T>::settle(t) } -> std::same_as<Status<>>;
};
// The two steps of any type: a type of one step reads the value in `text`
// and has nothing to settle; an optional, a list or a map settles what it holds.
template <class T>
struct Split {
  static Result<T> text(const Json& v) { return Decoder<T>::run(v); }
  static Status<> settle(const T&) { return ok_unit(); }
};
template <SplitDecoder T>
struct Split<T> {
  static Result<T> text(const Json& v) { return Decoder<T>::text(v); }
  static Status<> settle(const T& t) { return Decoder<T>::settle(t); }
};
template <class T>
struct Split<std::optional<T>> {
  static Result<std::optional<T>> text(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Split<T>::text(v);
    if (!r.ok()) return err(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
  static Status<> settle(const std::optional<T>& t) { return t ? Split<T>::settle(*t) : ok_unit(); }
};
template <class T>
struct Split<std::vector<T>> {
  static Result<std::vector<T>> text(const Json& v) {
    if (!v.is_array()) return err(mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Split<T>::text(item);
      if (!r.ok()) return err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static Status<> settle(const std::vector<T>& items) {
    for (const auto& item : items) {
      TRY(Split<T>::settle(item));
    }
    return ok_unit();
  }
};

}  // namespace json_detail

template <class T>
Result<T> decode(const Json& v) {
  return json_detail::Decoder<T>::run(v);
}
// The first step alone: what the value's text decides (see SplitDecoder).
template <class T>
Result<T> decode_text(const Json& v) {
  return json_detail::Split<T>::text(v);
}
// The second: the checks of a value `decode_text` read that look at the state.
template <class T>
Status<> settle_decoded(const T& value) {
  return json_detail::Split<T>::settle(value);
}

// Parse text as JSON without throwing.
Result<Json> parse_json(std::string_view text);
// A settings document as the agents' files hold it: a byte-order mark is
// skipped and a blank text is an empty object; a parse failure is
// `failure_prefix` followed by the parser's reason.
Result<Json> parse_settings_document(std::string_view text, const FailureText& failure_prefix);

}  // namespace brinvel

// The depth limit is enforced where the parser builds the value, for the two
// JSON types the code base parses (Json, and nlohmann::json where keys are
// kept sorted): these members are specialised in json.cpp. Every file that
// parses JSON includes this header (never <nlohmann/json.hpp> alone), so every
// parse sees the specialisations.
namespace nlohmann::detail {
template <>
bool json_sax_dom_parser<brinvel::Json>::start_object(std::size_t len);
template <>
bool json_sax_dom_parser<brinvel::Json>::start_array(std::size_t len);
template <>
bool json_sax_dom_callback_parser<brinvel::Json>::start_object(std::size_t len);
template <>
bool json_sax_dom_callback_parser<brinvel::Json>::start_array(std::size_t len);
template <>
bool json_sax_dom_parser<nlohmann::json>::start_object(std::size_t len);
template <>
bool json_sax_dom_parser<nlohmann::json>::start_array(std::size_t len);
template <>
bool json_sax_dom_callback_parser<nlohmann::json>::start_object(std::size_t len);
template <>
bool json_sax_dom_callback_parser<nlohmann::json>::start_array(std::size_t len);
}  // namespace nlohmann::detail

// Records encode their fields in declaration order, with absent optionals as null.
namespace nlohmann {
template <brinvel::JsonRecord T>
struct adl_serializer<T> {
  template <class J>
  static void to_json(J& j, const T& t) {
    j = J::object();
    std::apply([&](const auto&... f) { ((j[f.key] = t.*(f.member)), ...); }, T::fields);
  }
  template <class J>
  static void from_json(const J& j, T& t) {
    auto r = brinvel::decode<T>(brinvel::Json(j));
    if (!r.ok()) {
      // nlohmann's get<T>() can only tell a bad record by throwing; the words
      // travel as the JSON string a reply would show.
      const J words = r.error().text();
      throw std::invalid_argument(words.template get<std::string>());
    }
    t = std::move(r).value();
  }
};
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& o) {
    if (o) j = *o;
    else j = nullptr;
  }
  template <class J>
  static void from_json(const J& j, std::optional<T>& o) {
    if (j.is_null()) o.reset();
    else o = j.template get<T>();
  }
};
}  // namespace nlohmann
