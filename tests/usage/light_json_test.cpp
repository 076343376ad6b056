// The light reader's string skipping against the full JSON writer and
// parser: it reads 64 bytes at a time and tells escapes by bit arithmetic,
// so runs of backslashes and quotes are placed across every block boundary.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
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

}  // namespace
}  // namespace brinvel::usage
