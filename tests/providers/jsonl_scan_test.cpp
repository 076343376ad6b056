// The fast transcript reading of searches: the light record reader agrees
// with the full JSON reader, the prefilters never drop a hit, the block
// scanner numbers lines across block boundaries, and parallel collection
// keeps file order and limits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstring>
#include <random>
#include <thread>

#include "base/casefold.h"
#include "base/json_string.h"
#include "base/text.h"
#include "helpers.h"
#include "providers/claude_code/provider.h"
#include "providers/codex/provider.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/jsonl_scan.h"
#include "providers/search_hits.h"
#include "providers/session_commands.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;

namespace {

// A Codex line's reading as one value, to compare with the full reader's:
// none for the shapes left to the full reader.
struct CodexMessageRead {
  std::optional<std::string> text;
  std::optional<std::string> timestamp;
};
std::optional<CodexMessageRead> codex_message_of(std::string_view line) {
  CodexMessageBuffers read;
  if (!read_codex_message(line, read)) return std::nullopt;
  CodexMessageRead out;
  if (read.has_text) out.text = std::move(read.text);
  if (read.has_timestamp) out.timestamp = std::move(read.timestamp);
  return out;
}

// Lines as an agent could write them, escapes and odd shapes included.
const std::vector<std::string> kLines = {
    R"({"type":"user","message":{"role":"user","content":"plain text"},"cwd":"/w/main","gitBranch":"main"})",
    R"({"type":"user","message":{"content":"say \"hi\" to caf\u00e9 and C:\\dir\/x\n\ttab"}})",
    R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"main idea"},{"type":"text","text":"Été à Paris"},{"type":"text","text":"second block"}]}})",
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"git checkout main"}}]}})",
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"command":"ls"}}]}})",
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out \"main\" line"}]},"toolUseResult":{"stdout":"main"}})",
    R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"inner A"},{"type":"tool_result"}]},{"type":"tool_result"}]}})",
    R"({"type":"user","content":"top-level content","message":{"role":"user"}})",
    R"({"type":"assistant","message":"message as text"})",
    R"({"type":"assistant","message":{"content":null},"content":"never used"})",
    R"({"type":"human","message":{"content":[1,"x",null,{"type":7,"text":"no type"},{"type":"text","text":5},{"type":"text","text":"emoji \ud83d\ude00 ok"}]}})",
    R"(  {"type" : "user" , "message" : { "content" : [ { "type" : "text" , "text" : "spaced out" } ] } }  )",
    R"({"type":"summary","summary":"a summary about main"})",
    R"({"type":{"nested":"user"},"message":{"content":"type is no text"}})",
    R"({"message":{"content":"no type at all"}})",
    R"({"type":"assistant","message":{"content":[]}})",
    R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})",
    R"({"type":"user","message":{"content":"with \\u0041 an escaped backslash"}})",
    R"({"type":"user","message":{"content":"\u004dAIN spelled with an escape"}})",
    R"({"type":"user","type":"summary","message":{"content":"repeated key"}})",
    R"({"ty\u0070e":"user","message":{"content":"escaped key"}})",
    R"(["type","user"])",
    R"({"type":"user","message":{"content":"truncated)",
    R"({"type":"user","message":{"content":"trailing"}} junk)",
    R"(not json at all main)",
    "",
};

bool searched(const Json& j) {
  auto* t = str_member(j, "type");
  return t && (*t == "human" || *t == "user" || *t == "assistant");
}

std::optional<std::string> full_text(const Json& j, ClaudeText which) {
  return which == ClaudeText::Body ? claude::claude_message_content(j) : claude::message_content_text_of(j);
}

TEST(JsonlScan, LightReadingAgreesWithTheFullReader) {
  int read_lightly = 0;
  for (const auto& line : kLines) {
    auto full = parse_json_line(line);
    for (auto which : {ClaudeText::Body, ClaudeText::TextBlocks}) {
      auto view = scan_claude_record(line, which);
      if (!full || !full->is_object()) continue;  // what it says of other lines means nothing
      if (!view) continue;                        // handed to the full reader
      ++read_lightly;
      auto* type = str_member(*full, "type");
      EXPECT_EQ(view->type, type ? std::optional<std::string>(*type) : std::nullopt) << line;
      EXPECT_EQ(view->text, full_text(*full, which)) << line;
    }
  }
  // Every ordinary shape is read lightly; only repeated and escaped keys are not.
  EXPECT_EQ(read_lightly, 2 * 19);
  EXPECT_FALSE(scan_claude_record(kLines[19], ClaudeText::Body));
  EXPECT_FALSE(scan_claude_record(kLines[20], ClaudeText::Body));
}

TEST(JsonlScan, PrefilterNeverDismissesAHit) {
  const std::vector<std::string> needles = {"main", "plain", "say \"hi\"", "café", "c:\\dir/x", "\n\ttab", "été",
                                            "ÉTÉ à", "block\nsecond", "text second", "[使用工具: bash]", "[使用工具: tool]",
                                            "inner a\n[工具结果]", "\"main\"", "😀 ok", "\\u0041", "main spelled",
                                            "top-level", "message as", "", " ", "x"};
  int hits = 0, dismissed = 0;
  for (const auto& line : kLines) {
    auto full = parse_json_line(line);
    for (auto which : {ClaudeText::Body, ClaudeText::TextBlocks}) {
      for (const auto& raw_needle : needles) {
        auto needle = text::fold_case(raw_needle);
        bool may = claude_record_may_hold(line, which, needle);
        bool hit = false;
        if (full && full->is_object() && searched(*full))
          if (auto t = full_text(*full, which)) hit = text::fold_case(*t).find(needle) != std::string::npos;
        if (hit) {
          ++hits;
          EXPECT_TRUE(may) << line << " / " << raw_needle;
        } else if (!may) {
          ++dismissed;
        }
      }
    }
  }
  EXPECT_GT(hits, 30);
  // The filter does filter: hits in metadata, tool input and thinking are dismissed.
  EXPECT_FALSE(claude_record_may_hold(kLines[0], ClaudeText::Body, "main"));
  EXPECT_FALSE(claude_record_may_hold(kLines[2], ClaudeText::Body, "main"));
  EXPECT_FALSE(claude_record_may_hold(kLines[3], ClaudeText::Body, "main"));
  EXPECT_FALSE(claude_record_may_hold(kLines[5], ClaudeText::TextBlocks, "main"));
  EXPECT_TRUE(claude_record_may_hold(kLines[5], ClaudeText::Body, "main"));
  EXPECT_GT(dismissed, 300);
}

TEST(JsonlScan, DecodesJsonStrings) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {R"(plain)", "plain"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(caf\u00e9 \u00C9)", "café É"},
      {R"(\ud83d\ude00)", "😀"},
      {R"(\u4e2d\u6587)", "中文"},
      {R"(\ud83d)", std::nullopt},
      {R"(\ude00)", std::nullopt},
      {R"(\x)", std::nullopt},
      {R"(\u12)", std::nullopt},
      {"end\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_json_string(c.raw), c.decoded) << c.raw;
}

TEST(JsonlScan, AsciiFoldedFindMatchesFoldThenFind) {
  std::mt19937 rng(11);
  const std::string alphabet = "aAbB\"\\ {}:,zZ@`[\n";
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (auto& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 4, ' ');
    for (auto& c : needle) c = alphabet[rng() % alphabet.size()];
    needle = text::fold_ascii(needle);
    size_t from = hay.empty() ? 0 : rng() % hay.size();
    EXPECT_EQ(find_ascii_folded(hay, needle, from), text::fold_ascii(hay).find(needle, from)) << hay << " / " << needle;
  }
}

