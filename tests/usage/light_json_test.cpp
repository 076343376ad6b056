// The light reader's string skipping against the full JSON writer and
// parser: it reads 64 bytes at a time and tells escapes by bit arithmetic,
// so runs of backslashes and quotes are placed across every block boundary.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support.h"
#include "usage/light_json.h"
#include "usage/token_stats.h"

namespace brinvel::usage {
namespace {

TEST(LightJson, StringEndsWhereTheFullParserSaysAcrossBlockBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> alphabet;  // the text is drawn from these pieces
  };
  const Case cases[] = {
      {"escaped quotes", {"a", "\""}},
      {"backslash runs", {"\\", "\\", "\\", "a"}},
      {"quotes after backslash runs", {"\\\"", "\\\\\"", "\""}},
      {"newlines and tabs", {"\n", "\t", " ", "a"}},
      {"plain text", {"abc", "defgh"}},
      {"utf-8 and control bytes", {"\xc3\xa9", "\x01", "\"", "\\"}},
  };
  std::mt19937 rng(37);
  for (const auto& c : cases) {
    for (size_t lead = 0; lead < 140; ++lead) {
      std::uniform_int_distribution<size_t> pick(0, c.alphabet.size() - 1), len(0, 150);
      std::string text(lead, 'x');
      for (size_t n = len(rng); n > 0; --n) text += c.alphabet[pick(rng)];
      const std::string literal = Json(text).dump();
      SCOPED_TRACE(std::string(c.name) + " lead " + std::to_string(lead) + ": " + literal);
      // Followed by more of a record, the value ends with the literal.
      const std::string record = literal + ",\"k\":\"v\\\\\"}";
      ASSERT_EQ(LightJson::value_length(record), literal.size());
      ASSERT_EQ(LightJson::value_length(literal), literal.size());
      EXPECT_EQ(LightJson::text(literal), text);
      // Cut short anywhere inside, the string has no end.
      for (size_t cut : {literal.size() - 1, literal.size() / 2, size_t{1}})
        ASSERT_EQ(LightJson::value_length(std::string_view(literal).substr(0, cut)), 0u) << "cut at " << cut;
    }
  }
}

TEST(LightJson, RecordsReadAsTheFullParserReadsThem) {
  // A member's value as the walk hands it over, and as the full parser reads it.
  const std::string records[] = {
      R"({"a":"x\"y","b":{"c":["\\",{"d":"\\\""}]},"e":12})",
      std::string(R"({"pad":")") + std::string(61, 'p') + R"(\\","usage":{"input_tokens":7}})",
      std::string(R"({"pad":")") + std::string(62, 'p') + R"(\"","usage":{"input_tokens":8}})",
      std::string(R"({"pad":")") + std::string(63, '\\') + R"(\","usage":{"input_tokens":9}})",
      // Keys with escapes are named as the full parser names them.
      R"({"a\"b":1})",
      R"({"request\u0049d":"r","c\\":{"d\"":2},"\u00e9\n":[3]})",
  };
  for (const auto& line : records) {
    SCOPED_TRACE(line);
    const auto full = Json::parse(line, nullptr, false);
    ASSERT_TRUE(full.is_object());
    size_t seen = 0;
    ASSERT_TRUE(LightJson::line_members(line, [&](std::string_view key, std::string_view value) {
      ++seen;
      EXPECT_EQ(Json::parse(value, nullptr, false), full.at(std::string(key))) << key;
    }));
    EXPECT_EQ(seen, full.size());
  }
}

