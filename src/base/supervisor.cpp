#include "base/supervisor.h"

#include <condition_variable>
#include <mutex>

#include "base/runtime.h"

namespace brinvel {

namespace {
// The supervisor whose plan runs on this thread: a stop from within the plan
// (its owner going away in a callback) must not wait for itself.
thread_local const void* g_in_plan = nullptr;
struct InPlan {
  const void* saved;
  explicit InPlan(const void* core) : saved(g_in_plan) { g_in_plan = core; }
  ~InPlan() { g_in_plan = saved; }
};
}  // namespace

struct Supervisor::Core : std::enable_shared_from_this<Supervisor::Core> {
  Core(Plan p, Runtime& r) : plan(std::move(p)), rt(r) {}
  Plan plan;
  Runtime& rt;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool active = false;  // a recovery is waiting or starting
  bool starting = false;
  // The work ended again while its start ran: an Up does not end the recovery.
  bool again = false;
  std::uint32_t attempts = 0;
  std::optional<DelayedTask> wait;

  // Under mu: the recovery is over.
  void end_locked() {
    active = false;
    wait.reset();
    cv.notify_all();
  }

  void next() {
    std::uint32_t n;
    {
      std::lock_guard lk(mu);
      if (stopped) return end_locked();
      n = attempts + 1;
    }
    // The plan's rules run outside the lock: they may read their owner's state.
    std::optional<std::chrono::milliseconds> delay = std::chrono::milliseconds(0);
    if (plan.delay) {
      InPlan in(this);
      delay = plan.delay(n);
    }
    if (!delay) return give_up(n - 1);
    std::lock_guard lk(mu);
    if (stopped) return end_locked();
    attempts = n;
    auto self = shared_from_this();
    wait = rt.spawn_after(*delay, [self, n] {
      // The start may block (a handshake, a child's first answer): the
      // blocking pool takes it, never the workers.
      self->rt.spawn_blocking([self, n] { self->attempt(n); });
    });
  }

  void attempt(std::uint32_t n) {
    {
      std::lock_guard lk(mu);
      if (stopped) return end_locked();
      starting = true;
      again = false;
    }
    Start outcome;
    {
      InPlan in(this);
      outcome = plan.start(n);
    }
    {
      std::lock_guard lk(mu);
      starting = false;
      if (stopped) return end_locked();
      if (outcome == Start::Up && again) outcome = Start::Failed;
      again = false;
      if (outcome == Start::Up) return end_locked();
    }
    if (outcome == Start::Failed) return next();
    give_up(n);
  }

  void give_up(std::uint32_t made) {
    {
      std::lock_guard lk(mu);
      const bool was_stopped = stopped;
      end_locked();
      if (was_stopped) return;
    }
    if (!plan.gave_up) return;
    InPlan in(this);
    plan.gave_up(made);
  }
};

Supervisor::Supervisor(Plan plan, Runtime* runtime)
    : core_(std::make_shared<Core>(std::move(plan), runtime ? *runtime : Runtime::global())) {}

Supervisor::~Supervisor() { stop(); }

bool Supervisor::trigger() {
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return false;
    if (core_->active) {
      // During a wait the coming start covers it; during a start the work
      // may have ended after it came up, so the recovery goes on.
      if (!core_->starting) return false;
      core_->again = true;
      return true;
    }
    core_->active = true;
    core_->attempts = 0;
  }
  core_->next();
  return true;
}

void Supervisor::stop() {
  std::unique_lock lk(core_->mu);
  core_->stopped = true;
  // A wait whose timer has not fired ends here; one that has fired reaches
  // attempt(), which sees the stop and ends the recovery.
  if (core_->wait && core_->wait->cancel() && !core_->starting) core_->end_locked();
  if (g_in_plan == core_.get()) return;
  core_->cv.wait(lk, [&] { return !core_->active; });
}

bool Supervisor::stopped() const {
  std::lock_guard lk(core_->mu);
  return core_->stopped;
}

bool Supervisor::recovering() const {
  std::lock_guard lk(core_->mu);
  return core_->active;
}

}  // namespace brinvel
