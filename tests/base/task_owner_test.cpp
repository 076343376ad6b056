// The task owner: long work runs on threads it joins, an ended task leaves no
// thread behind, and at the exit every task is asked to stop and joined
// within its own limit; one still running past it is named and let go. A
// thread a holder keeps (tasks::Thread) is joined by its holder alone.
#include "base/task_owner.h"
#include "base/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brinvel::tasks {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskOwner, EndedTasksAreJoinedAndLeaveNoThreadBehind) {
  Owner owner;
  const auto before = thread_count();
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    auto ended = done.get_future();
    // What only moves goes with the work.
    owner.spawn("short", Limit{60s},
                [p = std::move(done), held = std::make_unique<int>(i)]() mutable { p.set_value(); });
    ended.wait();
  }
  // The last task may still be leaving; the one after it joins it.
  std::promise<void> release;
  std::promise<void> started;
  owner.spawn("blocked", Limit{60s}, [&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  // On a busy machine a thread whose work has ended may not have been
  // scheduled to leave yet; the ones that ended are joined as they leave, so
  // the count comes down to the blocked task and at most one leaving. An
  // owner whose ended tasks kept running would hold it up until the test's
  // own time limit fails it.
  while (thread_count() > before + 2) std::this_thread::sleep_for(1ms);
  EXPECT_LE(thread_count(), before + 2) << "tasks that ended kept their threads";
  release.set_value();
  EXPECT_TRUE(owner.shutdown().empty());
  EXPECT_EQ(owner.running(), 0u);
}

TEST(TaskOwner, ShutdownStopsWaitingLoopsAndJoinsThem) {
  Owner owner;
  std::atomic<int> passes{0};
  std::atomic<bool> left_loop{false};
  std::promise<void> first;
  auto ready = first.get_future();
  owner.spawn("loop", Limit{60s}, [&, p = std::move(first)](std::stop_token stop) mutable {
    p.set_value();
    while (sleep_for(stop, 1h)) ++passes;
    left_loop = true;
  });
  ready.wait();
  // The loop would sleep for an hour; the stop ends its wait, and the join
  // means it has left its loop when shutdown returns.
  EXPECT_TRUE(owner.shutdown().empty());
  EXPECT_TRUE(left_loop.load());
  EXPECT_EQ(passes.load(), 0);
}

TEST(TaskOwner, ShutdownWaitsNoLongerThanTheLimitsAndNamesWhatIsLeft) {
  // Past their limits the tasks still run and use their owner: it outlives them.
  static auto* owner = new Owner();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto all_done = std::make_shared<std::promise<void>>();
  auto done = all_done->get_future();
  for (const char* name : {"deaf one", "deaf two", "deaf three"})
    owner->spawn(name, Limit{300ms}, [released, finished, all_done] {
      released.wait();  // deaf to the stop
      if (++*finished == 3) all_done->set_value();
    });
  std::atomic<bool> quick_ended{false};
  owner->spawn("listens", Limit{300ms}, [&](std::stop_token stop) {
    while (sleep_for(stop, 1h)) {
    }
    quick_ended = true;
  });
  const auto from = std::chrono::steady_clock::now();
  auto left = owner->shutdown();
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_EQ(left, (std::vector<std::string>{"deaf one", "deaf two", "deaf three"}));
  EXPECT_TRUE(quick_ended.load());
  // The limits count from one moment: three tasks of 300 ms cost 300 ms
  // (and the wakeups' delay on a loaded machine), not 900.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 800ms);
  release->set_value();
  done.wait();
}

TEST(TaskOwner, WorkThatThrowsEndsItsTaskOnly) {
  Owner owner;
  std::promise<void> threw;
  auto after = threw.get_future();
  owner.spawn("throws", Limit{60s}, [p = std::move(threw)]() mutable {
    p.set_value();
    throw std::runtime_error("the work failed");
  });
  after.wait();
  std::promise<int> answer;
  auto got = answer.get_future();
  owner.spawn("answers", Limit{60s}, [&] { answer.set_value(7); });
  EXPECT_EQ(got.get(), 7);
  EXPECT_TRUE(owner.shutdown().empty());
  EXPECT_EQ(owner.running(), 0u);
}

// A held thread: its holder's join waits for the work, the owner never joins
// it (nor lets it go) behind the holder's back, and the exit names it while
// it runs and asks it to stop.
TEST(OwnedThread, ItsHolderJoinsItAndTheExitNamesItWhileItRuns) {
  Owner owner;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ended{false};
  Thread held = owner.hold("held loop", kNoWait, [&, released] {
    released.wait();
    ended = true;
  });
  ASSERT_TRUE(held.joinable());
  EXPECT_NE(held.get_id(), std::thread::id{});
  // Tasks that end around it do not take it for one of theirs.
  std::promise<void> other_done;
  owner.spawn("short", Limit{60s}, [&] { other_done.set_value(); });
  other_done.get_future().wait();
  EXPECT_EQ(owner.shutdown(), (std::vector<std::string>{"held loop"}));
  EXPECT_TRUE(held.joinable()) << "the exit let go of a thread its holder joins";
  release.set_value();
  held.join();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(held.joinable());
  EXPECT_EQ(owner.running(), 0u);

  // A stop-aware one ends at the exit's stop; its holder's destructor joins it.
  Owner fresh;
  std::atomic<bool> left_loop{false};
  {
    std::promise<void> started;
    Thread loop = fresh.hold("stops", Limit{60s}, [&](std::stop_token stop) {
      started.set_value();
      while (sleep_for(stop, 1h)) {
      }
      left_loop = true;
    });
    started.get_future().wait();
    EXPECT_TRUE(fresh.shutdown().empty());
  }
  EXPECT_TRUE(left_loop.load());
}

TEST(OwnedThread, MovedJoinedAndDroppedFromItsOwnThread) {
  Owner owner;
  std::atomic<int> runs{0};
  Thread t = owner.hold("first", kNoWait, [&] { ++runs; });
  // Moved onto a running one: that one is joined first, as nothing may be lost.
  std::promise<void> go;
  auto gate = go.get_future().share();
  Thread second = owner.hold("second", kNoWait, [&, gate] {
    gate.wait();
    ++runs;
  });
  go.set_value();
  t = std::move(second);
  EXPECT_FALSE(second.joinable());
  t.join();
  EXPECT_EQ(runs.load(), 2);

  // A work that drops its own handle (the last owner of what holds it) does
  // not wait for itself; the owner joins it once it has ended.
  auto slot = std::make_shared<Thread>();
  std::promise<void> handed;
  auto handed_over = handed.get_future();
  std::promise<void> placed;
  auto in_place = placed.get_future().share();
  *slot = owner.hold("drops itself", kNoWait, [slot, in_place, &handed]() mutable {
    in_place.wait();
    auto self = std::move(slot);
    self->join();
    handed.set_value();
  });
  slot.reset();
  placed.set_value();
  handed_over.wait();
  // The work still has its last statement to leave after saying it handed
  // over; once it has left the owner counts it gone, and a shutdown that
  // waits for nobody finds nothing running.
  ASSERT_TRUE(brinvel::testing::wait_until([&] { return owner.running() == 0u; }));
  EXPECT_TRUE(owner.shutdown().empty());
}

}  // namespace
}  // namespace brinvel::tasks
