// JSON decoding into typed values and the mismatch texts that reach the
// interface inside "invalid args" failures; the service error's texts and codes.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/content_arg.h"
#include "base/json.h"
#include "base/json_access.h"
#include "base/json_file.h"
#include "base/json_string.h"
#include "base/json_text.h"
#include "base/testing.h"

#include <fstream>
#include <limits>
#include <map>
#include <random>

namespace brinvel {
namespace {

struct Profile {
  std::string name;
  std::uint32_t port = 0;
  std::optional<std::string> note;
  static constexpr auto fields =
      std::make_tuple(field("name", &Profile::name), field("port", &Profile::port), field("note", &Profile::note));
  static constexpr const char* record_name = "Profile";
};

template <class T>
std::string outcome(const char* json) {
  auto r = decode<T>(Json::parse(json));
  if (!r.ok()) return "error: " + r.error().text().shown(words_for_test());
  if constexpr (is_optional<T>::value) {
    if (!r.value()) return "absent";
    return "ok: " + Json(*r.value()).dump();
  } else {
    return "ok: " + Json(r.value()).dump();
  }
}

// Content keeps every character: what a file's text or terminal input holds.
std::string content_outcome(const char* json) {
  auto r = decode<Content>(Json::parse(json));
  return r.ok() ? "ok: " + Json(r.value().value).dump() : "error: " + r.error().text().shown(words_for_test());
}

struct Case {
  const char* type;
  const char* json;
  std::string (*run)(const char*);
  const char* expected;
};

TEST(JsonDecode, ValuesAndMismatchTexts) {
  const Case cases[] = {
      {"bool", "true", outcome<bool>, "ok: true"},
      {"bool", "\"true\"", outcome<bool>, "error: invalid type: string \"true\", expected a boolean"},
      {"bool", "1", outcome<bool>, "error: invalid type: integer `1`, expected a boolean"},
      {"bool", "null", outcome<bool>, "error: invalid type: null, expected a boolean"},
      {"string", "\"路径\"", outcome<std::string>, "ok: \"路径\""},
      {"string", "[]", outcome<std::string>, "error: invalid type: sequence, expected a string"},
      {"string", "{}", outcome<std::string>, "error: invalid type: map, expected a string"},
      {"string", "2.5", outcome<std::string>, "error: invalid type: floating point `2.5`, expected a string"},
      {"u32", "0", outcome<std::uint32_t>, "ok: 0"},
      {"u32", "4294967295", outcome<std::uint32_t>, "ok: 4294967295"},
      {"u32", "4294967296", outcome<std::uint32_t>, "error: invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", outcome<std::uint32_t>, "error: invalid value: integer `-1`, expected u32"},
      {"u32", "1.0", outcome<std::uint32_t>, "error: invalid type: floating point `1.0`, expected u32"},
      {"u32", "\"1\"", outcome<std::uint32_t>, "error: invalid type: string \"1\", expected u32"},
      {"u8", "255", outcome<std::uint8_t>, "ok: 255"},
      {"u8", "256", outcome<std::uint8_t>, "error: invalid value: integer `256`, expected u8"},
      {"u16", "65536", outcome<std::uint16_t>, "error: invalid value: integer `65536`, expected u16"},
      {"i32", "-2147483648", outcome<std::int32_t>, "ok: -2147483648"},
      {"i32", "2147483648", outcome<std::int32_t>, "error: invalid value: integer `2147483648`, expected i32"},
      {"i64", "-9223372036854775808", outcome<std::int64_t>, "ok: -9223372036854775808"},
      {"i64", "9223372036854775807", outcome<std::int64_t>, "ok: 9223372036854775807"},
      {"i64", "9223372036854775808", outcome<std::int64_t>,
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"u64", "18446744073709551615", outcome<std::uint64_t>, "ok: 18446744073709551615"},
      {"u64", "-5", outcome<std::uint64_t>, "error: invalid value: integer `-5`, expected u64"},
      {"f64", "1", outcome<double>, "ok: 1.0"},
      {"f64", "-2.5e3", outcome<double>, "ok: -2500.0"},
      {"f64", "\"1.5\"", outcome<double>, "error: invalid type: string \"1.5\", expected f64"},
      {"f64", "true", outcome<double>, "error: invalid type: boolean `true`, expected f64"},
      {"vector", "[\"a\",\"b\"]", outcome<std::vector<std::string>>, "ok: [\"a\",\"b\"]"},
      {"vector", "[]", outcome<std::vector<std::string>>, "ok: []"},
      {"vector", "[\"a\",1]", outcome<std::vector<std::string>>, "error: invalid type: integer `1`, expected a string"},
      {"vector", "\"a\"", outcome<std::vector<std::string>>, "error: invalid type: string \"a\", expected a sequence"},
      {"vector", "{}", outcome<std::vector<std::uint32_t>>, "error: invalid type: map, expected a sequence"},
      {"map", "{\"k\":\"v\",\"a\":\"b\"}", outcome<std::map<std::string, std::string>>, "ok: {\"a\":\"b\",\"k\":\"v\"}"},
      {"map", "{\"k\":1}", outcome<std::map<std::string, std::string>>,
       "error: invalid type: integer `1`, expected a string"},
      {"map", "[]", outcome<std::map<std::string, std::string>>, "error: invalid type: sequence, expected a map"},
      {"optional", "null", outcome<std::optional<std::uint32_t>>, "absent"},
      {"optional", "5", outcome<std::optional<std::uint32_t>>, "ok: 5"},
      {"optional", "\"x\"", outcome<std::optional<std::uint32_t>>, "error: invalid type: string \"x\", expected u32"},
      {"json", "{\"any\":[1,null]}", outcome<Json>, "ok: {\"any\":[1,null]}"},
      {"record", R"({"name":"a","port":8080})", outcome<Profile>, R"(ok: {"name":"a","port":8080,"note":null})"},
      {"record", R"({"port":1,"name":"b","note":"n","extra":[1]})", outcome<Profile>,
       R"(ok: {"name":"b","port":1,"note":"n"})"},
      {"record", R"({"name":"a","note":null,"port":2})", outcome<Profile>, R"(ok: {"name":"a","port":2,"note":null})"},
      {"record", R"({"port":1})", outcome<Profile>, "error: missing field `name`"},
      {"record", R"({"name":"a"})", outcome<Profile>, "error: missing field `port`"},
      {"record", R"({"name":"a","port":-1})", outcome<Profile>, "error: invalid value: integer `-1`, expected u32"},
      {"record", R"({"name":null,"port":1})", outcome<Profile>, "error: invalid type: null, expected a string"},
      {"record", R"([1])", outcome<Profile>, "error: invalid type: sequence, expected struct Profile"},
      // A NUL would cut the text where the system reads it: refused in every
      // text, a map's key included, naming the field of a record.
      {"string", R"("a\u0000b")", outcome<std::string>, "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作"},
      {"vector", R"(["a","b\u0000"])", outcome<std::vector<std::string>>,
       "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作"},
      {"map", R"({"k\u0000":"v"})", outcome<std::map<std::string, std::string>>,
       "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（键名）"},
      {"record", R"({"name":"a\u0000.b","port":1})", outcome<Profile>,
       "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `name`）"},
      {"content", R"("a\u0000b")", content_outcome, "ok: \"a\\u0000b\""},
      // A value of no declared shape is handed on whole (a settings object,
      // an environment map): a text or a key anywhere in it is refused,
      // naming where it stands.
      {"json", R"("a\u0000b")", outcome<Json>, "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作"},
      {"json", R"({"env":{"HOME":"/h","PATH":"/bin\u0000x"}})", outcome<Json>,
       "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `env.PATH`）"},
      {"json", R"([1,[{"k\u0000":1}]])", outcome<Json>,
       "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `[1][0].<键名>`）"},
      {"json map", R"({"a":{"b":["\u0000"]}})", outcome<std::map<std::string, Json>>,
       "error: 文本中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作（字段 `a.b[0]`）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    EXPECT_EQ(c.run(c.json), c.expected);
  }
}

// The member a failure stood in travels with it, not in its words: a NUL
// refusal deep in a record says its whole place and keeps its code, while a
// failure whose words only look like a named member is handed on as it is.
struct Holder {
  Profile inner;
  std::map<std::string, Json> extra;
  static constexpr auto fields = std::make_tuple(field("inner", &Holder::inner), field("extra", &Holder::extra));
  static constexpr const char* record_name = "Holder";
};

TEST(JsonDecode, TheMemberAFailureStoodInIsItsDataNotItsWords) {
  struct Case {
    const char* json;
    const char* field;  // null: the failure names none
    const char* ends;
  } cases[] = {
      {R"({"inner":{"name":"a\u0000","port":1},"extra":{}})", "inner.name", "（字段 `inner.name`）"},
      {R"({"inner":{"name":"a","port":1},"extra":{"k":[0,{"v":"\u0000"}]}})", "extra.k[1].v",
       "（字段 `extra.k[1].v`）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode<Holder>(Json::parse(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), json_detail::kNulInTextCode);
    EXPECT_EQ(Json::parse(r.error().data()).value("field", ""), c.field);
    const std::string words = r.error().text().shown(words_for_test());
    ASSERT_GE(words.size(), std::string(c.ends).size());
    EXPECT_EQ(words.substr(words.size() - std::string(c.ends).size()), c.ends);
  }
  // Words of another failure that end as a named member's do are not a member.
  const AppError lookalike("路径不可用（字段 `x`）");
  const AppError passed = json_detail::in_field(lookalike, "project");
  EXPECT_EQ(passed.text().shown(words_for_test()), "路径不可用（字段 `x`）");
  EXPECT_TRUE(passed.data().empty());
  EXPECT_EQ(json_detail::in_field(lookalike, "project", true).text().shown(words_for_test()), "路径不可用（字段 `x`）（字段 `project`）");
}

TEST(JsonParse, ReportsBadTextWithoutThrowing) {
  EXPECT_TRUE(parse_json("{\"a\": [1, 2]}").ok());
  auto bad = parse_json("{\"a\": ");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().text().shown(words_for_test()).empty());
  EXPECT_FALSE(parse_json("").ok());
}

TEST(AppErrorText, EveryKindHasItsPrefixAndCode) {
  struct Case {
    AppError error;
    const char* text;
    const char* code;
  } cases[] = {
      {AppError::io("No such file or directory (os error 2)"), "IO 错误: No such file or directory (os error 2)",
       "IO_ERROR"},
      {AppError::database("database is locked"), "数据库错误: database is locked", "DB_ERROR"},
      {AppError::json("expected value at line 1 column 1"), "JSON 解析错误: expected value at line 1 column 1",
       "INTERNAL"},
      {AppError::network("connection refused"), "网络请求错误: connection refused", "INTERNAL"},
      {AppError::not_found("会话 x"), "未找到: 会话 x", "NOT_FOUND"},
      {AppError::invalid_input("端口"), "参数无效: 端口", "INVALID_INPUT"},
      {AppError::other("原样"), "原样", "INTERNAL"},
      {AppError::other(""), "", "INTERNAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text().shown(words_for_test()), c.text);
    auto ce = c.error.to_command_error();
    EXPECT_EQ(ce.code, c.code);
    EXPECT_EQ(ce.message.shown(words_for_test()), c.text);
  }
  EXPECT_EQ(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)).text().shown(words_for_test()),
            "IO 错误: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brinvel

namespace brinvel {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s.push_back(open);
    if (open == '{') s += "\"k\":";
  }
  s += "1";
  s.append(depth, close);
  return s;
}

// Every way the code base parses text into a Json stops at the depth limit
// with a parse error, instead of building a value whose copy or print would
// overflow the stack; at the limit the value is whole and copies and prints.
TEST(JsonDepth, EveryParseRefusesNestingPastTheLimitAndKeepsItsValuesAtTheLimit) {
  struct Mode {
    const char* name;
    // Empty: parsed; otherwise the failure text.
    std::string (*run)(const std::string&);
  };
  const Mode modes[] = {
      {"parse_json",
       [](const std::string& t) -> std::string {
         auto r = parse_json(t);
         return r.ok() ? std::string() : r.error().text().shown(words_for_test());
       }},
      {"Json::parse throwing",
       [](const std::string& t) -> std::string {
         try {
           Json v = Json::parse(t);
           Json copy = v;
           return copy.dump().size() == t.size() ? "" : "changed";
         } catch (const Json::parse_error& e) {
           return e.what();
         }
       }},
      {"Json::parse not throwing",
       [](const std::string& t) -> std::string {
         Json v = Json::parse(t, nullptr, false);
         return v.is_discarded() ? "discarded" : "";
       }},
      {"nlohmann::json::parse (sorted keys)",
       [](const std::string& t) -> std::string {
         nlohmann::json v = nlohmann::json::parse(t, nullptr, false);
         return v.is_discarded() ? "discarded" : "";
       }},
      {"Json::parse with a callback",
       [](const std::string& t) -> std::string {
         try {
           Json v = Json::parse(t, [](int, Json::parse_event_t, Json&) { return true; });
           return v.dump().size() == t.size() ? "" : "changed";
         } catch (const Json::parse_error& e) {
           return e.what();
         }
       }},
  };
  for (const auto& m : modes) {
    for (char open : {'[', '{'}) {
      const char close = open == '[' ? ']' : '}';
      SCOPED_TRACE(std::string(m.name) + " " + open);
      EXPECT_EQ(m.run(nested(kJsonDepthLimit, open, close)), "");
      EXPECT_NE(m.run(nested(kJsonDepthLimit + 1, open, close)), "");
      // The body that once ended the program: 100,000 levels.
      EXPECT_NE(m.run(nested(100000, open, close)), "");
    }
  }
  auto refused = parse_json(nested(100000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()), "不是有效的 JSON：嵌套超过 256 层");
  // Depth counts nesting, not how many containers a document holds.
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += std::string(i ? "," : "") + "[[1]]";
  wide += "]";
  EXPECT_TRUE(parse_json(wide).ok());
}

// A JSON string written straight into a buffer is byte for byte what the
// serializer writes for the same text: every single byte (control
// characters, DEL, bytes that are no UTF-8 on their own), escapes among
// plain text, multi-byte characters, and invalid UTF-8 of each kind.
TEST(JsonString, WritesWhatTheSerializerWrites) {
  std::vector<std::string> texts = {"", "plain", "a\"b\\c/d", "tab\there\r\nnext\fform\bback",
                                    "é 中文 😀 </script>", "\x7f\x01\x1f mixed \"", std::string("nul\0inside", 10),
                                    "\xff lone", "cut \xe4\xb8", "over \xc0\xaf", "surrogate \xed\xa0\x80",
                                    "past \xf4\x90\x80\x80", "ok \xe4\xb8\xad then \x80 bad"};
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
  // Plain texts are passed sixteen bytes at a time: one byte to escape or
  // past ASCII at every place of a longer text, in a full block and in the tail.
  for (const char* odd : {"\"", "\\", "\x01", "\x1f", "\x7f", "\x80", "\xc3\xa9", "\xff"})
    for (std::size_t at = 0; at <= 40; ++at) texts.push_back(std::string(at, 'a') + odd + std::string(40 - at, 'b'));
  for (const auto& t : texts) {
    std::string out = "prefix:";
    append_json_string(out, t);
    EXPECT_EQ(out, "prefix:" + compact_json(Json(t))) << Json(t).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

namespace {
struct WrittenInner {
  std::string name;
  std::optional<std::int64_t> count;
  static constexpr auto fields =
      std::make_tuple(field("name", &WrittenInner::name), field("count", &WrittenInner::count));
};
enum class WrittenShade { Light, Dark };
struct WrittenRecord {
  std::string text;
  std::optional<std::string> maybe;
  bool flag = false;
  int small = 0;
  std::int64_t wide = 0;
  std::uint64_t unsigned_wide = 0;
  double fraction = 0;
  WrittenShade shade = WrittenShade::Light;
  std::vector<std::string> words;
  std::vector<bool> flags;
  std::vector<WrittenInner> inners;
  std::optional<WrittenInner> one;
  std::map<std::string, int> counts;
  Json extra;
  static constexpr auto fields = std::make_tuple(
      field("text", &WrittenRecord::text), field("maybe", &WrittenRecord::maybe), field("flag", &WrittenRecord::flag),
      field("small", &WrittenRecord::small), field("wide", &WrittenRecord::wide),
      field("unsigned_wide", &WrittenRecord::unsigned_wide), field("fraction", &WrittenRecord::fraction),
      field("shade", &WrittenRecord::shade), field("words", &WrittenRecord::words),
      field("flags", &WrittenRecord::flags), field("inners", &WrittenRecord::inners), field("one", &WrittenRecord::one),
      field("counts", &WrittenRecord::counts), field("extra", &WrittenRecord::extra));
};
struct WrittenEmpty {
  static constexpr auto fields = std::make_tuple();
};
}  // namespace

// A value written as JSON text straight is byte for byte what its Json tree
// prints: records with every kind of field (absent and present optionals,
// the extremes of integers, numbers with fractions, enums, lists of texts,
// flags and records, maps, Json values), texts to escape or not UTF-8, and
// the empty shapes.
TEST(JsonText, WritesWhatTheTreeWrites) {
  WrittenRecord full{"a \"quoted\" text\n",
                     "here",
                     true,
                     -7,
                     std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::uint64_t>::max(),
                     0.1,
                     WrittenShade::Dark,
                     {"x", "", "\xff bad"},
                     {true, false},
                     {{"i", 3}, {"j", std::nullopt}},
                     WrittenInner{"k", -1},
                     {{"b", 2}, {"a", 1}},
                     Json{{"z", 1}, {"y", {1.5, nullptr}}}};
  WrittenRecord bare;
  bare.wide = std::numeric_limits<std::int64_t>::max();
  bare.extra = nullptr;
  std::string out;
  auto check = [&out](const auto& value, const char* what) {
    out = "prefix:";
    append_json(out, value);
    EXPECT_EQ(out, "prefix:" + compact_json(Json(value))) << what;
  };
  check(full, "full record");
  check(bare, "record of defaults");
  check(std::vector<WrittenRecord>{full, bare, full}, "list of records");
  check(std::vector<WrittenRecord>{}, "empty list");
  check(WrittenEmpty{}, "record without fields");
  check(std::optional<WrittenRecord>{}, "absent record");
  check(std::string("\xe4\xb8 cut"), "text");
  check(Json::array({1, "two", Json::object()}), "Json value");
}

// A JSON file read leniently: missing and blank (a byte-order mark aside)
// are an empty object, any other value comes back as it is, and a file that
// cannot be read or does not parse fails with the step's own text.
TEST(ReadJsonFile, MissingAndBlankAreEmptyAndFailuresNameTheirStep) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no such file
    std::optional<Json> value;           // none: fails
    std::string failure_start;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Json::object(), ""},
      {"empty", "", Json::object(), ""},
      {"blank", " \n\t\r\n", Json::object(), ""},
      {"mark and blank", "\xEF\xBB\xBF  \n", Json::object(), ""},
      {"mark and object", "\xEF\xBB\xBF{\"a\": 1}", Json{{"a", 1}}, ""},
      {"array", "[1, 2]", Json::array({1, 2}), ""},
      {"scalar", "\"text\"", Json("text"), ""},
      {"not json", "name = value", std::nullopt, "解析 JSON 失败: "},
      {"cut", "{\"a\": ", std::nullopt, "解析 JSON 失败: "},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / (std::string(c.name) + ".json");
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    auto r = read_json_file(path);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, *c.value) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text().shown(words_for_test()).rfind(c.failure_start, 0), 0u) << c.name << ": " << r.error().text().shown(words_for_test());
      EXPECT_GT(r.error().text().shown(words_for_test()).size(), c.failure_start.size()) << c.name;
    }
  }
  // A folder in the file's place cannot be read as one.
  std::filesystem::create_directory(dir.path() / "folder.json");
  auto folder = read_json_file(dir.path() / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text().shown(words_for_test()).rfind("读取文件失败: ", 0), 0u) << folder.error().text().shown(words_for_test());
}