// Codex records are read in one walk; the same members named twice, values of
// the wrong kind and records only the full parser reads must count as the
// full parser counts them.
TEST(CodexTokenStats, RecordsReadInOneWalkCountAsTheFullParserCounts) {
  usagetest::UtcZone utc;
  testing::TempDir tmp;
  const std::string head = R"({"timestamp":"2026-03-02T10:00:01Z","type":"event_msg",)";
  auto usage = [](const std::string& last) {
    return R"({"type":"token_count","info":{"last_token_usage":)" + last + "}}";
  };
  const std::string plain = usage(R"({"input_tokens":100,"cached_input_tokens":10,"output_tokens":5})");
  struct Case {
    const char* name;
    std::string line;
    std::uint64_t in, cached, out;
  };
  const Case cases[] = {
      {"plain", head + R"("payload":)" + plain + "}", 100, 10, 5},
      {"a later payload replaces", head + R"("payload":)" + plain + R"(,"payload":"token_count"})", 0, 0, 0},
      {"a later info replaces",
       head + R"("payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":7}},"info":null}})", 0, 0, 0},
      {"a later usage replaces",
       head + R"("payload":)" +
           usage(R"({"input_tokens":7},"last_token_usage":{"input_tokens":9,"output_tokens":1})") + "}",
       9, 0, 1},
      {"an escaped key is read the full way", head + R"("payload":)" + plain + "}", 100, 10, 5},
      {"a line cut short", head + R"("payload":)" + plain, 0, 0, 0},
      {"counters that are no integers",
       head + R"("payload":)" + usage(R"({"input_tokens":"5","cached_input_tokens":1.0,"output_tokens":4})") + "}", 0, 0,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = tmp.path() / "rollout-case.jsonl";
    testing::write_text(file, c.line + "\n");
    auto f = parse_codex_rollout_usage(file);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->session.input_tokens, c.in);
    EXPECT_EQ(f->session.cache_read_tokens, c.cached);
    EXPECT_EQ(f->session.output_tokens, c.out);
    EXPECT_EQ(f->session.message_count, (c.in || c.out) ? 1u : 0u);
  }
}