TEST(JsonlScan, BlockScannerNumbersLinesAcrossBlocksAndHonoursMarkers) {
  TempDir dir;
  auto file = dir / "t.jsonl";
  // Hits on both sides of the first 1 MiB block boundary and one line that straddles it.
  std::string body;
  std::vector<std::uint64_t> expected;
  std::uint64_t line = 0;
  while (body.size() < (1u << 20) - 40) {
    ++line;
    std::string l = "filler " + std::string(line % 97, 'f');
    if (line % 5000 == 0) {
      l += " NeedLe";
      expected.push_back(line);
    }
    body += l + "\n";
  }
  body += "straddling the boundary with a needle " + std::string(100, 'x') + "\n";
  expected.push_back(++line);
  body += "an escaped \\u0041 line\n";
  ++line;
  body += "last needle without a final line feed";
  expected.push_back(++line);
  test::write_file(file, body);

  BlockLineScanner scanner("needle");
  std::vector<std::uint64_t> seen;
  EXPECT_FALSE(scanner.scan(file, [&](std::string_view l, std::uint64_t n) {
    EXPECT_NE(text::fold_ascii(l).find("needle"), std::string::npos) << n;
    seen.push_back(n);
    return false;
  }));
  EXPECT_EQ(seen, expected);

  BlockLineScanner with_marker("needle", escape_markers_for("needle"));
  seen.clear();
  with_marker.scan(file, [&](std::string_view, std::uint64_t n) {
    seen.push_back(n);
    return seen.size() == 2;  // stops when asked
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{expected[0], expected[1]}));
  seen.clear();
  with_marker.scan(file, [&](std::string_view l, std::uint64_t n) {
    if (l.find("\\u") != std::string_view::npos) seen.push_back(n);
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::uint64_t>{line - 1});
  EXPECT_FALSE(scanner.scan(dir / "missing.jsonl", [](std::string_view, std::uint64_t) { return true; }));
}

TEST(JsonlScan, CollectsInFileOrderUpToTheLimit) {
  // File i gives i % 3 results; the order must be that of a plain loop.
  auto sequential = [](size_t files, std::uint64_t limit) {
    std::vector<int> out;
    for (size_t i = 0; i < files; ++i)
      for (size_t k = 0; k < i % 3; ++k) {
        out.push_back(static_cast<int>(i * 10 + k));
        if (out.size() >= std::max<std::uint64_t>(limit, 1)) return out;
      }
    return out;
  };
  for (std::uint64_t limit : {0ull, 1ull, 2ull, 7ull, 50ull, 100000ull}) {
    std::atomic<int> scanned{0};
    auto got = collect_in_file_order<int>(
        300, limit, [&](size_t i, std::vector<int>& out, std::uint64_t cap, const std::atomic<bool>&) {
          ++scanned;
          for (size_t k = 0; k < i % 3 && out.size() < cap; ++k) out.push_back(static_cast<int>(i * 10 + k));
        });
    EXPECT_EQ(got, sequential(300, limit)) << limit;
    EXPECT_LE(scanned.load(), 300);
  }
  EXPECT_TRUE((collect_in_file_order<int>(0, 5, [](size_t, std::vector<int>&, std::uint64_t, const std::atomic<bool>&) {
                 FAIL();
               })).empty());
}

// Handed over as they come (a streamed reply), files' hits gathered into
// batches of text are emitted in file order, and the batch that passes the
// limit is cut at it, hit by hit.
TEST(JsonlScan, EmitsBatchesInFileOrderCutAtTheLimit) {
  // File i finds i % 5 hits, "i*10+k"; batches of a few bytes split a file's hits.
  auto sequential = [](size_t files, std::uint64_t limit) {
    std::vector<std::string> out;
    for (size_t i = 0; i < files; ++i)
      for (size_t k = 0; k < i % 5 && out.size() < limit; ++k) out.push_back(std::to_string(i * 10 + k));
    return out;
  };
  for (std::uint64_t limit : {1ull, 2ull, 7ull, 50ull, 100000ull}) {
    std::string text;
    std::uint64_t hits = 0, emits = 0;
    auto got = collect_in_file_order<SearchHit>(
        300, limit,
        [&](size_t i, std::vector<SearchHit>& out, std::uint64_t cap, const std::atomic<bool>&) {
          HitBatches batches(out, 8);
          for (size_t k = 0; k < i % 5 && batches.count() < cap; ++k) {
            batches.start_hit() += std::to_string(i * 10 + k);
            batches.end_hit();
          }
        },
        [&](SearchHit& h) {
          text += (text.empty() ? "" : ",") + h.json;
          hits += h.hits();
          ++emits;
          return true;
        });
    EXPECT_TRUE(got.empty());
    const auto want = sequential(300, limit);
    std::string joined;
    for (const auto& w : want) joined += (joined.empty() ? "" : ",") + w;
    EXPECT_EQ(text, joined) << limit;
    EXPECT_EQ(hits, want.size()) << limit;
    // The hits came in batches, not one by one.
    if (limit >= 50) {
      EXPECT_LT(emits, hits) << limit;
    }
  }
  // A reader that goes away after the third batch ends the collection there.
  int emitted = 0;
  collect_in_file_order<SearchHit>(
      300, 100000,
      [](size_t i, std::vector<SearchHit>& out, std::uint64_t, const std::atomic<bool>&) {
        HitBatches batches(out);
        batches.start_hit() += std::to_string(i);
        batches.end_hit();
      },
      [&](SearchHit&) { return ++emitted < 3; });
  EXPECT_EQ(emitted, 3);
}

// A file held up does not let the other threads run through the store and
// keep every later file's many results waiting for it.
TEST(JsonlScan, ThreadsStayNearTheOldestUnfinishedFile) {
  std::atomic<bool> first_done{false};
  std::atomic<size_t> furthest{0};
  auto got = collect_in_file_order<int>(
      400, 1000000, [&](size_t i, std::vector<int>& out, std::uint64_t, const std::atomic<bool>&) {
        if (i == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          first_done = true;
        } else if (!first_done) {
          size_t seen = furthest.load();
          while (i > seen && !furthest.compare_exchange_weak(seen, i)) {
          }
        }
        for (int k = 0; k < 1000; ++k) out.push_back(static_cast<int>(i * 1000 + k));
      });
  ASSERT_EQ(got.size(), 400u * 1000);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
  EXPECT_LT(furthest.load(), 4 * static_cast<size_t>(std::max(2u, scan_threads())));
}

TEST(JsonlScan, LongestPieceAndMarkers) {
  EXPECT_EQ(longest_piece_between("ab cdef g", ' '), "cdef");
  EXPECT_EQ(longest_piece_between("   ", ' '), "");
  EXPECT_EQ(longest_piece_between("abc", ' '), "abc");
  EXPECT_EQ(escape_markers_for("plain"), std::vector<std::string>{"\\u"});
  EXPECT_EQ(escape_markers_for("a\"b/c"), (std::vector<std::string>{"\\u", "\\\"", "\\/"}));
}

// The Claude Code provider's search over lines whose text differs from their bytes.
struct Home {
  TempDir dir;
  ScopedEnv env;
  Home() { env.set("CLAUDE_CONFIG_DIR", dir.path().string()); }
  void add(const std::string& folder, const std::string& sid, const std::string& content) {
    test::write_file(dir / ("projects/" + folder + "/" + sid + ".jsonl"), content);
  }
};

TEST(JsonlScan, RareCharIsAWholeNonBlankCharacterOfTheNeedle) {
  struct Case {
    std::string needle, want;
  } cases[] = {
      {"hello", "h"},             // the rarest letter
      {"the quiz", "q"},
      {"a 会话 b", "会"},        // any non-ASCII character first
      {"12:34", "1"},             // digits and punctuation only when nothing better
      {" \t\n ", ""},             // white space may be a joiner, never chosen
      {"", ""},
      {std::string("\xE4\xBC") + "e", "e"},  // a cut multibyte character is passed over
  };
  for (const auto& c : cases) EXPECT_EQ(rare_char_of(c.needle), c.want) << c.needle;
}

TEST(JsonlScan, ProviderSearchSeesTextAsDecoded) {
  Home h;
  h.add("-w", "s",
        std::string(R"({"type":"user","timestamp":"2026-03-04T05:06:07Z","message":{"content":"say \"hi\" at the caf\u00e9"}})") + "\n" +
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"first half"},{"type":"text","text":"second half"}]}})" + "\n" +
            R"({"type":"assistant","gitBranch":"main","cwd":"/main","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"git main"}}]}})" + "\n" +
            R"({"type":"user","message":{"content":"ÄRGER über \ud83d\ude00 emoji"}})" + "\n" +
            R"({"type":"user","message":{"content":"broken)" + "\n" + "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff utf\"}}\n" +
            R"({"type":"summary","summary":"main summary"})" + "\n");
  ClaudeCodeProvider p;
  struct Case {
    std::string query;
    std::vector<std::string> snippets;
  };
  const std::vector<Case> cases = {
      {"SAY \"HI\"", {"say \"hi\" at the café"}},
      {"café", {"say \"hi\" at the café"}},
      {"half second", {"first half second half"}},
      {"main", {}},
      {"git", {}},
      {"ärger ÜBER 😀", {"ÄRGER über 😀 emoji"}},
      {"broken", {}},
      {"bad", {}},
      {"half", {"first half second half"}},
  };
  for (const auto& c : cases) {
    auto hits = p.search_sessions(c.query, 10);
    ASSERT_TRUE(hits.ok()) << c.query;
    std::vector<std::string> got;
    for (const auto& r : *hits) got.push_back(r.matched_text);
    EXPECT_EQ(got, c.snippets) << c.query;
  }
  // The hit's time is the record's, in the listing's local-time form.
  const auto when = local_time_of_record("2026-03-04T05:06:07Z");
  ASSERT_TRUE(when.has_value());
  EXPECT_EQ(p.search_sessions("café", 10)->at(0).timestamp, when);
}

}  // namespace