// Objects keep their members in the order they came, small and large alike
// (a large one is built by appending and indexed once it ends); a key that
// repeats keeps its first place and its last value, whatever the size.
TEST(Json, ObjectsKeepOrderAndFoldRepeatedKeysAtEverySize) {
  for (int n : {3, 31, 32, 33, 200, 5000}) {
    std::string text = "{";
    Json expected = Json::object();
    for (int i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(n - i);  // not in byte order
      text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
      expected[key] = i;
    }
    // Every fifth key again at the end, with a new value; and an object inside.
    for (int i = 0; i < n; i += 5) {
      const std::string key = "k" + std::to_string(n - i);
      text += ",\"" + key + "\":" + std::to_string(-i);
      expected[key] = -i;
    }
    text += ",\"inner\":{\"b\":1,\"a\":2,\"b\":3}}";
    expected["inner"] = Json{{"b", 3}, {"a", 2}};
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << n << ": " << parsed.error().text().shown(words_for_test());
    EXPECT_EQ(parsed->dump(), expected.dump()) << n;
    EXPECT_EQ(parsed->size(), expected.size()) << n;
    EXPECT_EQ((*parsed)["k" + std::to_string(n)], 0) << n << ": the first key's last value";
    // The same object nested, beside itself in an array (siblings as deep
    // must not share members), and as a value a repeated key replaces.
    const std::string outer = "{\"a\":" + text + ",\"z\":[" + text + "," + text + "],\"y\":{\"w\":" + text + "},\"a\":1}";
    const Json outer_expected = Json{{"a", 1}, {"z", Json::array({expected, expected})}, {"y", Json{{"w", expected}}}};
    auto nested = parse_json(outer);
    ASSERT_TRUE(nested.ok()) << n << ": " << nested.error().text().shown(words_for_test());
    EXPECT_EQ(nested->dump(), outer_expected.dump()) << n << " nested";
  }
}