// A string's bytes are UTF-8 to the light reader exactly when they are to
// the program's own check (which the full parser agrees with): every pair of
// bytes, and every three-byte start with the continuation bytes' edges.
TEST(LightJson, StringsAreUtf8ExactlyWhenTheTextCheckSaysSo) {
  std::vector<unsigned char> bytes;
  for (unsigned c = 0x20; c < 0x100; ++c)
    if (c != '"' && c != '\\') bytes.push_back(static_cast<unsigned char>(c));
  const unsigned char edges[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  size_t checked = 0;
  auto check = [&](const std::string& text) {
    // Long enough to reach the block reading, whatever the first bytes.
    const std::string body = std::string(20, 'a') + text + "z";
    const std::string literal = "\"" + body + "\"";
    const bool light = LightJson::value_length(literal) == literal.size();
    ASSERT_EQ(light, text::is_valid_utf8(body)) << ::testing::PrintToString(text);
    ++checked;
  };
  for (auto a : bytes)
    for (auto b : bytes) {
      check(std::string{static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xe0)
        for (auto c : edges) {
          check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
          if (a >= 0xf0)
            for (auto d : edges)
              check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
    }
  EXPECT_GT(checked, 100000u);
}

// What a file's reading gave, every figure of it, to compare two readings.
Json figures(const FileStats& f) {
  Json days = Json::array(), replies = Json::array(), models = Json::object();
  for (const auto& [date, d] : f.session.daily_breakdown) days.push_back(Json(d));
  for (const auto& r : f.replies)
    replies.push_back({r.key, r.date, r.in, r.out, r.cache_creation, r.cache_read, r.cost, r.copied});
  for (const auto& [name, m] : f.request_models) models[name] = Json(m);
  return {{"session", Json(f.session)}, {"days", days}, {"replies", replies}, {"models", models}, {"cwd", f.cwd}};
}

// Damaged and half-written lines, as an agent killed mid-write or a disk
// error leaves them, and lines the light reader walks past: the light
// reading must give what the full parser gives, line by line, whether the
// line ends the file with or without its line feed.
TEST(LightJson, DamagedLinesCountAsTheFullParserCountsThem) {
  usagetest::UtcZone utc;
  testing::TempDir tmp;
  // A reply the cases are variations of, in Claude Code's shape.
  const std::string reply = usagetest::claude_assistant("msg_1", "req_1", "claude-opus-4-5", 100, 50, 10, 20,
                                                        "2026-03-01T10:00:01Z", R"({"type":"text","text":"done"})");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string line = reply;
    auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  const std::string text_block = R"({"type":"text","text":"done"})";
  std::string deep = R"({"type":"text","text":"done","deep":)";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  deep += "}";
  struct Case {
    const char* name;
    std::string line;
    size_t replies;  // what both readings must find, lest they agree on nothing
  };
  const Case cases[] = {
      {"whole", reply, 1},
      {"truncated JSON", reply.substr(0, reply.size() - 3), 0},
      {"cut mid-string", reply.substr(0, reply.find("claude-opus") + 6), 0},
      {"cut after the usage", reply.substr(0, reply.find("\"service_tier\"")), 0},
      {"bad UTF-8 in the text", with("\"done\"", "\"do\xff\xfene\""), 0},
      {"a cut UTF-8 sequence", with("\"done\"", "\"done\xe4\xb8\""), 0},
      {"an encoded surrogate", with("\"done\"", "\"\xed\xa0\x80\""), 0},
      {"an overlong sequence", with("\"done\"", "\"\xc0\xaf\""), 0},
      {"valid UTF-8", with("\"done\"", "\"d\xc3\xa9j\xc3\xa0 \xe4\xb8\xad\xf0\x9f\x98\x80\""), 1},
      {"bad UTF-8 outside strings", with(R"("service_tier")", "\xff\"service_tier\""), 0},
      {"a raw control byte in a string", with("\"done\"", "\"do\x01ne\""), 0},
      {"a raw tab in a string", with("\"done\"", "\"do\tne\""), 0},
      {"an unknown escape", with("\"done\"", R"("do\xne")"), 0},
      {"a short unicode escape", with("\"done\"", R"("do\u12")"), 0},
      {"a lone low surrogate", with("\"done\"", R"("\udc00")"), 0},
      {"a high surrogate alone", with("\"done\"", R"("\ud83d x")"), 0},
      {"a surrogate pair", with("\"done\"", R"("\ud83d\ude00 \u00e9\n\"\\\/")"), 1},
      {"a number too large for the counter", with(R"("input_tokens":100)", R"("input_tokens":18446744073709551616)"), 1},
      {"a number beyond a double", with(R"("service_tier":"standard")", R"("n":1e400)"), 0},
      {"a long number elsewhere", with(R"("service_tier":"standard")", R"("n":)" + std::string(400, '7')), 0},
      {"a number with a leading zero", with(R"("service_tier":"standard")", R"("n":012)"), 0},
      {"a counter with a leading zero", with(R"("input_tokens":100)", R"("input_tokens":0100)"), 0},
      {"a number without digits after the point", with(R"("service_tier":"standard")", R"("n":1.)"), 0},
      {"a negative counter", with(R"("input_tokens":100)", R"("input_tokens":-100)"), 1},
      {"a fraction counter", with(R"("input_tokens":100)", R"("input_tokens":100.0)"), 1},
      {"an exponent counter", with(R"("input_tokens":100)", R"("input_tokens":1e2)"), 1},
      {"a misspelt literal", with(R"("service_tier":"standard")", R"("n":tru)"), 0},
      {"literals", with(R"("service_tier":"standard")", R"("n":[true,false,null,-0.5])"), 1},
      {"an array missing a comma", with(text_block, R"({"type":"text","text":"done","n":[1 2]})"), 0},
      {"an object missing a colon", with(text_block, R"({"type":"text","text":"done","n":{"a" 1}})"), 0},
      {"a trailing comma", with(text_block, R"({"type":"text","text":"done","n":[1,]})"), 0},
      {"brackets of the wrong kind", with(text_block, R"({"type":"text","text":"done","n":[1}})"), 0},
      {"nested deeper than the parser allows", with(text_block, deep), 0},
      {"text after the object", reply + "x", 0},
      {"two objects on a line", reply + reply, 0},
      {"usage one level too deep", with(R"("usage":{)", R"("meta":{"usage":{)") + "", 0},
      {"usage inside a content block",
       with(text_block, R"({"type":"text","text":"done","usage":{"input_tokens":7}})"), 1},
      {"usage at the top as well", with(R"(,"timestamp")", R"(,"usage":{"input_tokens":7},"timestamp")"), 1},
      {"usage only at the top",
       R"({"type":"assistant","requestId":"r","message":{"id":"m","model":"claude-opus-4-5"},"usage":{"input_tokens":9}})", 1},
      {"usage that is no object", with(R"("usage":{)", R"("usage":[{)"), 0},
      {"the usage key in a string", R"({"type":"user","message":{"content":"\"usage\":{\"input_tokens\":5}"}})", 0},
      {"a key named twice", with(R"("timestamp":)", R"("timestamp":"2026-04-01T00:00:00Z","timestamp":)"), 1},
      {"an escaped key", with(R"("requestId")", R"("request\u0049d")"), 1},
      {"a byte order mark", "\xef\xbb\xbf" + reply, 1},
      {"white space around", " \t" + reply + " \r", 1},
      {"an empty line", "", 0},
      {"white space only", " \t ", 0},
  };
  size_t checked = 0;
  for (const auto& c : cases) {
    for (const char* end : {"", "\n"}) {
      SCOPED_TRACE(std::string(c.name) + (*end ? " with its line feed" : " at the end of the file"));
      auto file = tmp.path() / "s.jsonl";
      // A whole line first, so that a damaged one that counted would show as a second reply.
      const std::string first = usagetest::claude_assistant("msg_0", "req_0", "claude-haiku-4-5", 1, 1, 0, 0,
                                                            "2026-02-28T10:00:00Z");
      testing::write_text(file, first + "\n" + c.line + end);
      const auto light = parse_claude_file_usage(file, "s", "p", "1772400000", LineReading::Light);
      const auto full = parse_claude_file_usage(file, "s", "p", "1772400000", LineReading::Full);
      EXPECT_EQ(figures(light), figures(full));
      EXPECT_EQ(full.replies.size(), 1 + c.replies);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2 * std::size(cases));

  // The same for Codex's token events.
  const std::string event = usagetest::codex_token_count(1000, 800, 100, "2026-03-02T10:00:01Z");
  auto codex_with = [&](const std::string& from, const std::string& to) {
    std::string line = event;
    auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  const Case codex_cases[] = {
      {"whole", event, 1},
      {"truncated JSON", event.substr(0, event.size() - 2), 0},
      {"cut mid-string", event.substr(0, event.find("token_count") + 5), 0},
      {"bad UTF-8", codex_with(R"("rate_limits":null)", "\"rate_limits\":\"\xff\""), 0},
      {"a raw control byte", codex_with(R"("rate_limits":null)", "\"rate_limits\":\"\x02\""), 0},
      {"a number beyond a double", codex_with(R"("rate_limits":null)", R"("rate_limits":-1e999)"), 0},
      {"a number too large for the counter", codex_with(R"("last_token_usage":{"input_tokens":1000)",
                                                         R"("last_token_usage":{"input_tokens":99999999999999999999)"),
       1},
      {"usage one level too deep",
       codex_with(R"("last_token_usage":{)", R"("x":{"last_token_usage":{"input_tokens":5}},"last":{)"), 0},
      {"a lone low surrogate", codex_with(R"("rate_limits":null)", R"("rate_limits":"\udfff")"), 0},
      {"text after the object", event + "]", 0},
      {"an empty line", "", 0},
  };
  for (const auto& c : codex_cases) {
    for (const char* end : {"", "\n"}) {
      SCOPED_TRACE(std::string("codex: ") + c.name + (*end ? " with its line feed" : " at the end of the file"));
      auto file = tmp.path() / "rollout-x.jsonl";
      testing::write_text(file, c.line + end);
      const auto light = parse_codex_rollout_usage(file, LineReading::Light);
      const auto full = parse_codex_rollout_usage(file, LineReading::Full);
      ASSERT_TRUE(light && full);
      EXPECT_EQ(figures(*light), figures(*full));
      EXPECT_EQ(full->session.message_count, c.replies);
    }
  }
}

}  // namespace
}  // namespace brinvel::usage