namespace {

// Strings whose quotes and backslashes fall on every position of a 16-byte chunk.
TEST(JsonlScan, StringEndsAreFoundWhereverEscapesFall) {
  std::mt19937 rng(5);
  const std::string alphabet = "ab\\\"";
  for (int round = 0; round < 4000; ++round) {
    // A valid string inside: escapes are whole; long ones span several
    // 16- and 64-byte chunks.
    std::string inside;
    const size_t size = round % 2 ? rng() % 60 : rng() % 400;
    while (inside.size() < size) {
      switch (rng() % 4) {
        case 0: inside += "\\\""; break;
        case 1: inside += "\\\\"; break;
        case 2: inside += "\\u00e9"; break;
        default: inside += static_cast<char>('a' + rng() % 3);
      }
    }
    std::string line = std::string(rng() % 17, ' ') + R"({"type":"user","message":{"content":")" + inside +
                       R"("},"tail":")" + std::string(rng() % 20, 'x') + R"("})";
    auto full = parse_json_line(line);
    ASSERT_TRUE(full) << line;
    auto view = scan_claude_record(line, ClaudeText::Body);
    ASSERT_TRUE(view) << line;
    EXPECT_EQ(view->text, claude::claude_message_content(*full)) << line;
  }
}

// A random JSON value whose strings hold brackets, quotes and escapes, some
// long enough to cross several 64-byte chunks, nested a few levels.
std::string random_json_value(std::mt19937& rng, int depth) {
  const unsigned pick = depth >= 4 ? rng() % 3 : rng() % 6;
  if (pick == 0) return std::to_string(rng() % 1000);
  if (pick <= 2) {
    std::string out = "\"";
    const size_t size = rng() % 4 == 0 ? 60 + rng() % 200 : rng() % 12;
    while (out.size() < size) {
      switch (rng() % 8) {
        case 0: out += "\\\""; break;
        case 1: out += "\\\\"; break;
        case 2: out += "{["; break;
        case 3: out += "]}"; break;
        case 4: out += "\\u00e9"; break;
        default: out += static_cast<char>('a' + rng() % 3);
      }
    }
    return out + "\"";
  }
  const bool object = pick % 2;
  std::string out(1, object ? '{' : '[');
  for (unsigned k = 0, n = rng() % 5; k < n; ++k) {
    if (k) out += rng() % 2 ? "," : " , ";
    if (object) out += "\"k" + std::to_string(k) + "\":";
    out += random_json_value(rng, depth + 1);
  }
  return out + (object ? '}' : ']');
}

// Values the light readers pass over, whatever brackets, quotes and escapes
// their strings hold and wherever 64-byte chunks fall, are passed over
// whole: the texts read after them are the full reader's.
TEST(JsonlScan, NestedValuesArePassedOverWhole) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const std::string a = random_json_value(rng, 0), b = random_json_value(rng, 0);
    const std::string claude = std::string(rng() % 9, ' ') + R"({"type":"assistant","meta":)" + a +
                               R"(,"message":{"x":)" + b +
                               R"(,"content":[{"type":"tool_use","name":"Bash","input":)" + a +
                               R"(},{"type":"text","text":"after"}]},"tail":)" + b + "}";
    auto full = parse_json_line(claude);
    ASSERT_TRUE(full) << claude;
    auto view = scan_claude_record(claude, ClaudeText::Body);
    ASSERT_TRUE(view) << claude;
    EXPECT_EQ(view->text, claude::claude_message_content(*full)) << claude;
    EXPECT_EQ(view->type, std::optional<std::string>("assistant")) << claude;
    const std::string codex = R"({"timestamp":"T","extra":)" + a +
                              R"(,"type":"response_item","payload":{"type":"message","role":"user","x":)" + b +
                              R"(,"content":[)" + a + R"(,{"type":"input_text","text":"said"}]}})";
    ASSERT_TRUE(parse_json_line(codex)) << codex;
    auto message = codex_message_of(codex);
    ASSERT_TRUE(message) << codex;
    EXPECT_EQ(message->text, std::optional<std::string>("said")) << codex;
  }
}

}  // namespace

namespace {

// Hits that lie only in metadata values are settled from the bytes around
// them; hits in text, and look-alikes of metadata inside text, are not.
TEST(JsonlScan, JudgesLinesLikeTheFullReader) {
  const std::vector<std::string> lines = {
      R"({"type":"user","gitBranch":"main","cwd":"/main","timestamp":"T1","message":{"content":"nothing here"}})",
      R"({"type":"user","gitBranch" : "main","message":{"content":"the main point"},"timestamp":"T2"})",
      R"({"type":"user","message":{"content":"quoted \"gitBranch\":\"main\" inside"}})",
      R"({"type":"user","message":{"content":"a\\","gitBranch":"main"}})",
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"main"},{"type":"text","text":"Main road"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"main","input":{"file_path":"/main"}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ran main"}]},"toolUseResult":{"stdout":"main"}})",
      R"({"type":"assistant","message":"main as a message"})",
      R"({"type":"user","domain":"x","message":{"content":"no hit"}})",
      R"({"type":"user","message":{"content":"\u006dain spelled with an escape"},"gitBranch":"main"})",
      R"({"type":"user","mainKey":"v","message":{"content":"plain"}})",
      R"({"type":"user","gitBranch":"main","message":{"content":"color \u001b[31m x \u0041IN"}})",
      R"({"type":"summary","summary":"main"})",
      // An escaped backslash before "u006d" is no escape; a third backslash makes one.
      R"({"type":"user","message":{"content":"x \\u006dain"},"gitBranch":"main"})",
      R"({"type":"user","message":{"content":"x \\\u006dain"},"gitBranch":"main"})",
      R"({"type":"user","message":{"content":"x \\\\u006dain"},"gitBranch":"main"})",
  };
  int yes = 0, no = 0;
  for (const auto& line : lines) {
    auto full = parse_json_line(line);
    ASSERT_TRUE(full) << line;
    for (auto which : {ClaudeText::Body, ClaudeText::TextBlocks}) {
      for (std::string needle : {"main", "ain", "gitbranch", "no hit", "x"}) {
        std::optional<std::string> text;
        if (searched(*full)) text = full_text(*full, which);
        auto folded = text ? text::fold_case(*text) : std::string();
        bool hit = text && folded.find(needle) != std::string::npos;
        ClaudeRecordView view;
        auto verdict = judge_claude_line(line, which, needle, view);
        ASSERT_NE(verdict, LineVerdict::Unsure) << line;
        // Told what a scanner for the same needle saw of the line, the
        // verdict is the same; lines it does not hand over are no hits.
        TempDir dir;
        test::write_file(dir / "one.jsonl", line + "\n");
        BlockLineScanner scanner(needle, escape_markers_for(needle), true);
        bool handed = false;
        scanner.scan_candidates(dir / "one.jsonl", [&](const CandidateLine& c) {
          handed = true;
          EXPECT_EQ(c.first_hit, find_ascii_folded(line, needle)) << line;
          ClaudeRecordView hinted;
          EXPECT_EQ(judge_claude_line(c.text, which, needle, hinted, {c.first_hit, c.no_needle_escape}), verdict)
              << line << " / " << needle;
          return false;
        });
        if (!handed) {
          EXPECT_EQ(verdict, LineVerdict::No) << line << " / " << needle;
        }
        EXPECT_EQ(verdict == LineVerdict::Yes, hit) << line << " / " << needle;
        if (verdict == LineVerdict::Yes) {
          ++yes;
          EXPECT_EQ(view.text, text) << line;
          EXPECT_EQ(view.match_at, folded.find(needle)) << line;
          auto* ts = str_member(*full, "timestamp");
          EXPECT_EQ(view.timestamp, ts ? std::optional<std::string>(*ts) : std::nullopt) << line;
        } else {
          ++no;
        }
      }
    }
  }
  EXPECT_GT(yes, 15);
  EXPECT_GT(no, 50);
}

