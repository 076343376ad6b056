#include "base/runtime.h"

#include "base/blocking_pool.h"
#include "base/cpus.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace brinvel {

namespace {
// A blocking thread left idle this long ends: a burst of slow calls (the
// start's) does not keep its threads' stacks for the rest of the session.
constexpr std::chrono::seconds kBlockingIdleEnd{30};
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : worker_count_(workers), blocking_(std::make_unique<BlockingPool>(blocking, kBlockingIdleEnd)) {}

Runtime::~Runtime() {
  join();
  delete workers_.load();
  blocking_.reset();
}

Runtime::Pool& Runtime::started(std::atomic<Pool*>& pool, std::once_flag& once, unsigned threads) {
  std::call_once(once, [&] { pool.store(new Pool(threads), std::memory_order_release); });
  return *pool.load(std::memory_order_acquire);
}

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while static objects are torn down.
  // A worker for each processor the process may run on (pinned to two, two).
  static Runtime* rt = new Runtime(std::max(2u, usable_cpus()), 32);
  return *rt;
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(workers(), std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { blocking_->post(std::move(work)); }

struct DelayedTask::State {
  enum Phase { Pending, Started, Cancelled };
  explicit State(boost::asio::thread_pool& pool, std::function<void()> w) : timer(pool), work(std::move(w)) {}
  std::mutex mu;
  boost::asio::steady_timer timer;
  std::function<void()> work;
  std::atomic<Phase> phase{Pending};
};

bool DelayedTask::cancel() {
  auto pending = State::Pending;
  if (!state_->phase.compare_exchange_strong(pending, State::Cancelled)) return state_->phase.load() == State::Cancelled;
  std::lock_guard lk(state_->mu);
  state_->timer.cancel();
  // The work and what it holds go now, not when the timer would have fired.
  state_->work = nullptr;
  return true;
}

bool DelayedTask::started() const { return state_->phase.load() == State::Started; }

DelayedTask Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto st = std::make_shared<DelayedTask::State>(workers(), std::move(task));
  std::lock_guard lk(st->mu);
  st->timer.expires_after(delay);
  st->timer.async_wait([st](const boost::system::error_code&) {
    // A cancelled task may still see its timer fire: the phase decides.
    auto pending = DelayedTask::State::Pending;
    if (!st->phase.compare_exchange_strong(pending, DelayedTask::State::Started)) return;
    std::function<void()> work;
    {
      std::lock_guard lk(st->mu);
      work = std::move(st->work);
    }
    work();
  });
  return DelayedTask(st);
}

struct RepeatedTask::State {
  std::mutex mu;
  bool stopped = false;
  std::optional<DelayedTask> next;
  std::function<void()> task;
};

void RepeatedTask::stop() {
  std::lock_guard lk(state_->mu);
  state_->stopped = true;
  if (state_->next) state_->next->cancel();
}

namespace {
// Each run arms the next one, so a slow run never overlaps the next.
void arm_next(Runtime& rt, std::chrono::milliseconds delay, std::chrono::milliseconds period,
              const std::shared_ptr<RepeatedTask::State>& st) {
  std::lock_guard lk(st->mu);
  if (st->stopped) return;
  st->next = rt.spawn_after(delay, [&rt, period, st] {
    st->task();
    arm_next(rt, period, period, st);
  });
}
}  // namespace

RepeatedTask Runtime::spawn_every(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                                  std::function<void()> task) {
  auto st = std::make_shared<RepeatedTask::State>();
  st->task = std::move(task);
  arm_next(*this, first_delay, period, st);
  return RepeatedTask(st);
}

void Runtime::join() {
  // A pool nobody used has no threads to wait for.
  if (auto* p = workers_.load(std::memory_order_acquire)) p->join();
  blocking_->join();
}

}  // namespace brinvel
