// Delayed and repeated work on the run time's workers: a delayed task runs
// once after its delay unless cancelled first, and a repeated one never
// overlaps itself. The workers start their threads when work first comes to
// them; the blocking pool starts one only for work no idle thread takes, never
// more than its cap, and a thread idle for long ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/blocking_pool.h"
#include "base/runtime.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RuntimePools, StartTheirThreadsOnlyWhenWorkComesToThem) {
  const auto before = thread_count();
  {
    Runtime rt(3, 5);
    EXPECT_EQ(thread_count(), before) << "a run time nobody used started threads";
    std::promise<void> ran;
    rt.spawn_blocking([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(thread_count(), before + 1) << "one blocking call needs one thread";
    std::promise<void> worked;
    rt.spawn([&] { worked.set_value(); });
    ASSERT_EQ(worked.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(thread_count(), before + 4);
  }
  EXPECT_EQ(thread_count(), before) << "the pools' threads outlived their run time";
}

TEST(DelayedTask, RunsOnceAfterItsDelay) {
  Runtime rt(2, 1);
  std::promise<Clock::time_point> ran;
  const auto start = Clock::now();
  auto task = rt.spawn_after(100ms, [&] { ran.set_value(Clock::now()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 100ms);
  EXPECT_TRUE(task.started());
  EXPECT_FALSE(task.cancel()) << "work that ran cannot be cancelled";
}

TEST(DelayedTask, ACancelledTaskNeverRunsAndLetsGoOfItsWork) {
  Runtime rt(2, 1);
  std::atomic<int> runs{0};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto task = rt.spawn_after(200ms, [&runs, held] { ++runs; });
  held.reset();
  EXPECT_TRUE(task.cancel());
  EXPECT_TRUE(task.cancel()) << "a second cancel answers the same";
  EXPECT_TRUE(watch.expired()) << "what the work held is released at the cancel";
  // A later task on the same workers runs, so the cancelled one had its chance.
  std::promise<void> later;
  rt.spawn_after(300ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(task.started());
}

TEST(RepeatedWork, RunsAgainAfterEachRunWithoutOverlapping) {
  Runtime rt(4, 1);
  std::atomic<int> runs{0}, in_flight{0}, overlaps{0};
  std::promise<void> enough;
  auto repeated = rt.spawn_every(0ms, 10ms, [&] {
    if (in_flight.fetch_add(1) > 0) ++overlaps;
    std::this_thread::sleep_for(30ms);  // longer than the period
    in_flight.fetch_sub(1);
    if (++runs == 4) enough.set_value();
  });
  ASSERT_EQ(enough.get_future().wait_for(10s), std::future_status::ready);
  repeated.stop();
  const int at_stop = runs.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(runs.load(), at_stop + 1) << "at most the run under way finishes after the stop";
  EXPECT_EQ(overlaps.load(), 0);
}

// Blocking calls held until the test opens the gate, counting those that
// started and those that finished.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int finished = 0;

  std::function<void()> call() {
    return [this] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [this] { return open; });
      ++finished;
    };
  }
  bool wait_started(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int done() {
    std::lock_guard lk(mu);
    return finished;
  }
};

TEST(BlockingPool, OneCallAtATimeKeepsOneThread) {
  const auto before = thread_count();
  BlockingPool pool(4, 1h);
  EXPECT_EQ(pool.threads(), 0u);
  Gate gate;
  gate.release();
  for (int i = 1; i <= 5; ++i) {
    pool.post(gate.call());
    pool.join();
    EXPECT_EQ(gate.done(), i);
    EXPECT_EQ(pool.threads(), 1u) << "call " << i << " found the idle thread and still started another";
  }
  EXPECT_EQ(thread_count(), before + 1);
}

TEST(BlockingPool, GrowsWithCallsWaitingUpToItsCapAndRunsThemAll) {
  struct Case {
    unsigned cap;
    int calls;
  };
  for (const auto c : {Case{4, 3}, Case{4, 4}, Case{4, 9}, Case{1, 3}}) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + ", " + std::to_string(c.calls) + " held calls");
    const auto before = thread_count();
    const auto expected = std::min<std::size_t>(c.cap, c.calls);
    Gate gate;
    {
      BlockingPool pool(c.cap, 1h);
      for (int i = 0; i < c.calls; ++i) pool.post(gate.call());
      // Every call is held, so none leaves a thread idle: each started one, up to the cap.
      EXPECT_EQ(pool.threads(), expected);
      ASSERT_TRUE(gate.wait_started(static_cast<int>(expected)));
      EXPECT_EQ(thread_count(), before + expected);
      gate.release();
      pool.join();
      EXPECT_EQ(gate.done(), c.calls) << "queued calls beyond the cap ran on the threads there were";
      EXPECT_EQ(pool.threads(), expected);
      // A call after the burst finds an idle thread.
      pool.post(gate.call());
      pool.join();
      EXPECT_EQ(pool.threads(), expected);
      EXPECT_EQ(thread_count(), before + expected);
    }
    EXPECT_EQ(gate.done(), c.calls + 1);
    EXPECT_EQ(thread_count(), before) << "the pool's threads outlived it";
  }
}

TEST(BlockingPool, AThreadIdleForItsIdleEndEndsAndANewCallStartsOneAgain) {
  const auto before = thread_count();
  BlockingPool pool(3, 50ms);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.post(gate.call());
  ASSERT_TRUE(gate.wait_started(3));
  gate.release();
  pool.join();
  // The idle end is the behaviour under test: 50 ms and a generous margin.
  ASSERT_TRUE(pool.wait_for_threads_at_most(0, 10s)) << pool.threads() << " threads still alive";
  pool.post(gate.call());
  EXPECT_EQ(pool.threads(), 1u);
  pool.join();
  EXPECT_EQ(gate.done(), 4);
  // The post joined the threads that had ended.
  EXPECT_EQ(thread_count(), before + 1);
}

TEST(BlockingPool, EndingLetsQueuedCallsFinish) {
  Gate gate;
  {
    BlockingPool pool(1, 1h);
    for (int i = 0; i < 3; ++i) pool.post(gate.call());
    ASSERT_TRUE(gate.wait_started(1));
    gate.release();
  }
  EXPECT_EQ(gate.done(), 3);
}

}  // namespace
}  // namespace brinvel