// A caller that needs the text only up to some bytes past the match gets a
// prefix of the whole text that reaches at least that far, with the same
// verdict, match and time: wherever the match falls (first block, across
// the joining line feed or blank, after a long block, in escaped text, near
// the end) and whatever follows (long or escaped text, tool markers).
TEST(JsonlScan, TextCutPastTheMatchIsAPrefixOfTheWholeText) {
  const std::string longer(500, 'w');
  const std::vector<std::string> lines = {
      R"({"type":"user","timestamp":"T","message":{"content":"the word then )" + longer + R"("}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"ends with wo"},{"type":"text","text":"rd )" + longer + R"("}]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":")" + longer + R"("},{"type":"text","text":"a word "quoted"
)" + longer + R"("}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"word"},{"type":"tool_use","name":"Bash"},{"type":"text","text":")" + longer + R"("}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"line
word	été )" + longer + R"( A"}]}})",
      R"({"type":"user","message":{"content":"short word"}})",
      R"({"type":"user","message":{"content":")" + longer + R"( word at the end"}})",
      R"({"type":"user","message":{"content":"no hit at all )" + longer + R"("}})",
  };
  int cut = 0;
  for (const auto& line : lines) {
    for (auto which : {ClaudeText::Body, ClaudeText::TextBlocks}) {
      for (std::string needle : {"word", "o w", "d\n"}) {
        ClaudeRecordView whole, part;
        part.keep_after_match = 64;
        auto verdict = judge_claude_line(line, which, needle, whole);
        ASSERT_EQ(judge_claude_line(line, which, needle, part), verdict) << line << " / " << needle;
        if (verdict != LineVerdict::Yes) continue;
        EXPECT_EQ(part.match_at, whole.match_at) << line;
        EXPECT_EQ(part.timestamp, whole.timestamp) << line;
        const size_t reach = std::min(whole.text->size(), whole.match_at + needle.size() + 64);
        EXPECT_GE(part.text->size(), reach) << line;
        EXPECT_EQ(whole.text->substr(0, part.text->size()), *part.text) << line;
        cut += part.text->size() < whole.text->size();
      }
    }
  }
  EXPECT_GE(cut, 6);
}

// A needle found only in keys and in values that never carry text is
// dismissed from the bytes alone, however often it occurs; where text could
// hold it (an unnamed tool call reads "tool" in the body, an escape may
// spell it, an array's item looks like a key) the record is read.
TEST(JsonlScan, DismissesNeedlesInKeysButNotWhereTextMayHoldThem) {
  const std::string many = "xTOtoxto" + std::string(300, 'b') + "tOtO";
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ran ls"}]},"toolUseResult":{"stdout":"x"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"go to bed"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"command":"ls"}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool\u005fuse","input":{}}]}})",
      R"({"type":"user","tags":["tomato"],"message":{"content":"potato"}})",
      R"({"type":"user","tags":["tomato"],"message":{"content":"none"}})",
      R"({"type":"user","data":")" + many + R"(","message":{"content":"none"}})",
      R"({"type":"user","data":")" + many + R"(","message":{"content":"none )" + many + R"("}})",
      R"({"type":"user","x":"say \"to\":","message":{"content":"none"}})",
      R"({"type":"user","message":{"content":"say \"to\": now"}})",
      R"({"type":"user","message":{"content":"\u0074o spelled"},"toolUseResult":"x"})",
      R"({"type":"user", "toolUseResult" :{"a":1},"message":{"content":"none"}})",
  };
  for (const auto& line : lines) {
    auto full = parse_json_line(line);
    ASSERT_TRUE(full && full->is_object()) << line;
    for (auto which : {ClaudeText::Body, ClaudeText::TextBlocks}) {
      for (std::string needle : {"to", "tool", "o", "bed"}) {
        std::optional<std::string> text;
        if (searched(*full)) text = full_text(*full, which);
        bool hit = text && text::fold_case(*text).find(needle) != std::string::npos;
        ClaudeRecordView view;
        auto verdict = judge_claude_line(line, which, needle, view, {find_ascii_folded(line, needle), false});
        EXPECT_EQ(verdict == LineVerdict::Yes, hit) << line << " / " << needle;
        EXPECT_NE(verdict, LineVerdict::Unsure) << line;
      }
    }
  }
  // Settled without reading the record: a key the light reader does not
  // follow (escaped) still gets a verdict when the needle is only in keys.
  const std::string escaped_key = R"({"ty\u0070e":"user","toolUseResult":"x","message":{"content":"plain"}})";
  ClaudeRecordView view;
  EXPECT_EQ(judge_claude_line(escaped_key, ClaudeText::Body, "to", view), LineVerdict::No);
  EXPECT_EQ(judge_claude_line(escaped_key, ClaudeText::Body, "plain", view), LineVerdict::Unsure);
}

