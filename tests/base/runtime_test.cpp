// Delayed and repeated work on the run time's workers: a delayed task runs
// once after its delay unless cancelled first, and a repeated one never
// overlaps itself. A pool starts its threads when work first comes to it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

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
    EXPECT_EQ(thread_count(), before + 5) << "only the blocking pool was asked for work";
    std::promise<void> worked;
    rt.spawn([&] { worked.set_value(); });
    ASSERT_EQ(worked.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(thread_count(), before + 8);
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

}  // namespace
}  // namespace brinvel
