// Stdout line classification, the 8 MiB line cap and the batching rules,
// timed by the test's own clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "claude_chat/stream.h"

namespace brinvel::claude_chat {
namespace {

TEST(ChatStdoutLine, ClassifiesEveryKindOfLine) {
  struct Case {
    std::string line;
    std::optional<std::string> kind;
    std::size_t size;
  };
  // The size leaves out the line ending: the second line has 17 bytes of JSON before its \r\n. All
  // carriage returns at the end are dropped, so "\r\r\n" is as empty as "\n" and gives no item.
  // Any valid JSON counts as an event, an array too, and what does not parse stays raw.
  const Case cases[] = {
      {"abc\n", "raw", 3},
      {"{\"type\":\"result\"}\r\n", "event", 17},
      {"\n", std::nullopt, 0},
      {"\r\r\n", std::nullopt, 0},
      {"[1,2]", "event", 5},
      {"{\"broken\":\n", "raw", 10},
  };
  for (const auto& c : cases) {
    auto item = classify_stdout_line(c.line);
    ASSERT_EQ(item.has_value(), c.kind.has_value()) << c.line;
    if (!item) continue;
    EXPECT_EQ(item->value["kind"], *c.kind) << c.line;
    EXPECT_EQ(item->size, c.size) << c.line;
  }
  auto raw = classify_stdout_line("abc\r\n");
  // The text of a raw line is passed on without its ending as well.
  EXPECT_EQ(raw->value, Json::parse(R"({"kind":"raw","line":"abc"})"));
  auto ev = classify_stdout_line("{\"a\":1}\n");
  EXPECT_EQ(ev->value["event"], Json::parse(R"({"a":1})"));
}

// Lines through a real pipe: the cap counts the line feed.
std::vector<std::string> read_through_pipe(const std::string& bytes, std::size_t cap) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // A pipe holds far less than the 8 MiB some tests send, so writing it all before reading would
  // block for good. The writer needs its own thread.
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // write may take only part of the bytes, so the rest is offered again until nothing is left.
      auto n = ::write(p[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(p[1]);
  });
  std::vector<std::string> seen;
  // Returns at the end of input, which comes once the writer has closed its end of the pipe.
  auto failure = read_lines(
      p[0], cap,
      [&](std::string_view line) {
        // Both callbacks append to one list, so a test can check the order of normal and oversized
        // lines as well as their sizes.
        seen.push_back("line:" + std::to_string(line.size()));
        return true;
      },
      [&](std::uint64_t n) {
        seen.push_back("oversized:" + std::to_string(n));
        return true;
      });
  writer.join();
  ::close(p[0]);
  EXPECT_FALSE(failure.has_value());
  return seen;
}

// What the session takes from an event: members of another kind than the
// CLI's (a number for "type", an array for "subtype") read as absent instead
// of throwing out of the batcher's thread.
TEST(ChatStreamEvent, TakesTheSessionFactsAndIgnoresMembersOfAnotherKind) {
  struct Case {
    const char* line;
    bool init, result;
    std::optional<std::string> session_id, permission_mode, control_id;
    bool control_ok;
  };
  // A session id is not taken from just any event: the one with subtype 7 is neither init nor
  // result, and its "s3" is ignored. A control response needs a text request_id to count at all,
  // while an odd subtype keeps the id and merely reads as not ok.
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s1","permissionMode":"plan"})", true, false, "s1", "plan",
       std::nullopt, false},
      {R"({"type":"result","subtype":"success","session_id":"s2"})", false, true, "s2", std::nullopt, std::nullopt,
       false},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"mode":"x"}}})",
       false, false, std::nullopt, std::nullopt, "r1", true},
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"r2","error":"no"}})", false, false,
       std::nullopt, std::nullopt, "r2", false},
      // Each of these threw a type error out of the batch.
      {R"({"type":1})", false, false, std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"type":"system","subtype":7,"session_id":"s3"})", false, false, std::nullopt, std::nullopt, std::nullopt,
       false},
      {R"({"type":"system","subtype":"init","session_id":5,"permissionMode":{}})", true, false, std::nullopt,
       std::nullopt, std::nullopt, false},
      {R"({"type":"control_response","response":{"subtype":["success"],"request_id":"r4","error":3}})", false, false,
       std::nullopt, std::nullopt, "r4", false},
      {R"({"type":"control_response","response":{"request_id":9}})", false, false, std::nullopt, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto f = read_stream_event(Json::parse(c.line));
    EXPECT_EQ(f.init, c.init);
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.session_id, c.session_id);
    EXPECT_EQ(f.permission_mode, c.permission_mode);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(f.control.has_value(), c.control_id.has_value());
    if (!f.control) continue;
    EXPECT_EQ(f.control->request_id, *c.control_id);
    EXPECT_EQ(f.control->ok, c.control_ok);
  }
}