// A scanner that dismisses occurrences in keys and metadata values hands
// over every line whose reading could be a hit, with the same first
// occurrence, and holds back the lines whose occurrences are all in
// metadata with no escape that could spell the needle: alone in a file
// (the first occurrence of a block) and among others (escapes looked for
// as the pass goes), in either row's reading.
TEST(JsonlScan, DismissedOccurrencesHoldBackOnlyLinesThatCannotBeHits) {
  const std::string image(20000, 'Q');
  struct Line {
    std::string text;
    bool handed;  // handed over by a "main" scanner that dismisses
    // Handed over by the provider's scanner all the same: its "\u" marker
    // counts as written, also after an escaped backslash.
    bool marker = false;
  };
  const std::vector<Line> lines = {
      {R"({"type":"user","gitBranch":"main","cwd":"/w/main","message":{"content":"nothing here"}})", false},
      {R"({"type":"user","gitBranch" : "MAIN","mainKey":1,"message":{"content":"the main point"}})", true},
      {R"({"type":"assistant","gitBranch":"main","message":{"content":[{"type":"thinking","thinking":"main"},{"type":"text","text":"Main road"}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"x","input":{"command":"git checkout main"}}]},"gitBranch":"main"})", false},
      // A hit written with an escape, before and after the metadata.
      {R"({"type":"user","message":{"content":"\u006dain spelled"},"gitBranch":"main"})", true},
      {R"({"type":"user","gitBranch":"main","message":{"content":"spelled m\u0061in"}})", true},
      {R"({"type":"user","gitBranch":"main","message":{"content":"across ma\u0069n"},"cwd":"/main"})", true},
      // Escapes that spell nothing of the needle, or are no escapes.
      {R"({"type":"user","gitBranch":"main","message":{"content":"caf\u00e9 \u0042 x"}})", false},
      {R"({"type":"user","gitBranch":"main","message":{"content":"x \\u006d"}})", false, true},
      {R"({"type":"user","gitBranch":"main","message":{"content":"caf\u00e9 \u0041 x"}})", true},
      {R"({"type":"user","message":{"content":"C:\\users\\main"},"gitBranch":"main"})", true},
      {R"({"type":"user","data":")" + image + R"(main)" + image + R"(","gitBranch":"main","message":{"content":"no"}})", true},
      {R"({"type":"user","gitBranch":"main","message":{"content":"a \"main\" quoted"}})", true},
      {R"({"type":"user","message":{"content":"x \"gitBranch\":\"main\" y"}})", true},
      {R"({"type":"summary","summary":"main"})", false},
      {R"({"type":"user","tags":["main"],"message":{"content":"none"}})", true},
      // Lines that are no JSON settle nothing of the next one.
      {R"({"type":"user","gitBranch":"ma)", false},
      {R"(in main"})", true},
      {R"({"type":"user","x":"unterminated main)", true},
      {R"({"type":"user","message":{"content":"main after a broken line"}})", true},
      {R"({"type":"user","gitBranch":"main","message":{"content":"plain"}})", false},
  };
  TempDir dir;
  struct Reading {
    ClaudeText which;
    bool provider;
  };
  for (const Reading r : {Reading{ClaudeText::Body, false}, Reading{ClaudeText::TextBlocks, true}}) {
    const std::string needle = "main";
    const auto markers = r.provider ? escape_markers_for(needle) : std::vector<std::string>{};
    auto handed = [&](const std::string& body, OccurrenceDismissal dismissal) {
      test::write_file(dir / "t.jsonl", body);
      BlockLineScanner scanner(needle, markers, r.provider, dismissal);
      std::vector<std::pair<std::uint64_t, size_t>> seen;
      scanner.scan_candidates(dir / "t.jsonl", [&](const CandidateLine& c) {
        seen.emplace_back(c.number(), c.first_hit);
        return false;
      });
      return seen;
    };
    const OccurrenceDismissal dismissal = claude_metadata_dismissal(needle, r.which);
    ASSERT_NE(dismissal, nullptr);
    std::string body;
    for (const auto& l : lines) body += l.text + "\n";
    const auto all = handed(body, nullptr), kept = handed(body, dismissal);
    std::vector<std::pair<std::uint64_t, size_t>> expected;
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string& line = lines[k].text;
      const size_t first = find_ascii_folded(line, needle);
      const bool expect_handed = lines[k].handed || (r.provider && lines[k].marker);
      if (expect_handed) expected.emplace_back(k + 1, first);
      // What is held back is what the line's reading dismisses.
      ClaudeRecordView view;
      const bool held = std::find_if(kept.begin(), kept.end(), [&](auto& s) { return s.first == k + 1; }) == kept.end();
      if (held) {
        EXPECT_EQ(judge_claude_line(line, r.which, needle, view), LineVerdict::No) << line;
      }
      // Alone in its file, the line is handed over just the same.
      const auto alone = handed(line + "\n", dismissal);
      EXPECT_EQ(alone.empty(), !expect_handed) << line;
    }
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(all.size(), lines.size() - 1);  // every line but the one cut before its needle
  }
  // Needles a text could hold in a form the bytes do not show get no dismissal.
  for (const char* needle : {"tool", "to", "a b", "x:y", "a/b", "été"})
    EXPECT_EQ(claude_metadata_dismissal(needle, ClaudeText::Body), nullptr) << needle;
  EXPECT_NE(claude_metadata_dismissal("to", ClaudeText::TextBlocks), nullptr);
}

// The same over many records put together at random from the pieces that
// make it hard (keys that carry text and keys that do not, escapes that
// spell the needle or only look so, quotes, long values past what a
// dismissal looks at, lines cut short), several blocks long: a line held
// back is never a hit, and a line handed over tells its first occurrence.
TEST(JsonlScan, DismissalNeverHoldsBackAHitInRandomRecords) {
  std::mt19937 rng(36);
  const std::vector<std::string> keys = {"gitBranch", "cwd", "text", "content", "thinking", "name", "message", "main", "x"};
  const std::vector<std::string> bits = {"main", "MAIN", "ma", "in", "m\\u0061in", "\\u006d", "\\\\u006d", "\\\\",
                                         "\\\"", "\\u00e9", "\\u0042", " ", "x", "\":\"", "Main road"};
  auto value = [&] {
    std::string v;
    const size_t parts = rng() % 9;
    for (size_t k = 0; k < parts; ++k) v += bits[rng() % bits.size()];
    if (rng() % 300 == 0) v += std::string(rng() % 2 ? 9000 : 70000, 'q') + "main";
    return "\"" + v + "\"";
  };
  std::string body;
  std::vector<std::string> lines;
  while (body.size() < 2 * 1024 * 1024) {
    std::string line = rng() % 2 ? R"({"type":"user",)" : R"({"type":"assistant",)";
    const size_t members = 1 + rng() % 5;
    for (size_t k = 0; k < members; ++k) {
      const std::string& key = keys[rng() % keys.size()];
      if (key == "message") {
        line += R"("message":{"content":)";
        line += rng() % 2 ? value() : R"([{"type":"text","text":)" + value() + "}]";
        line += "}";
      } else {
        line += "\"" + key + "\":" + (rng() % 5 ? value() : "[" + value() + "]");
      }
      line += k + 1 < members ? "," : "";
    }
    line += "}";
    if (rng() % 25 == 0) line.resize(rng() % line.size());  // cut short: no JSON
    lines.push_back(line);
    body += line + "\n";
  }
  TempDir dir;
  test::write_file(dir / "r.jsonl", body);
  for (const auto which : {ClaudeText::Body, ClaudeText::TextBlocks}) {
    const bool provider = which == ClaudeText::TextBlocks;
    const auto markers = provider ? escape_markers_for("main") : std::vector<std::string>{};
    auto handed = [&](OccurrenceDismissal dismissal) {
      BlockLineScanner scanner("main", markers, provider, dismissal);
      std::map<std::uint64_t, size_t> seen;
      scanner.scan_candidates(dir / "r.jsonl", [&](const CandidateLine& c) {
        seen[c.number()] = c.first_hit;
        return false;
      });
      return seen;
    };
    const auto all = handed(nullptr), kept = handed(claude_metadata_dismissal("main", which));
    size_t held = 0, hits = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      const auto in_all = all.find(k + 1), in_kept = kept.find(k + 1);
      if (in_kept != kept.end()) {
        ASSERT_NE(in_all, all.end()) << lines[k];
        EXPECT_EQ(in_kept->second, in_all->second) << lines[k];
        continue;
      }
      if (in_all == all.end()) continue;
      ++held;
      ClaudeRecordView view;
      EXPECT_EQ(judge_claude_line(lines[k], which, "main", view), LineVerdict::No) << lines[k];
      if (auto full = parse_json_line(lines[k]); full && full->is_object() && searched(*full)) {
        auto text = full_text(*full, which);
        EXPECT_FALSE(text && text::fold_case(*text).find("main") != std::string::npos) << lines[k];
      }
    }
    for (const auto& [number, first] : kept) {
      (void)first;
      ClaudeRecordView view;
      hits += judge_claude_line(lines[number - 1], which, "main", view) == LineVerdict::Yes;
    }
    // The pieces leave room for both: many lines held back, many hits.
    EXPECT_GT(held, 200u) << lines.size();
    EXPECT_GT(hits, 200u);
  }
}

