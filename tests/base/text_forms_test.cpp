// Case folding, shell words and time texts.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "base/casefold.h"
#include "base/process.h"
#include "base/library_message.h"
#include "base/text.h"
#include "base/testing.h"
#include "base/time_text.h"

namespace brinvel {
namespace {

// Each pair is checked twice: the folded bytes, then their count against the input. The second
// check also guards the table itself, since a row with an output of another length would fail it.
// The kept capital sharp s takes three bytes in UTF-8 and the small one two, so folding it would
// shift every offset behind it. Malformed bytes pass through unchanged.
TEST(FoldCase, FoldsLettersOfManyScriptsAndKeepsEveryLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"ÄÖÜ äöü", "äöü äöü"},
      {"ÀÉÎÕÞ", "àéîõþ"},
      {"×÷", "×÷"},                        // signs among the Latin-1 letters stay
      {"ΑΒΓ ΣΟΦΊΑ", "αβγ σοφία"},
      {"ς", "σ"},                          // final sigma folds like sigma
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"ĀĒĪ ŁŹ", "āēī łź"},
      {"ß", "ß"},                          // its full folding "ss" would change the length
      {"ẞ", "ẞ"},                          // folds to a shorter "ß": kept
      {"İ", "İ"},                          // folds to a shorter form: kept
      {"中文 ＡＢＣ", "中文 ａｂｃ"},
      {"bad \xC3 byte \xFF ok", "bad \xC3 byte \xFF ok"},
      {"cut \xCE", "cut \xCE"},
  };
  for (const auto& c : cases) {
    auto folded = text::fold_case(c.in);
    EXPECT_EQ(folded, c.out) << c.in;
    EXPECT_EQ(folded.size(), c.in.size()) << c.in;
  }
}

// Every text comes back from a real shell exactly as it went in.
TEST(ShellSingleQuote, TheShellReadsBackEveryText) {
  const std::string texts[] = {"", "plain", "it's", "''", "a b\tc\nd", "$HOME `id` $(id) \\ \"q\"", "第二行 *?[x]", "-n"};
  for (const auto& t : texts) {
    auto word = text::shell_single_quote(t);
    EXPECT_EQ(word.front(), '\'');
    // The quoted word is pasted into the command text instead of being passed as an argument, so
    // the shell itself has to undo the quoting. The format %s adds no newline and reads no escapes
    // in its argument, which lets the output be compared byte for byte.
    process::Command cmd("/bin/sh", {"-c", "printf '%s' " + word});
    auto r = process::run_child_with_timeout(cmd, 10);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->out, t) << word;
  }
  EXPECT_EQ(text::shell_single_quote("it's"), "'it'\\''s'");
}

TEST(LibraryMessage, AMissingOrEmptyTextGivesTheFallback) {
  struct Case {
    const char* message;
    const char* expected;
  };
  for (const auto& c : {Case{nullptr, "fallback"}, Case{"", "fallback"}, Case{"disk full", "disk full"}})
    EXPECT_EQ(text::library_message(c.message, "fallback"), c.expected) << (c.message ? c.message : "(null)");
}

TEST(FoldAscii, OnlyAsciiCapitalsChangeAtEveryAlignment) {
  // Long enough for the eight-byte path, with every capital and the bytes
  // next to the capital range ('@', '[') and high bytes at each position.
  std::string in = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`az{ ÄÖÜ \x80\xC1\xDA\xFF end";
  std::string expected;
  for (unsigned char c : in) expected.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  // Starts 0 to 8 move each later byte through all eight places of a block and back to the first.
  for (size_t from = 0; from < 9; ++from) {
    auto piece = in.substr(from);
    EXPECT_EQ(text::fold_ascii(piece), expected.substr(from)) << from;
    // The buffer has its full size beforehand because only a pointer is handed over. The filler
    // '?' does not occur in the input, so a byte left unwritten shows up in the comparison.
    std::string out(piece.size(), '?');
    text::fold_ascii_into(piece, out.data());
    EXPECT_EQ(out, expected.substr(from)) << from;
  }
  EXPECT_EQ(text::fold_ascii(""), "");
}

class TimeText : public ::testing::Test {
 protected:
  void zone(const char* tz) {
    env_->set("TZ", tz);
    ::tzset();
  }
  // The order matters: destroying the guard puts TZ back, and only then can tzset make the C
  // library read the restored zone. That is why the guard sits behind a pointer; a plain member
  // would live on until after this method.
  void TearDown() override {
    env_.reset();
    ::tzset();
  }
  std::unique_ptr<brinvel::testing::EnvGuard> env_ = std::make_unique<brinvel::testing::EnvGuard>();
};

// 1714530030 is 02:20:30 UTC on 1 May 2024, so eight hours ahead gives 10:20:30 and four hours
// behind gives 22:20:30 on the day before. Fractions come in groups of three digits: 120000000 ns
// is written .120, not .12.
TEST_F(TimeText, Rfc3339WithTheLocalOffsetAndTheShortestFraction) {
  struct Case {
    const char* tz;
    std::int64_t secs, nanos;
    const char* text;
  } cases[] = {
      {"UTC", 0, 0, "1970-01-01T00:00:00+00:00"},
      {"UTC", 0, 5000000, "1970-01-01T00:00:00.005+00:00"},
      {"UTC", 0, 5000, "1970-01-01T00:00:00.000005+00:00"},
      {"UTC", 0, 5, "1970-01-01T00:00:00.000000005+00:00"},
      {"Asia/Shanghai", 1714530030, 0, "2024-05-01T10:20:30+08:00"},
      {"America/New_York", 1714530030, 120000000, "2024-04-30T22:20:30.120-04:00"},
      {"Asia/Kolkata", 1714530030, 0, "2024-05-01T07:50:30+05:30"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(time_text::rfc3339_local(c.secs, c.nanos), c.text) << c.tz;
  }
}

TEST_F(TimeText, LocalTextsInTheGivenFormat) {
  zone("Asia/Shanghai");
  EXPECT_EQ(time_text::local(1714530030), "2024-05-01 10:20:30");
  EXPECT_EQ(time_text::local(1714530030, "%Y%m%d_%H%M%S"), "20240501_102030");
  zone("UTC");
  EXPECT_EQ(time_text::local(0), "1970-01-01 00:00:00");
}

TEST_F(TimeText, NowTextsParseBackToTheCurrentTime) {
  zone("Asia/Shanghai");
  auto before = std::time(nullptr);
  auto now = time_text::local_now();
  auto rfc = time_text::rfc3339_local_now();
  auto after = std::time(nullptr);
  std::tm tm{};
  ASSERT_NE(strptime(now.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << now;
  // timegm reads the Shanghai wall clock as if it were UTC and so lands 28800 seconds late; taking
  // eight hours off gives the real time, which must lie between the two clock readings.
  auto local_secs = timegm(&tm) - 8 * 3600;
  EXPECT_GE(local_secs, before);
  EXPECT_LE(local_secs, after);
  ASSERT_GE(rfc.size(), 25u);
  EXPECT_EQ(rfc.substr(rfc.size() - 6), "+08:00") << rfc;
  EXPECT_EQ(rfc[10], 'T') << rfc;
}

}  // namespace
}  // namespace brinvel
