// The supervisor: the back-off between starts, giving up, and the stop at
// any point of a recovery (during a wait, while a start runs, from within
// the start itself).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/testing.h"
#include "base/supervisor.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Start = Supervisor::Start;

// What a plan saw: the start numbers with their times, and the give-up.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> starts;
  std::vector<std::uint32_t> delays_asked;
  std::optional<std::uint32_t> gave_up;
  std::promise<void> over;
  bool over_set = false;
  void finish() {
    if (!over_set) {
      over_set = true;
      over.set_value();
    }
  }
};

// Polls until the recovery is over (a finished plan ends it just after);
// the bound is a hang's.
bool testing_wait_idle(const Supervisor& sup) { return testing::wait_until([&] { return !sup.recovering(); }, 120s); }

TEST(Supervisor, WaitsEachDelayAndStopsAtTheRightOutcome) {
  struct Case {
    const char* name;
    std::vector<int> delays_ms;  // the wait before start n; past the end: give up
    std::vector<Start> outcomes;  // start n's outcome; past the end: Failed
    std::size_t starts;           // how many starts happen
    std::optional<std::uint32_t> gave_up;
  };
  const Case cases[] = {
      {"up at the third start", {30, 60, 90, 10}, {Start::Failed, Start::Failed, Start::Up}, 3, std::nullopt},
      {"up at once", {0}, {Start::Up}, 1, std::nullopt},
      {"the delays run out", {20, 20}, {}, 2, 2u},
      {"no first delay", {}, {}, 0, 0u},
      {"a fatal start ends it", {10, 10, 10}, {Start::Failed, Start::Fatal}, 2, 2u},
  };
  for (const auto& c : cases) {
    Runtime rt(2, 2);
    Seen seen;
    Supervisor sup(
        {[&](std::uint32_t n) -> std::optional<std::chrono::milliseconds> {
           std::lock_guard lk(seen.mu);
           seen.delays_asked.push_back(n);
           if (n > c.delays_ms.size()) return std::nullopt;
           return std::chrono::milliseconds(c.delays_ms[n - 1]);
         },
         [&](std::uint32_t n) {
           std::lock_guard lk(seen.mu);
           seen.starts.emplace_back(n, Clock::now());
           auto o = n <= c.outcomes.size() ? c.outcomes[n - 1] : Start::Failed;
           if (o == Start::Up) seen.finish();
           return o;
         },
         [&](std::uint32_t made) {
           std::lock_guard lk(seen.mu);
           seen.gave_up = made;
           seen.finish();
         }},
        &rt);
    const auto began = Clock::now();
    ASSERT_TRUE(sup.trigger()) << c.name;
    ASSERT_EQ(seen.over.get_future().wait_for(10s), std::future_status::ready) << c.name;
    ASSERT_TRUE(testing_wait_idle(sup)) << c.name;
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.starts.size(), c.starts) << c.name;
    EXPECT_EQ(seen.gave_up, c.gave_up) << c.name;
    // Each start came at least its delay after the previous one ended.
    auto previous = began;
    for (std::size_t i = 0; i < seen.starts.size(); ++i) {
      EXPECT_EQ(seen.starts[i].first, i + 1) << c.name;
      EXPECT_GE(seen.starts[i].second - previous, std::chrono::milliseconds(c.delays_ms[i])) << c.name << " start " << i + 1;
      previous = seen.starts[i].second;
    }
  }
}

TEST(Supervisor, ATriggerDuringAWaitJoinsIt) {
  Runtime rt(2, 2);
  std::atomic<int> starts{0};
  Supervisor sup({[](std::uint32_t) { return std::optional(std::chrono::milliseconds(60000)); },
                  [&](std::uint32_t) {
                    ++starts;
                    return Start::Up;
                  },
                  nullptr},
                 &rt);
  ASSERT_TRUE(sup.trigger());
  EXPECT_TRUE(sup.recovering());
  EXPECT_FALSE(sup.trigger()) << "the coming start covers a second end";
  sup.stop();
  EXPECT_EQ(starts.load(), 0);
}

// The work can end between its start and the start's report: that end is
// not lost, and a later recovery counts its starts from one again.
TEST(Supervisor, AnEndDuringTheStartGoesOnAndANewRecoveryCountsFromOne) {
  Runtime rt(2, 2);
  std::vector<std::uint32_t> numbers;
  std::mutex mu;
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  Supervisor sup({[](std::uint32_t) { return std::optional(std::chrono::milliseconds(0)); },
                  [&](std::uint32_t n) {
                    if (first.exchange(false)) {
                      inside.set_value();
                      released.wait();
                    }
                    std::lock_guard lk(mu);
                    numbers.push_back(n);
                    return Start::Up;
                  },
                  nullptr},
                 &rt);
  ASSERT_TRUE(sup.trigger());
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sup.trigger()) << "an end while starting is kept";
  release.set_value();
  ASSERT_TRUE(testing_wait_idle(sup));
  ASSERT_TRUE(sup.trigger()) << "after a start held, the next end begins a new recovery";
  ASSERT_TRUE(testing_wait_idle(sup));
  std::lock_guard lk(mu);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 1}));
}

TEST(Supervisor, AStopDuringTheWaitEndsItAndNothingStarts) {
  Runtime rt(2, 2);
  std::atomic<int> starts{0}, gave_up{0};
  Supervisor sup({[](std::uint32_t) { return std::optional(std::chrono::milliseconds(60000)); },
                  [&](std::uint32_t) {
                    ++starts;
                    return Start::Up;
                  },
                  [&](std::uint32_t) { ++gave_up; }},
                 &rt);
  ASSERT_TRUE(sup.trigger());
  // The stop must not sit out the minute's wait.
  auto stopped = std::async(std::launch::async, [&] { sup.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sup.recovering());
  EXPECT_TRUE(sup.stopped());
  EXPECT_FALSE(sup.trigger()) << "a stopped supervisor begins nothing";
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(gave_up.load(), 0) << "a stop is not giving up";
}

TEST(Supervisor, AStopWhileStartingWaitsForTheStartAndDropsItsOutcome) {
  Runtime rt(2, 2);
  std::atomic<int> starts{0}, gave_up{0};
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::atomic<bool> start_returned{false};
  Supervisor sup({[](std::uint32_t) { return std::optional(std::chrono::milliseconds(0)); },
                  [&](std::uint32_t n) {
                    ++starts;
                    if (n == 1) inside.set_value();
                    released.wait();
                    start_returned = true;
                    return Start::Failed;  // would go on at once, were it not stopped
                  },
                  [&](std::uint32_t) { ++gave_up; }},
                 &rt);
  ASSERT_TRUE(sup.trigger());
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { sup.stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "stop returned while the start still ran";
  release.set_value();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(start_returned.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts.load(), 1) << "no start after the stop";
  EXPECT_EQ(gave_up.load(), 0);
}

TEST(Supervisor, TheOwnerGoingAwayInsideItsPlanDoesNotWaitForItself) {
  Runtime rt(2, 2);
  std::promise<void> done;
  auto sup = std::make_shared<std::unique_ptr<Supervisor>>();
  *sup = std::make_unique<Supervisor>(
      Supervisor::Plan{[](std::uint32_t) { return std::optional(std::chrono::milliseconds(0)); },
                       [&, sup](std::uint32_t) {
                         // The last holder lets go from within the start.
                         sup->reset();
                         done.set_value();
                         return Start::Failed;
                       },
                       nullptr},
      &rt);
  ASSERT_TRUE((*sup)->trigger());
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  rt.join();
  EXPECT_EQ(sup->get(), nullptr);
}

}  // namespace
}  // namespace brinvel