TEST(ChatStdoutLine, EightMebibytesIncludingTheLineFeedIsTheLastParsedSize) {
  // The line feed brings this line to exactly the cap, which still passes. The next one is a
  // single byte longer and is reported as oversized.
  const std::string at_cap = std::string(kMaxStdoutLine - 1, 'x') + "\n";
  const std::string over = std::string(kMaxStdoutLine, 'y') + "\n";
  // The two short pieces show that reading recovers after an oversized line, and that a last line
  // without a line feed is still delivered: "tail\n" has 5 bytes, "no-newline" has 10.
  auto seen = read_through_pipe(at_cap + over + "tail\n" + "no-newline", kMaxStdoutLine);
  EXPECT_EQ(seen, (std::vector<std::string>{"line:" + std::to_string(kMaxStdoutLine),
                                            "oversized:" + std::to_string(kMaxStdoutLine + 1), "line:5",
                                            "line:10"}));
}

TEST(ChatStdoutLine, ASmallCapShowsTheCountingPastTheCap) {
  // Counting goes on to the end of the line although the cap is 8: 16 characters and the line feed
  // make 17. The next line starts clean, with 3 bytes.
  auto seen = read_through_pipe("0123456789abcdef\nok\n", 8);
  EXPECT_EQ(seen, (std::vector<std::string>{"oversized:17", "line:3"}));
}

// The size is given apart from the content, so the byte limit can be reached without building
// large texts.
ChatItem item(std::size_t size) { return {Json::object({{"kind", "raw"}}), size}; }

TEST(ChatBatchWindow, ThreeHundredItemsGiveTwoBatchesAtTheLimitAndTheDeadline) {
  BatchWindow w;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  std::vector<Batch> out;
  // All 300 arrive at the same instant, so time cannot cause a flush, and 3000 bytes are far below
  // the byte limit. The 256th item fills the first batch and 44 wait for the deadline.
  for (int i = 0; i < 300; ++i)
    if (auto b = w.push(item(10), t0)) out.push_back(std::move(*b));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, 1u);
  EXPECT_EQ(out[0].items.size(), 256u);
  EXPECT_FALSE(w.tick(t0 + std::chrono::milliseconds(31)).has_value());
  auto late = w.tick(t0 + kBatchWindow);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->seq, 2u);
  EXPECT_EQ(late->items.size(), 44u);
  // With nothing waiting there is no deadline, so the batcher has no time to wake up for.
  EXPECT_FALSE(w.deadline().has_value());
}

TEST(ChatBatchWindow, ByteLimitAndWindowTiming) {
  BatchWindow w;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  // One lone item waits for its window.
  EXPECT_FALSE(w.push(item(1), t0).has_value());
  // The deadline counts from the first waiting item. If later items moved it, a steady trickle
  // could hold a batch back without end.
  EXPECT_EQ(*w.deadline(), t0 + kBatchWindow);
  // A second item does not move the deadline.
  EXPECT_FALSE(w.push(item(1), t0 + std::chrono::milliseconds(20)).has_value());
  EXPECT_EQ(*w.deadline(), t0 + kBatchWindow);
  // A tick exactly at the deadline is already due; it need not be later.
  auto b = w.tick(t0 + kBatchWindow);
  ASSERT_TRUE(b && b->items.size() == 2);
  // 256 KiB reached by the third item flushes at once.
  EXPECT_FALSE(w.push(item(100 * 1024), t0).has_value());
  EXPECT_FALSE(w.push(item(100 * 1024), t0).has_value());
  // 100 + 100 + 56 KiB make exactly 256 KiB, so reaching the limit is enough and it need not be
  // passed.
  auto big = w.push(item(56 * 1024), t0);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->items.size(), 3u);
  // Batches cut by time and by size share one sequence, so the number goes on from the first
  // batch.
  EXPECT_EQ(big->seq, 2u);
  // The flush left nothing behind, and finishing an empty window gives no empty batch.
  EXPECT_FALSE(w.finish().has_value());
}

TEST(ChatBatcher, DeliversEverythingInOrderWhenTheChannelCloses) {
  ItemChannel ch(kChannelCapacity, 1);
  std::thread sender([&] {
    for (int i = 0; i < 600; ++i) ch.send({Json::object({{"n", i}}), 1});
    // Marks the one announced sender as finished. Without it the channel would stay open and
    // run_batcher would not return.
    ch.sender_done();
  });
  std::vector<Json> got;
  std::uint64_t last_seq = 0;
  run_batcher(ch, [&](Batch b) {
    EXPECT_EQ(b.seq, last_seq + 1);
    last_seq = b.seq;
    // Where the batches are cut depends on thread timing, so only the upper limit and the unbroken
    // numbering are checked. 600 items need at least three batches.
    EXPECT_LE(b.items.size(), kBatchMaxItems);
    for (auto& i : b.items) got.push_back(i);
  });
  sender.join();
  ASSERT_EQ(got.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(got[i]["n"], i);
}

TEST(ChatStderrTail, KeepsTheLastFifty) {
  StderrTail t;
  for (int i = 0; i < 60; ++i) t.add("line " + std::to_string(i));
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), kStderrTailLines);
  EXPECT_EQ(lines.front(), "line 10");
  EXPECT_EQ(lines.back(), "line 59");
}

}  // namespace
}  // namespace brinvel::claude_chat
