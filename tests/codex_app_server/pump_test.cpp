// The delta pump between the client's events and the interface: merging of
// deltas, the caps by visibility, and what a consumer that falls behind,
// stops reading or goes away does to the bounded batch channel and queue.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"
#include "codex_app_server/pump.h"

namespace brinvel::codex_app_server {
namespace {

using namespace std::chrono_literals;

json_rpc::PeerEvent delta(const std::string& item, const std::string& text,
                     const std::string& method = "item/agentMessage/delta", Json extra = Json::object()) {
  json_rpc::PeerEvent e;
  e.method = method;
  e.params = Json{{"threadId", "t1"}, {"itemId", item}, {"delta", text}};
  for (auto& [k, v] : extra.items()) e.params[k] = v;
  return e;
}

json_rpc::PeerEvent note(const std::string& name) {
  json_rpc::PeerEvent e;
  e.method = "turn/" + name;
  e.params = Json::object();
  return e;
}

// Flushes happen only when an event passes through or the events end, so the
// batches a test sees never depend on how fast the machine is.
PumpConfig no_timer(PumpConfig c = {}) {
  for (auto& f : c.flush) f = std::chrono::hours(1);
  return c;
}

// "c:<item>" for a chunk, "n:<method>" for a passed-through event.
std::string label(const PumpItem& it) {
  if (it.chunk) return "c:" + (*it.chunk)["itemId"].get<std::string>();
  return "n:" + it.event->method;
}

struct Pump {
  std::shared_ptr<json_rpc::EventQueue> events = std::make_shared<json_rpc::EventQueue>();
  std::shared_ptr<PumpShared> shared = std::make_shared<PumpShared>();
  std::shared_ptr<BatchChannel> out;
  std::thread thread;
  explicit Pump(PumpConfig config) : out(std::make_shared<BatchChannel>(config.batch_slots)) {
    events->add_producer();
    thread = std::thread([this, config] { run_pump(events, shared, out, config); });
  }
  ~Pump() {
    close();
    if (thread.joinable()) thread.join();
  }
  void close() {
    if (!closed_) events->producer_done();
    closed_ = true;
  }
  PumpCounters stats() {
    std::lock_guard lk(shared->mu);
    return shared->stats;
  }
  // Every batch until the pump ends, as labels per batch, with their numbers.
  std::vector<std::vector<std::string>> drain_batches(std::vector<std::uint64_t>* seqs = nullptr) {
    std::vector<std::vector<std::string>> all;
    while (auto b = out->recv()) {
      if (seqs) seqs->push_back(b->seq);
      std::vector<std::string> labels;
      for (auto& it : b->items) labels.push_back(label(it));
      all.push_back(labels);
    }
    return all;
  }
  bool closed_ = false;
};

// A consumer that takes nothing until every event went in: the channel fills
// its slots, then the queue behind it is held to its cap, the oldest text
// chunks going first and only then the oldest passed-through events.
TEST(PumpSlowConsumer, ChannelSlotsThenQueueCapDropChunksBeforeEvents) {
  struct Case {
    const char* name;
    std::size_t slots, queue_cap, pairs;
    std::uint64_t dropped_chunks, dropped_passthrough;
    std::vector<std::vector<std::string>> batches;
  };
  const std::vector<Case> cases = {
      // Two slots take the first two pairs; the rest waits within the cap.
      {"slots full, queue within cap", 2, 6, 4, 0, 0,
       {{"c:i0", "n:turn/e0"}, {"c:i1", "n:turn/e1"}, {"c:i2", "n:turn/e2", "c:i3", "n:turn/e3"}}},
      // One slot; the queue of four loses c1..c5 and then its oldest event e1.
      {"queue over cap", 1, 4, 6, 5, 1,
       {{"c:i0", "n:turn/e0"}, {"n:turn/e2", "n:turn/e3", "n:turn/e4", "n:turn/e5"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PumpConfig cfg = no_timer();
    cfg.batch_slots = tc.slots;
    cfg.queue_cap = tc.queue_cap;
    Pump pump(cfg);
    for (std::size_t i = 0; i < tc.pairs; ++i) {
      pump.events->push(delta("i" + std::to_string(i), "text " + std::to_string(i)));
      pump.events->push(note("e" + std::to_string(i)));
    }
    ASSERT_TRUE(brinvel::testing::wait_until([&] { return pump.stats().passthrough_in == tc.pairs; }));
    auto held = pump.stats();
    EXPECT_EQ(held.batches_out, tc.slots) << "the pump must not deliver past the free slots";
    EXPECT_EQ(held.dropped_chunks, tc.dropped_chunks);
    EXPECT_EQ(held.dropped_passthrough, tc.dropped_passthrough);
    EXPECT_EQ(held.chunks_out, tc.pairs);
    EXPECT_EQ(held.deltas_in, tc.pairs);
    // The consumer catches up; the held queue follows as one more batch.
    pump.close();
    std::vector<std::uint64_t> seqs;
    EXPECT_EQ(pump.drain_batches(&seqs), tc.batches);
    std::vector<std::uint64_t> want_seqs;
    for (std::size_t i = 0; i < tc.batches.size(); ++i) want_seqs.push_back(i);
    EXPECT_EQ(seqs, want_seqs);
    pump.thread.join();
    EXPECT_EQ(pump.stats().batches_out, tc.batches.size());
  }
}

// Once the client is gone, a consumer that never reads again does not keep
// the pump alive: after the drain time the waiting items are given up.
TEST(PumpSlowConsumer, GivesUpTheQueueWhenTheConsumerNeverReadsAfterTheEventsEnd) {
  PumpConfig cfg = no_timer();
  cfg.batch_slots = 1;
  cfg.drain = 50ms;
  Pump pump(cfg);
  for (int i = 0; i < 3; ++i) pump.events->push(note("e" + std::to_string(i)));
  ASSERT_TRUE(brinvel::testing::wait_until([&] { return pump.stats().passthrough_in == 3; }));
  pump.close();
  pump.thread.join();  // ends without anybody reading
  EXPECT_EQ(pump.drain_batches(), (std::vector<std::vector<std::string>>{{"n:turn/e0"}}));
  EXPECT_EQ(pump.stats().batches_out, 1u);
}

// A consumer that went away ends the pump at its next turn, even while the
// client still runs and a drain time would otherwise apply.
TEST(PumpSlowConsumer, StopsAtOnceWhenTheReceiverIsGone) {
  PumpConfig cfg = no_timer();
  cfg.drain = std::chrono::hours(1);
  Pump pump(cfg);
  pump.events->push(note("before"));
  ASSERT_TRUE(brinvel::testing::wait_until([&] { return pump.stats().batches_out == 1; }));
  pump.out->close_receiver();
  pump.events->push(note("after"));
  pump.thread.join();  // the events are still open: only the receiver ended it
  EXPECT_EQ(pump.stats().batches_out, 1u);
}

// Merging and caps, each case fed as events and read back once the events end.
TEST(PumpMerge, DeltasMergeByItemAndAreCappedByVisibility) {
  std::string lines2005;
  for (int i = 0; i < 2005; ++i) lines2005 += "line " + std::to_string(i) + "\n";
  std::size_t five_lines = 0;
  for (int i = 0; i < 5; ++i) five_lines += ("line " + std::to_string(i) + "\n").size();
  struct Case {
    const char* name;
    int visibility;
    std::vector<json_rpc::PeerEvent> events;
    std::vector<Json> chunks;  // the fields checked of each chunk, in order
    std::uint64_t deltas_in;
  };
  const std::string reasoning = "item/reasoning/textDelta";
  const std::vector<Case> cases = {
      {"three deltas of one item join", 0,
       {delta("a", "he", "item/agentMessage/delta", {{"turnId", "u1"}}),
        delta("a", "ll", "item/agentMessage/delta", {{"turnId", "u2"}}), delta("a", "o")},
       {{{"itemId", "a"}, {"text", "hello"}, {"turnId", "u1"}, {"kind", "agentMessage"}}},
       3},
      {"content indexes keep reasoning parts apart", 0,
       {delta("r", "x", reasoning, {{"contentIndex", 0}}), delta("r", "y", reasoning, {{"contentIndex", 1}}),
        delta("r", "z", reasoning)},
       {{{"index", 0}, {"text", "x"}}, {{"index", 1}, {"text", "y"}}, {{"index", nullptr}, {"text", "z"}}},
       3},
      {"minimized keeps no text, only counts", 2,
       {delta("m", "abc\ndefg\nh")},
       {{{"text", ""}, {"droppedChars", 10}, {"droppedLines", 2}}},
       1},
      {"command output keeps the last 2000 lines", 0,
       {delta("o", lines2005, "item/commandExecution/outputDelta")},
       {{{"droppedLines", 5}, {"droppedChars", five_lines}}},
       1},
      {"background tab keeps the last 2000 characters", 1,
       {delta("b", std::string(500, 'x') + std::string(2000, 'y'))},
       {{{"text", std::string(2000, 'y')}, {"droppedChars", 500}, {"droppedLines", 0}}},
       1},
      {"a delta without itemId passes through", 0,
       {[] {
         auto e = delta("z", "q");
         e.params.erase("itemId");
         return e;
       }()},
       {},
       0},
      {"an empty delta yields no chunk", 0, {delta("e", "")}, {}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pump pump(no_timer());
    pump.shared->set_shared_flag(tc.visibility);
    for (const auto& e : tc.events) pump.events->push(e);
    pump.close();
    std::vector<Json> chunks;
    while (auto b = pump.out->recv())
      for (auto& it : b->items)
        if (it.chunk) chunks.push_back(*it.chunk);
    ASSERT_EQ(chunks.size(), tc.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i)
      for (auto& [k, v] : tc.chunks[i].items()) EXPECT_EQ(chunks[i][k], v) << "chunk " << i << " member " << k;
    pump.thread.join();
    EXPECT_EQ(pump.stats().deltas_in, tc.deltas_in);
  }
}

// Text received before an event is delivered before it, and a 65th pending
// item flushes all of them at once.
TEST(PumpMerge, OrderAndPendingCap) {
  Pump pump(no_timer());
  pump.events->push(delta("a", "one"));
  pump.events->push(note("x"));
  for (int i = 0; i < 65; ++i) pump.events->push(delta("p" + std::to_string(i), "t"));
  ASSERT_TRUE(brinvel::testing::wait_until([&] { return pump.stats().chunks_out == 66; }))
      << "the 65th pending item must flush without any timer";
  pump.close();
  std::vector<std::string> labels;
  for (auto& b : pump.drain_batches()) labels.insert(labels.end(), b.begin(), b.end());
  ASSERT_EQ(labels.size(), 67u);
  EXPECT_EQ(labels[0], "c:a");
  EXPECT_EQ(labels[1], "n:turn/x");
  EXPECT_EQ(labels[66], "c:p64");
}

}  // namespace
}  // namespace brinvel::codex_app_server
