// The shared JSON-lines reader gives the lines the stdio line reader gave
// (split at "\n", one "\r" dropped, a last line without a line feed kept,
// bytes passed through as written) while handing out views into its buffer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::providers {
namespace {

using test::TempDir;
using test::write_file;

std::vector<std::string> lines_of(JsonlReader& r) {
  std::vector<std::string> out;
  std::string_view line;
  while (r.next(line)) out.emplace_back(line);
  return out;
}

std::vector<std::string> stdio_lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  auto r = LineReader::open(p);
  if (!r.ok()) return out;
  std::string line;
  while (r->next(line)) out.push_back(line);
  return out;
}

struct LineCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
};

TEST(JsonlReader, SplitsLinesAsTheStdioReaderDid) {
  const std::string longer_than_a_block(JsonlReader::kBlock * 2 + 123, 'x');
  const std::string invalid_utf8 = "{\"t\":\"\xC3\x28\xFF\"}";
  const std::vector<LineCase> cases = {
      {"empty file", "", {}},
      {"one line", "{\"a\":1}\n", {"{\"a\":1}"}},
      {"truncated last line", "{\"a\":1}\n{\"b\":", {"{\"a\":1}", "{\"b\":"}},
      {"crlf", "{\"a\":1}\r\n{\"b\":2}\r\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"only one cr is dropped", "a\r\r\n", {"a\r"}},
      {"blank lines are lines", "\n\na\n\n", {"", "", "a", ""}},
      {"lone line feed", "\n", {""}},
      {"invalid utf-8 as written", invalid_utf8 + "\n" + invalid_utf8, {invalid_utf8, invalid_utf8}},
      {"line longer than a block", "a\n" + longer_than_a_block + "\nb", {"a", longer_than_a_block, "b"}},
      {"block-long line at the end", "a\n" + longer_than_a_block, {"a", longer_than_a_block}},
  };
  TempDir tmp;
  // Twice, the second time backwards: a reader takes the block the last one
  // on its thread left, with that file's bytes still in it.
  std::vector<const LineCase*> order;
  for (const auto& c : cases) order.push_back(&c);
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) order.push_back(&*it);
  for (const auto* cp : order) {
    const auto& c = *cp;
    SCOPED_TRACE(c.name);
    auto p = tmp / "f.jsonl";
    write_file(p, c.content);
    auto r = JsonlReader::open(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.content.size());
    auto got = lines_of(*r);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(got, stdio_lines_of(p));
    EXPECT_FALSE(r->failed());
    // The end stays the end.
    std::string_view line;
    EXPECT_FALSE(r->next(line));
  }
}

// A line over the bound is skipped whole and counted, however it lies
// against the reads: the lines around it read as written, and a last line
// over the bound ends the file.
TEST(JsonlReader, ALineOverTheBoundIsSkippedWhole) {
  TempDir dir;
  struct Case {
    size_t before, over;
    bool last;
  } cases[] = {{0, 3 * JsonlReader::kBlock, false}, {10, JsonlReader::kBlock + 7, false}, {5, 2 * JsonlReader::kBlock, true}};
  for (const auto& c : cases) {
    std::string body = std::string(c.before, 'a') + "\n" + std::string(c.over, 'x');
    if (!c.last) body += "\nafter\n";
    auto p = dir.path() / "f.jsonl";
    write_file(p, body);
    auto r = JsonlReader::open(p);
    ASSERT_TRUE(r.ok());
    r->set_max_line(JsonlReader::kBlock);
    std::vector<std::string> got;
    std::string_view line;
    while (r->next(line)) got.emplace_back(line);
    EXPECT_FALSE(r->failed());
    std::vector<std::string> want{std::string(c.before, 'a')};
    if (!c.last) want.push_back("after");
    EXPECT_EQ(got, want) << c.over;
    EXPECT_EQ(r->skipped_lines(), 1u);
  }
}