// Blocks without a candidate are not counted as they go by; the first
// candidate after them still gets its true line number, in every layout.
TEST(JsonlScan, LineNumbersAfterBlocksWithoutCandidates) {
  TempDir dir;
  struct Layout {
    std::vector<size_t> quiet_mib;  // filler before each hit, in steps of a block or more
  };
  const std::vector<Layout> layouts = {{{3}}, {{0, 2}}, {{2, 0, 1}}, {{1, 1, 1}}};
  BlockLineScanner scanner("needle");  // one scanner for every file, as the pool lends it
  for (const auto& layout : layouts) {
    std::string body;
    std::vector<std::uint64_t> expected;
    std::uint64_t line = 0;
    for (size_t mib : layout.quiet_mib) {
      // About 1.3 MB of quiet lines per step: more than a read block.
      for (size_t k = 0; k < mib * 100000; ++k) body += "quiet " + std::to_string(++line) + "\n";
      body += "a NEEDLE here\n";
      expected.push_back(++line);
    }
    auto file = dir / "layout.jsonl";
    test::write_file(file, body);
    std::vector<std::uint64_t> seen;
    scanner.scan(file, [&](std::string_view, std::uint64_t n) {
      seen.push_back(n);
      return false;
    });
    EXPECT_EQ(seen, expected);
  }
}

// The scanner looks for the needle and its escape markers in one pass over
// each block; what it hands over must be what a line-by-line reading
// gives: the lines that hold the needle (folded) or a marker that counts,
// the needle's first place in the line, and whether the line holds a "\u"
// that may spell a character of the needle before that place. Texts full of backslashes,
// "\u" escapes and near-misses of the needle, over several blocks, with
// lines longer than a block among them.
TEST(JsonlScan, OnePassFindsWhatALineByLineReadingFinds) {
  TempDir dir;
  auto file = dir / "mixed.jsonl";
  std::mt19937 rng(17);
  const std::vector<std::string> pieces = {"ab",  "Ab", "aB", "b",  "\\", "\\u",   "\\u0061", "\\u0042", "\\u00e9",
                                           "u00", "\\\"", "\\/", "\\n", "\\\\",  "\\u12", "x",       " ",       "\"",
                                           "zq",  "a",  "\\\\u0062"};
  std::string body;
  while (body.size() < 700 * 1024) {
    // Now and then a line longer than a read block.
    const size_t parts = rng() % 200 == 0 ? 60000 : rng() % 60;
    for (size_t k = 0; k < parts; ++k) body += pieces[rng() % pieces.size()];
    body += rng() % 7 ? "\n" : "\r\n";
  }
  body += "ab without a final line feed \\u0061";
  test::write_file(file, body);

  struct Case {
    std::string needle;
    bool decoded;
    bool markers = true;  // without, only the needle's lines
  };
  const std::vector<Case> cases = {{"ab", true},  {"ab", false},      {"a\"b", true},     {"b\\", true},
                                   {"zq", true},  {"a/b", true},      {"aba", true},      {"ab", false, false},
                                   {"b", false, false}};
  for (const auto& c : cases) {
    const auto markers = c.markers ? escape_markers_for(c.needle) : std::vector<std::string>{};
    // The reference: each line read on its own.
    struct Seen {
      std::uint64_t number;
      size_t first_hit;
      bool no_needle_escape;
      bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> expected;
    std::uint64_t number = 0;
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      std::string_view line(body.data() + at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      const size_t first = text::fold_ascii(std::string(line)).find(c.needle);
      bool marker = false, counted_u = false;
      for (const auto& m : markers)
        for (size_t p = line.find(m); p != std::string_view::npos; p = line.find(m, p + 1)) {
          bool counts = true;
          if (m == "\\u" && c.decoded) {
            unsigned cp = 0;
            const bool hex = p + 6 <= line.size() && std::all_of(line.begin() + static_cast<std::ptrdiff_t>(p + 2),
                                                                  line.begin() + static_cast<std::ptrdiff_t>(p + 6),
                                                                  [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); });
            if (hex) cp = static_cast<unsigned>(std::stoul(std::string(line.substr(p + 2, 4)), nullptr, 16));
            counts = !hex || (cp < 0x80 && c.needle.find(text::fold_ascii(std::string(1, static_cast<char>(cp)))) != std::string::npos);
          }
          marker = marker || counts;
          // Only the escapes before the needle's first place are told.
          if (m == "\\u" && (first == std::string::npos || p < first)) counted_u = counted_u || counts;
        }
      if (first != std::string::npos || marker) expected.push_back({number, first, c.decoded && !counted_u});
      at = end + 1;
    }
    ASSERT_GT(expected.size(), 10u) << c.needle;
    BlockLineScanner scanner(c.needle, markers, c.decoded);
    std::vector<Seen> seen;
    scanner.scan_candidates(file, [&](const CandidateLine& l) {
      seen.push_back({l.number(), l.first_hit, l.no_needle_escape});
      return false;
    });
    ASSERT_EQ(seen.size(), expected.size()) << c.needle;
    for (size_t k = 0; k < seen.size(); ++k)
      ASSERT_TRUE(seen[k] == expected[k]) << c.needle << " line " << expected[k].number << ": hit " << seen[k].first_hit
                                          << " / " << expected[k].first_hit << ", no escape " << seen[k].no_needle_escape;
  }
}

// What the full reader finds of a Codex line (a valid JSON object): the
// searched text of a user or assistant message or of a prompt event, and
// the record's time when there is a text.
CodexMessageRead full_codex_message(const Json& full) {
  CodexMessageRead want;
  auto* type = str_member(full, "type");
  auto p = full.find("payload");
  if (type && p != full.end() && p->is_object()) {
    auto* pt = str_member(*p, "type");
    auto* role = str_member(*p, "role");
    if (*type == "response_item" && pt && *pt == "message" && !(role && *role == "developer"))
      want.text = codex_message_text(*p);
    else if (*type == "event_msg" && pt && *pt == "user_message")
      if (auto* m = str_member(*p, "message")) want.text = *m;
  }
  if (want.text)
    if (auto* t = str_member(full, "timestamp")) want.timestamp = *t;
  return want;
}

// What the Codex search reads of a line without a tree is what the full
// reader finds, and shapes the light reading does not follow are left to it.
TEST(JsonlScan, CodexMessagesReadLikeTheFullReader) {
  const std::vector<std::string> lines = {
      R"({"timestamp":"T1","ordinal":3,"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the parser"}]}})",
      R"({"type":"response_item","payload":{"content":[{"type":"output_text","text":"a\nb"},{"type":"image","text":"no"},"x",{"text":"t","type":"text"}],"role":"assistant","type":"message"},"timestamp":"T2"})",
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":7,"content":[{"type":"input_text","text":"odd role"}]}})",
      R"({"type":"response_item","payload":{"type":"message","content":[{"type":"input_text","text":7}]}})",
      R"({"type":"response_item","payload":{"type":"message","content":"not a list"}})",
      R"({"type":"response_item","payload":{"type":"message","content":[]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","content":[{"type":"input_text","text":"hidden"}]}})",
      R"({"type":"event_msg","payload":{"message":"caf\u00e9 \"quoted\"","type":"user_message"},"timestamp":"T3"})",
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"again"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":null}})",
      R"({"type":"event_msg","payload":"user_message"})",
      R"({"type":"session_meta","payload":{"type":"message","message":"x"}})",
      R"({ "type" : "event_msg" , "payload" : { "type" : "user_message" , "message" : "spaced" } } )",
  };
  int texts = 0;
  for (const auto& line : lines) {
    auto full = parse_json_line(line);
    ASSERT_TRUE(full && full->is_object()) << line;
    const auto [text, ts] = full_codex_message(*full);
    auto view = codex_message_of(line);
    ASSERT_TRUE(view) << line;
    EXPECT_EQ(view->text, text) << line;
    if (text) {
      ++texts;
      EXPECT_EQ(view->timestamp, ts) << line;
    }
  }
  EXPECT_EQ(texts, 5);
  // Repeated or escaped keys, and lines that are no object: the full reader decides.
  for (std::string line :
       {R"({"type":"a","type":"event_msg","payload":{"type":"user_message","message":"m"}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"a","message":"b"}})",
        R"({"type":"response_item","payload":{"type":"message","content":[{"type":"text","text":"a","text":"b"}]}})",
        R"({"typ\u0065":"event_msg","payload":{}})", R"(["type","event_msg"])",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"m"}} trailing)"})
    EXPECT_FALSE(codex_message_of(line)) << line;
}

