// Replies written as they are produced: the pieces reach a caller that takes
// them as they come, a caller that takes replies whole gets the same text in
// one reply, a failure before the first piece is an ordinary error and one
// after it ends the stream with the error, and a caller that goes away stops
// the producer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "commands/harness.h"

namespace brinvel::commands {
namespace {

using testing::DispatchHarness;
using testing::ReplyBox;

// What a streaming row does: write these pieces, then fail (at `fail_at`,
// before the piece of that index) or throw there, or end well.
struct Script {
  std::vector<std::string> pieces;
  std::optional<size_t> fail_at;
  bool throws = false;
};

Status<> play(const Script& s, const TextOut& out) {
  for (size_t i = 0; i <= s.pieces.size(); ++i) {
    if (s.fail_at == i) {
      if (s.throws) throw std::runtime_error("mitten im Strom");
      return err(AppError::other("broken at " + std::to_string(i)));
    }
    if (i == s.pieces.size()) break;
    if (!out(s.pieces[i])) return ok_unit();
  }
  return ok_unit();
}

// A caller that takes the pieces as they come.
struct Receiver {
  std::mutex mu;
  std::vector<std::string> pieces;
  // Answers false from this piece on: the caller has gone away.
  size_t gone_after = SIZE_MAX;
  TextOut out() {
    return [this](std::string_view p) {
      std::lock_guard lk(mu);
      if (pieces.size() >= gone_after) return false;
      pieces.emplace_back(p);
      return true;
    };
  }
  std::string text() {
    std::lock_guard lk(mu);
    std::string t;
    for (auto& p : pieces) t += p;
    return t;
  }
};

class StreamedReplyTest : public ::testing::Test {
 protected:
  void add(const std::string& name, Kind kind, Script s, bool coded = false) {
    auto row = h.table.add(name.c_str(), kind, [s] { return Streamed{[s](const TextOut& out) { return play(s, out); }}; });
    if (coded) row.coded();
  }

  Reply call(const std::string& name, Receiver* rx) {
    if (!h.dispatcher) h.ready();
    ReplyBox box;
    auto inv = h.invocation(name, Json::object(), box);
    if (rx) inv.stream_out = rx->out();
    EXPECT_TRUE(h.dispatcher->dispatch(std::move(inv)));
    auto r = box.wait();
    EXPECT_EQ(box.count(), 1) << name;
    return r ? *r : Reply::error("<no reply>");
  }