// The other readers of the agents' files keep the same bound, read through
// a line over it in pieces and never hand it over: the line reader and the
// block scanner pass it over and count it, the lines around it read as
// written (their numbers too), and a rewrite, which must write every line
// back, refuses and writes nothing.
TEST(LongLines, EveryReaderPassesOverALineOverTheBoundAndARewriteRefuses) {
  TempDir dir;
  constexpr size_t kBound = 1 << 20;
  const std::string user = R"({"type":"user","message":{"role":"user","content":"before"}})";
  const std::string reply = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"after"}]}})";
  struct Case {
    size_t over;  // the long line's length, past the bound
    bool last;    // it ends the file without a line feed
    bool crlf;
  } cases[] = {{kBound + 1, false, false}, {3 * kBound + 7, false, true}, {2 * kBound, true, false}};
  for (const auto& c : cases) {
    const std::string eol = c.crlf ? "\r\n" : "\n";
    // The long line is a user's record, so every reader would take it.
    std::string longline = R"({"type":"user","message":{"role":"user","content":")";
    const std::string end = "\"}}";
    longline += std::string(c.over - longline.size() - end.size(), 'x') + end;
    ASSERT_EQ(longline.size(), c.over);
    std::string body = user + eol + longline;
    if (!c.last) body += eol + reply + eol;
    auto p = dir.path() / "t.jsonl";
    write_file(p, body);
    std::vector<std::string> want{user};
    if (!c.last) want.push_back(reply);

    auto r = LineReader::open(p);
    ASSERT_TRUE(r.ok());
    r->set_max_line(kBound);
    std::vector<std::string> got;
    std::string line;
    while (r->next(line)) got.push_back(line);
    EXPECT_FALSE(r->failed());
    EXPECT_EQ(got, want) << c.over;
    EXPECT_EQ(r->skipped_lines(), 1u) << c.over;

    BlockLineScanner scanner("");
    scanner.set_max_line(kBound);
    std::vector<std::pair<std::string, std::uint64_t>> scanned;
    scanner.scan(p, [&](std::string_view l, std::uint64_t n) {
      scanned.emplace_back(std::string(l), n);
      return false;
    });
    std::vector<std::pair<std::string, std::uint64_t>> numbered{{user, 1}};
    if (!c.last) numbered.push_back({reply, 3});
    EXPECT_EQ(scanned, numbered) << c.over;
    EXPECT_EQ(scanner.skipped_lines(), 1u) << c.over;

    auto counted = claude::count_transcript_messages(p, kBound);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->messages, c.last ? 1u : 2u) << c.over;
    EXPECT_EQ(counted->skipped_lines, 1u) << c.over;

    auto copy = dir.path() / "copy.jsonl";
    auto rewritten = write_rewritten_jsonl(p, copy, [](nlohmann::json& j) { j["sessionId"] = "new"; }, kBound);
    ASSERT_FALSE(rewritten.ok()) << c.over;
    EXPECT_EQ(rewritten.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_NE(rewritten.error().text().shown(words_for_test()).find("第 2 行"), std::string::npos) << rewritten.error().text().shown(words_for_test());
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
  // Under the bound the same file is rewritten whole.
  auto p = dir.path() / "short.jsonl";
  write_file(p, user + "\n" + reply + "\n");
  auto copy = dir.path() / "short-copy.jsonl";
  ASSERT_TRUE(write_rewritten_jsonl(p, copy, [](nlohmann::json& j) { j["sessionId"] = "new"; }, kBound).ok());
  auto lines = LineReader::open(copy);
  ASSERT_TRUE(lines.ok());
  std::string line;
  int n = 0;
  while (lines->next(line)) n += line.find("\"sessionId\":\"new\"") != std::string::npos;
  EXPECT_EQ(n, 2);
}

TEST(JsonlReader, RewindStartsOverAfterTheBufferMoved) {
  TempDir tmp;
  auto p = tmp / "f.jsonl";
  std::string content;
  std::vector<std::string> expected;
  // Enough lines that the first block is long gone by the end.
  for (int i = 0; content.size() < 3 * JsonlReader::kBlock; ++i) {
    expected.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(100, 'p') + "\"}");
    content += expected.back() + "\n";
  }
  write_file(p, content);
  auto r = JsonlReader::open(p);
  ASSERT_TRUE(r.ok());
  std::string_view first;
  ASSERT_TRUE(r->next(first));
  EXPECT_EQ(first, expected[0]);
  r->rewind();
  EXPECT_EQ(lines_of(*r), expected);
  r->rewind();
  EXPECT_EQ(lines_of(*r), expected);
}

TEST(JsonlReader, ReadsWindowsByPosition) {
  TempDir tmp;
  auto p = tmp / "f.jsonl";
  write_file(p, "0123456789");
  auto r = JsonlReader::open(p, JsonlReader::Access::Windows);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_regular());
  EXPECT_EQ(r->read_at(0, 4), "0123");
  EXPECT_EQ(r->read_at(7, 100), "789");
  EXPECT_EQ(r->read_at(10, 5), "");
  EXPECT_EQ(r->read_at(99, 5), "");
  // Windows and lines do not disturb each other.
  std::string_view line;
  ASSERT_TRUE(r->next(line));
  EXPECT_EQ(line, "0123456789");
  EXPECT_FALSE(r->failed());
}