// The look that passes over a Codex line before its structure is indexed
// never passes one the full reader finds a message's text in, however the
// line spells the words (escapes included), and passes the records that
// make up most of a rollout.
TEST(JsonlScan, CodexLinesWithoutMessageWordsGiveNoText) {
  struct Case {
    std::string line;
    bool may_hold;
  };
  const std::vector<Case> cases = {
      {R"({"timestamp":"T","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"to do"}]}})", true},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"to do"}})", true},
      // The payload's type, its key or the record's key spelled with escapes.
      {R"({"type":"response_item","payload":{"type":"mess\u0061ge","content":[{"type":"input_text","text":"to do"}]}})", true},
      {R"({"type":"event_msg","payload":{"type":"user\u005fmessage","message":"to do"}})", true},
      {R"({"type":"event_msg","payload":{"t\u0079pe":"user_message","message":"to do"}})", true},
      {R"({"type":"response_item","payload":{"type":"MESSAGE","content":[{"type":"input_text","text":"to do"}]}})", false},
      // What most of a rollout is: no message can come of these.
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":10}}}})", false},
      {R"({"type":"turn_context","payload":{"cwd":"/w","approval_policy":"on-request","model":"m"}})", false},
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"to think"}]}})", false},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"{\"message\": 1} to"}})", false},
      {R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"echo\",\"message\"]}"}})", false},
      // The words as keys or items, never as a member's value: no type reads so.
      {R"({"type":"event_msg","payload":{"type":"agent_message","message":"to you"}})", false},
      {R"({"type":"event_msg","payload":{"type":"agent_message", "user_message" : "to you","tags":["message"]}})", false},
      {R"( {"type":"response_item","payload":{"type" :
 "message","content":[{"type":"input_text","text":"spaced to"}]}})", true},
  };
  int texts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto full = parse_json_line(c.line);
    ASSERT_TRUE(full && full->is_object());
    const bool gives_text = full_codex_message(*full).text.has_value();
    texts += gives_text;
    EXPECT_EQ(codex_line_may_hold_message(c.line), c.may_hold);
    if (gives_text) {
      EXPECT_TRUE(codex_line_may_hold_message(c.line));
    }
  }
  EXPECT_EQ(texts, 6);
}

// The Codex readers find a line's structure 64 bytes at a time: whatever
// falls on a chunk's edge (a quote, a run of backslashes, a bracket inside
// a string, the line's last bytes), each line reads as the full reader
// reads it, and a line cut short anywhere is left to the full reader.
TEST(JsonlScan, CodexLinesReadAlikeWhereverTheirChunksFall) {
  const std::vector<std::string> tails = {
      // A message of two texts (escaped quote, backslash run, brackets in text) between other items.
      R"("type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a \\\"q\" {x:[1]} \\"},{"type":"image","url":"u"},{"text":"é ü \u00e9 \ud83d\ude00\n","type":"input_text"}]}})",
      // A prompt event, its text ending in an escaped backslash.
      R"("type":"event_msg","payload":{"type":"user_message","message":"path C:\\dir\\","images":[]}})",
      // Records that give no text: nested values, strings full of structure.
      R"("type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"{\"output\": \"[1,{\\\"a\\\": 2}]\"}"}})",
      R"("type":"turn_context","payload":{"cwd":"/w","sandbox_policy":{"mode":"x","roots":["/a","/b"]},"n":[1,2.5,-3,true,null]}})",
      R"("type":"session_meta","payload":{"id":"s1","cwd":"/w/p","base_instructions":{"text":"long \"text\" [with] {braces}"},"model_provider":"p"}})",
  };
  int texts = 0, metas = 0;
  for (const auto& tail : tails) {
    // A first member of every length up to past two chunks, written with
    // runs of escaped backslashes and an escaped quote, shifts the rest
    // over every chunk edge.
    for (size_t shift = 0; shift < 140; ++shift) {
      std::string pad;
      for (size_t k = 0; k < shift / 2; ++k) pad += "\\\\";
      if (shift % 2) pad += "\\\"";
      const std::string line = R"({"timestamp":"T","pad":")" + pad + R"(",)" + tail;
      SCOPED_TRACE(line);
      auto full = parse_json_line(line);
      ASSERT_TRUE(full && full->is_object());
      const auto want = full_codex_message(*full);
      auto view = codex_message_of(line);
      ASSERT_TRUE(view);
      EXPECT_EQ(view->text, want.text);
      if (want.text) {
        ++texts;
        EXPECT_EQ(view->timestamp, want.timestamp);
      }
      auto meta = parse_codex_session_meta(line);
      auto* type = str_member(*full, "type");
      ASSERT_EQ(meta.has_value(), type && *type == "session_meta");
      if (meta) {
        ++metas;
        EXPECT_EQ(meta->id, "s1");
        EXPECT_EQ(meta->cwd, "/w/p");
        EXPECT_EQ(meta->model_provider, std::optional<std::string>("p"));
      }
      // Cut short anywhere, the record never closes: no reading of it is given.
      for (size_t cut = 0; cut + 1 < line.size(); cut += 1 + shift % 7) {
        const std::string_view part = std::string_view(line).substr(0, cut);
        EXPECT_FALSE(codex_message_of(part)) << cut;
        EXPECT_FALSE(read_codex_meta(part)) << cut;
      }
    }
  }
  EXPECT_EQ(texts, 2 * 140);
  EXPECT_EQ(metas, 140);
}

// Numbers are counted only for the candidates whose number is asked for;
// those asked get their true number whichever were skipped before, in the
// same block or in blocks before, and each candidate knows where the
// needle first occurs in it.
// The session's own record is read without a tree as the full reader
// reads it; shapes the light reading does not follow go to the full reader.
TEST(JsonlScan, CodexSessionMetaReadsLikeTheFullReader) {
  const std::vector<std::string> lines = {
      R"({"timestamp":"T0","type":"session_meta","payload":{"id":"abc","timestamp":"T1","cwd":"/w/p","instructions":"long \"text\"","model_provider":" openai "}})",
      R"({"type":"session_meta","payload":{"cwd":"C:\\dir\/x","id":7,"model_provider":"  "}})",
      R"({"type":"session_meta","payload":"not an object"})",
      R"({"type":"session_meta"})",
      R"({"payload":{"id":"x"},"type":"response_item"})",
      R"({"type":7,"payload":{"id":"x"}})",
      R"( { "type" : "session_meta" , "payload" : { "id" : "caf\u00e9" } } )",
      R"({"type":"session_meta","type":"session_meta","payload":{"id":"repeated"}})",
      R"({"type":"session_meta","payload":{"id":"a","id":"b"}})",
      R"({"typ\u0065":"session_meta","payload":{"id":"escaped key"}})",
      R"({"type":"session_meta","payload":{"id":"trailing"}} junk)",
      R"({"type":"session_meta","payload":{"id":"bad \x"}})",
      R"(["type","session_meta"])",
  };
  int read = 0;
  for (const auto& line : lines) {
    std::optional<CodexSessionMeta> want;
    if (auto j = parse_json_line(line); j && j->is_object()) {
      auto* type = str_member(*j, "type");
      if (type && *type == "session_meta") {
        want.emplace();
        auto p = j->find("payload");
        if (p != j->end() && p->is_object()) {
          if (auto* s = str_member(*p, "id")) want->id = *s;
          if (auto* s = str_member(*p, "cwd")) want->cwd = *s;
          if (auto* s = str_member(*p, "timestamp")) want->timestamp = *s;
          if (auto* s = str_member(*p, "model_provider"); s && !text::trim(*s).empty())
            want->model_provider = std::string(text::trim(*s));
        }
      }
    }
    auto got = parse_codex_session_meta(line);
    ASSERT_EQ(got.has_value(), want.has_value()) << line;
    if (got) {
      EXPECT_EQ(got->id, want->id) << line;
      EXPECT_EQ(got->cwd, want->cwd) << line;
      EXPECT_EQ(got->timestamp, want->timestamp) << line;
      EXPECT_EQ(got->model_provider, want->model_provider) << line;
    }
    if (read_codex_meta(line)) ++read;
  }
  EXPECT_EQ(read, 7);
}