// An object's own edits (insert, lookup, erase, copy) behave as the
// library's insertion-ordered map does, below and above the size where its
// keys are indexed: the same random edits on both, compared after each.
TEST(Json, ObjectEditsMatchTheInsertionOrderedMapOnEitherSideOfTheIndex) {
  using Plain = nlohmann::ordered_json;
  std::mt19937 random(7);
  for (int keys : {8, 40, 400}) {
    Json ours = Json::object();
    Plain plain = Plain::object();
    auto key = [&] { return "k" + std::to_string(random() % keys); };
    for (int step = 0; step < 6 * keys; ++step) {
      const std::string k = key();
      switch (random() % 8) {
        case 0:
        case 1:
        case 2:
          ours[k] = step;
          plain[k] = step;
          break;
        case 3:
          ours.emplace(k, -step);
          plain.emplace(k, -step);
          break;
        case 4:
          EXPECT_EQ(ours.erase(k), plain.erase(k)) << k;
          break;
        case 5:
          if (!ours.empty()) {  // the first member, by position
            ours.erase(ours.begin());
            plain.erase(plain.begin());
          }
          break;
        case 6: {
          const Json copy = ours;  // a copy keeps its own index
          ours = copy;
          break;
        }
        default: {
          const Json& seen = ours;
          EXPECT_EQ(seen.contains(k), plain.contains(k)) << k;
          EXPECT_EQ(seen.count(k), plain.count(k)) << k;
          if (plain.contains(k)) EXPECT_EQ(seen.at(k).dump(), plain.at(k).dump()) << k;
          else EXPECT_THROW((void)seen.at(k), Json::out_of_range) << k;
        }
      }
      ASSERT_EQ(ours.dump(), plain.dump()) << keys << " keys, step " << step;
    }
    // Every key still found where it is, after all the shifting.
    for (auto it = plain.begin(); it != plain.end(); ++it) EXPECT_EQ(ours.find(it.key()).value(), it.value());
  }
}