TEST(JsonlReader, MissingFileIsAnErrorAndAFolderFailsOnRead) {
  TempDir tmp;
  auto missing = JsonlReader::open(tmp / "none.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().shown(words_for_test()).find("IO"), std::string::npos);

  std::filesystem::create_directories(tmp / "dir.jsonl");
  auto dir = JsonlReader::open(tmp / "dir.jsonl");
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir->is_regular());
  std::string_view line;
  EXPECT_FALSE(dir->next(line));
  EXPECT_TRUE(dir->failed());
}

// The vectorised search agrees with the standard one wherever the needle
// sits: across 16-byte strides, at the very end, overlapping near misses.
TEST(JsonlReader, FindsBytesAsTheStandardSearchDoes) {
  const std::vector<std::string> needles = {"\"", "ab", "\"user\"", "turn_context", "\"timestamp\":\"",
                                            std::string(20, 'a') + "b"};
  for (const auto& needle : needles) {
    for (size_t len = 0; len < 70; ++len) {
      for (size_t at = 0; at + needle.size() <= len; ++at) {
        // Near misses around the needle: its first and last bytes without the rest.
        std::string hay(len, 'a');
        for (size_t k = 0; k < len; k += 7) hay[k] = needle.back();
        hay.replace(at, needle.size(), needle);
        SCOPED_TRACE(needle + " in " + std::to_string(len) + " at " + std::to_string(at));
        EXPECT_EQ(find_bytes(hay, needle), std::string_view(hay).find(needle));
      }
      std::string miss(len, needle[0]);
      EXPECT_EQ(find_bytes(miss, needle), std::string_view(miss).find(needle));
    }
  }
  EXPECT_EQ(find_bytes("abc", ""), 0u);
  EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
  EXPECT_FALSE(has_bytes("short", "longer needle"));
}

// The end of a transcript is searched from its last line back for the record
// an agent dates it by; a window's cut first line never counts.
TEST(JsonlReader, FindsTheLastDatedRecordFromTheEnd) {
  auto text_time = [](const Json& r) { return r.contains("timestamp") && r["timestamp"].is_string(); };
  struct Case {
    const char* name;
    std::string tail;
    bool whole_file;
    std::optional<std::string> found;  // the accepted record's "timestamp"
  };
  const std::vector<Case> cases = {
      {"last timed line wins", "{\"timestamp\":\"a\"}\n{\"timestamp\":\"b\"}\n{\"x\":1}\n", true, "b"},
      {"rejected records are passed over", "{\"timestamp\":\"a\"}\n{\"timestamp\":5}\n", true, "a"},
      {"crlf and a last line without a feed", "{\"timestamp\":\"a\"}\r\n{\"timestamp\":\"b\"}\r", true, "b"},
      {"invalid utf-8 is repaired", "{\"timestamp\":\"c\",\"t\":\"\xff\"}\n", true, "c"},
      {"a cut first line is skipped", "{\"timestamp\":\"a\"}\n{\"x\":1}\n", false, std::nullopt},
      {"but counts when it starts the file", "{\"timestamp\":\"a\"}\n{\"x\":1}\n", true, "a"},
      {"nothing timed", "{\"x\":1}\nnot json \"timestamp\"\n", true, std::nullopt},
      {"empty", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = last_dated_record_in_tail(c.tail, c.whole_file, text_time);
    std::optional<std::string> got;
    if (j) got = (*j)["timestamp"].get<std::string>();
    EXPECT_EQ(got, c.found) << c.name;
  }

  // Over a file, the window grows past a long untimed last record.
  TempDir tmp;
  auto p = tmp / "t.jsonl";
  write_file(p, "{\"timestamp\":\"old\"}\n{\"timestamp\":\"last\"}\n{\"out\":\"" + std::string(100000, 'x') + "\"}\n");
  auto r = JsonlReader::open(p, JsonlReader::Access::Windows);
  ASSERT_TRUE(r.ok());
  auto last = last_dated_record(*r, text_time);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["timestamp"], "last");
  EXPECT_FALSE(last_dated_record(*r, [](const Json&) { return false; }).has_value());
}

}  // namespace
}  // namespace brinvel::providers