  DispatchHarness h;
};

TEST_F(StreamedReplyTest, PiecesReachTheCallerAndAWholeCallerGetsTheSameText) {
  struct Case {
    const char* name;
    Kind kind;
    Script script;
    bool coded;
    // Expected: the text written (or gathered), whether it ends in an error,
    // and whether the caller saw any of it before that error.
    std::string text;
    std::optional<std::string> error;
    bool started;
  };
  const std::string coded_error = AppError::other("broken at 2").to_command_error().to_wire();
  const std::vector<Case> cases = {
      {"ok_inline", Kind::Inline, {{"[1", ",2", "]"}}, false, "[1,2]", std::nullopt, true},
      {"ok_blocking", Kind::Blocking, {{"[", "{\"a\":\"é\"}", "]"}}, false, "[{\"a\":\"é\"}]", std::nullopt, true},
      {"ok_task_empty_pieces", Kind::Task, {{"", "[]", ""}}, false, "[]", std::nullopt, true},
      {"fails_before_first", Kind::Blocking, {{"[1", "]"}, 0}, false, "", "broken at 0", false},
      {"fails_after_empty_only", Kind::Inline, {{"", "[1]"}, 1}, false, "", "broken at 1", false},
      {"fails_midway", Kind::Blocking, {{"[1", ",2", "]"}, 2}, false, "[1,2", "broken at 2", true},
      {"fails_midway_coded", Kind::Task, {{"[1", ",2", "]"}, 2}, true, "[1,2", coded_error, true},
      {"throws_midway", Kind::Blocking, {{"[1", "]"}, 1, true}, false, "[1", "命令 throws_midway 执行失败: mitten im Strom",
       true},
  };
  for (const auto& c : cases) add(c.name, c.kind, c.script, c.coded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx;
    auto streamed = call(c.name, &rx);
    auto whole = call(c.name, nullptr);
    std::vector<std::string> nonempty;
    for (size_t i = 0; i < c.script.pieces.size() && (!c.script.fail_at || i < *c.script.fail_at); ++i)
      if (!c.script.pieces[i].empty()) nonempty.push_back(c.script.pieces[i]);
    // Each piece is handed on as it comes, none gathered, none empty.
    EXPECT_EQ(rx.pieces, nonempty);
    EXPECT_EQ(rx.text(), c.text);
    EXPECT_FALSE(whole.streamed);
    if (!c.error) {
      EXPECT_EQ(streamed.type, Reply::Type::Json);
      EXPECT_TRUE(streamed.streamed);
      EXPECT_EQ(streamed.body, "");
      EXPECT_EQ(whole.type, Reply::Type::Json);
      EXPECT_EQ(whole.body, c.text);
    } else {
      EXPECT_EQ(streamed.type, Reply::Type::Error);
      EXPECT_EQ(streamed.body, *c.error);
      EXPECT_EQ(streamed.streamed, c.started);
      // Taken whole, the half-written text is dropped: only the error comes.
      EXPECT_EQ(whole.type, Reply::Type::Error);
      EXPECT_EQ(whole.body, *c.error);
    }
  }
}

TEST_F(StreamedReplyTest, ACallerThatGoesAwayStopsTheProducer) {
  std::atomic<int> written{0};
  std::atomic<bool> stopped{false};
  // A producer that would write without end while the caller takes its pieces.
  h.table.add("endless", Kind::Blocking, [&] {
    return Streamed{[&](const TextOut& out) -> Status<> {
      for (int i = 0; i < 1000000; ++i) {
        if (!out(i ? ",x" : "[x")) {
          stopped = true;
          return ok_unit();
        }
        ++written;
      }
      return ok_unit();
    }};
  });
  Receiver rx;
  rx.gone_after = 3;
  auto r = call("endless", &rx);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(written.load(), 3);
  EXPECT_EQ(rx.text(), "[x,x,x");
  // The producer's end still answers once; the caller ignores it.
  EXPECT_EQ(r.type, Reply::Type::Json);
  EXPECT_TRUE(r.streamed);
}

TEST_F(StreamedReplyTest, AFailureOfTheBodyBeforeItsStreamIsAnOrdinaryError) {
  h.table.add("refuses", Kind::Blocking, params(Arg<std::string>{"q"}), [](std::string q) -> Result<Streamed> {
    if (q.empty()) return err("leere Suche");
    return Streamed{[q](const TextOut& out) -> Status<> {
      out("\"" + q + "\"");
      return ok_unit();
    }};
  });
  h.ready();
  for (bool with_stream : {true, false}) {
    SCOPED_TRACE(with_stream);
    for (auto [q, type, body] : {std::tuple{"", Reply::Type::Error, "leere Suche"}, std::tuple{"x", Reply::Type::Json, ""}}) {
      Receiver rx;
      ReplyBox box;
      auto inv = h.invocation("refuses", Json{{"q", q}}, box);
      if (with_stream) inv.stream_out = rx.out();
      h.dispatcher->dispatch(std::move(inv));
      auto r = box.wait();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->type, type);
      std::string got = with_stream ? rx.text() + r->body : r->body;
      EXPECT_EQ(got, type == Reply::Type::Error ? std::string(body) : "\"" + std::string(q) + "\"");
      EXPECT_EQ(r->streamed, with_stream && type == Reply::Type::Json);
    }
  }
}

}  // namespace
}  // namespace brinvel::commands