// The parser's failures in words: a number past a double's range, a string
// that is not UTF-8 or holds half a surrogate pair, each saying what and
// where, never the library's own text.
TEST(JsonParse, NumbersAndStringsItCannotReadAreWorded) {
  struct Case {
    const char* text;
    const char* words;
  };
  const Case cases[] = {
      {"1e400", "不是有效的 JSON：第 1 行第 1 列，数字 1e400 超出了能表示的范围"},
      {"{\"a\":[1,-1e400]}", "第 1 行第 9 列，数字 -1e400 超出了能表示的范围"},
      {"[\"a\xff\"]", "第 1 行第 4 列，字符串里有不是 UTF-8 的字节"},
      {"\"\xc3\"", "字符串里有不是 UTF-8 的字节"},
      {R"(["\ud800"])", "字符串里的 \\u 转义是半个代理对（高位代理后面缺少低位代理）"},
      {R"(["\udc00x"])", "字符串里的 \\u 转义是半个代理对（低位代理前面缺少高位代理）"},
      {R"("\u12")", "字符串里的 \\u 后面应当是 4 位十六进制数"},
      {"\"a\tb\"", "字符串里有未转义的控制字符"},
      {"\"abc", "字符串缺少结尾的引号"},
      {R"("\q")", "字符串里的反斜杠后面是不能转义的字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok());
    const std::string words = parsed.error().text().shown(words_for_test());
    EXPECT_NE(words.find(c.words), std::string::npos) << words;
    EXPECT_EQ(words.find("json.exception"), std::string::npos) << words;
  }
}
}  // namespace
}  // namespace brinvel