TEST(JsonlScan, LineNumbersOnlyWhenAsked) {
  TempDir dir;
  std::string body;
  std::vector<std::uint64_t> all;
  std::uint64_t line = 0;
  // Hits every 3,000 lines over about 3 MB: several in each read block.
  while (body.size() < 3u << 20) {
    ++line;
    if (line % 3000 == 0) {
      body += "quiet " + std::to_string(line) + " then a NeeDle and needle\n";
      all.push_back(line);
    } else {
      body += "quiet " + std::to_string(line) + "\n";
    }
  }
  auto file = dir / "lazy.jsonl";
  test::write_file(file, body);
  BlockLineScanner scanner("needle");
  for (size_t every : {1u, 2u, 7u, 1000u}) {
    std::vector<std::uint64_t> asked, expected;
    size_t k = 0;
    scanner.scan_candidates(file, [&](const CandidateLine& c) {
      EXPECT_EQ(c.first_hit, find_ascii_folded(c.text, "needle"));
      EXPECT_EQ(c.text.substr(c.first_hit, 6), "NeeDle");
      if (k % every == 0) {
        asked.push_back(c.number());
        expected.push_back(all[k]);
      }
      ++k;
      return false;
    });
    EXPECT_EQ(k, all.size());
    EXPECT_EQ(asked, expected) << "every " << every;
  }
}

// For a needle looked for in decoded text, only a "\u" that may spell one
// of its characters makes a line a candidate.
TEST(JsonlScan, DecodedNeedleTakesOnlyEscapesOfItsCharacters) {
  TempDir dir;
  auto file = dir / "e.jsonl";
  test::write_file(file, "color \\u001b[31m\n"      // 1: spells no letter of the needle
                         "caf\\u00e9\n"             // 2: not ASCII
                         "\\u004eeedle\n"           // 3: N, folded n
                         "\\u0078 x\n"              // 4: x is not in the needle
                         "bad \\u12\n"              // 5: no four hex digits: kept
                         "escaped \\\\u0065 e\n"  // 6: e, taken although the backslash is escaped
                         "plain needle\n");         // 7
  auto lines = [&](bool decoded) {
    BlockLineScanner scanner("needle", escape_markers_for("needle"), decoded);
    std::vector<std::uint64_t> seen;
    scanner.scan(file, [&](std::string_view, std::uint64_t n) {
      seen.push_back(n);
      return false;
    });
    return seen;
  };
  EXPECT_EQ(lines(false), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(lines(true), (std::vector<std::uint64_t>{3, 5, 6, 7}));
}

// Long haystacks take the wide comparison; hits near every edge of it.
TEST(JsonlScan, AsciiFoldedFindOverLongTexts) {
  std::mt19937 rng(13);
  const std::string alphabet = "aAbBzZ@`[{\n";
  for (int round = 0; round < 2000; ++round) {
    std::string hay(64 + rng() % 700, ' ');
    for (auto& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 5, ' ');
    for (auto& c : needle) c = alphabet[rng() % alphabet.size()];
    needle = text::fold_ascii(needle);
    size_t from = rng() % 40;
    EXPECT_EQ(find_ascii_folded(hay, needle, from), text::fold_ascii(hay).find(needle, from)) << hay << " / " << needle;
  }
}

// The wide search reads no byte past a text that ends where readable memory
// ends (the page after it is made unreadable), whatever its length.
TEST(JsonlScan, FindsUpToTheLastReadableByte) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
  char* end = static_cast<char*>(mem) + page;
  for (size_t len = 1; len <= 200; ++len) {
    std::string_view hay(end - len, len);
    std::memset(end - len, 'x', len);
    EXPECT_EQ(find_ascii_folded(hay, "ab"), std::string_view::npos) << len;
    if (len >= 2) {
      std::memcpy(end - 2, "aB", 2);
      EXPECT_EQ(find_ascii_folded(hay, "ab"), len - 2) << len;
      EXPECT_EQ(find_ascii_folded(hay, "b"), len - 1) << len;
    }
  }
  ::munmap(mem, 2 * page);
}

TEST(JsonlScan, EncodesTextAsTheReplyEncoderDoes) {
  const std::vector<std::string> texts = {"", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t\x01\x1f\x7f",
                                          "café 中文 😀", "bad \xff byte", "cut \xe4\xb8", std::string("nul\0in", 6)};
  std::vector<std::string> encoded;
  Json all = Json::array();
  for (const auto& t : texts) {
    std::string out = "x";
    append_json_string(out, t);
    EXPECT_EQ(out.substr(1), Json(t).dump(-1, ' ', false, Json::error_handler_t::replace)) << t;
    encoded.push_back(out.substr(1));
    all.push_back(t);
  }
  EXPECT_EQ(join_json_array(encoded), all.dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(join_json_array({}), "[]");
  // Provider hits, absent and present optionals.
  std::vector<ProviderSearchResult> hits(2);
  hits[0] = {"s\"1", "claude-code", "/p\n", std::nullopt, "hit \xff", "", std::nullopt};
  hits[1] = {"s2", "codex", "/q", std::string("title"), "中文", "ctx\t", std::string("2025")};
  const auto want = Json(hits).dump(-1, ' ', false, Json::error_handler_t::replace);
  for (auto form : {HitForm::Json, HitForm::Record}) {
    std::vector<SearchHit> gathered;
    for (const auto& h : hits) gathered.push_back(make_search_hit(h, form));
    EXPECT_EQ(search_reply(gathered), want);
  }
  EXPECT_EQ(search_reply({}), "[]");
}

TEST(JsonlScan, ValidatesLinesAsTheFullParserDoes) {
  std::vector<std::string> lines = kLines;
  const std::vector<std::string> odd = {
      "  {\"a\":[1e400, -0, \"\\u00e9\"]}\r", "[1e-400]", "[1.5E+3]", "[-]", "[01]", "[1.]", "[.5]", "[-0.0e0]",
      std::string(400, '9'), "[" + std::string(400, '9') + "]", "{\"a\":\"\xff\"}", "\"\xc3\xa9\"", "\"\xc3\"",
      "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\x\"", "\"tab\there\"", std::string("\"nul\0\"", 6),
      "\"\x7f\"", "tru", "true", "nulls", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "[1 2]", "{}", "[]", " 7 ", "{\"a\":{}}x",
      "\xEF\xBB\xBF{\"bom\":1}", std::string(300, '[') + std::string(300, ']'), "{\"k\":[true,false,null,{\"x\":-1.25}]}",
      "{1:2}", "'single'", "\"unterminated"};
  lines.insert(lines.end(), odd.begin(), odd.end());
  // Random cuts and byte flips of a real line.
  std::mt19937 rng(17);
  const std::string base = R"({"type":"user","n":[12,-3.5,true,null],"message":{"content":"caf\u00e9 \"q\" 中文 😀"}})";
  // Strings long enough to be crossed in whole 64-byte chunks, a flipped
  // byte anywhere in them.
  const std::string long_base =
      R"({"type":"user","message":{"content":")" + std::string(150, 'a') + R"( mid )" + std::string(140, 'b') +
      R"("},"tail":")" + std::string(70, 'c') + R"("})";
  for (const std::string* b : {&base, &long_base}) {
    for (int i = 0; i < 3000; ++i) {
      std::string l = b->substr(0, rng() % (b->size() + 1));
      if (rng() % 2 && !l.empty()) l[rng() % l.size()] = static_cast<char>(rng() % 256);
      lines.push_back(l);
    }
  }
  for (const auto& line : lines) EXPECT_EQ(json_line_valid(line), parse_json_line(line).has_value()) << line;
  EXPECT_TRUE(json_line_valid(base));
  EXPECT_TRUE(json_line_valid(long_base));
}

}  // namespace
