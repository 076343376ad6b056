#include "base/task_owner.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace brinvel::tasks {

Owner::~Owner() { (void)shutdown(); }

Owner::TaskRef Owner::start(std::string name, Limit at_shutdown, std::function<void(std::stop_token)> work,
                            bool held) {
  std::unique_lock lk(mu_);
  auto self = tasks_.insert(tasks_.end(), Task{std::move(name), at_shutdown, {}, false, false, held, {}});
  try {
    // The thread takes the lock before it runs its work, so it finds its
    // entry complete, its handle included.
    self->thread = std::thread([this, self, stop = stop_.get_token(), work = std::move(work)]() mutable {
      { std::lock_guard started(mu_); }
      try {
        work(stop);
      } catch (const std::exception& e) {
        log::error("brinvel_lib", "[tasks] " + self->name + " 以异常结束: " + e.what());
      }
      // What the work held goes before the task counts as ended.
      work = nullptr;
      finish(self);
    });
  } catch (...) {
    tasks_.erase(self);
    throw;
  }
  self->id = self->thread.get_id();
  return self;
}

void Owner::finish(TaskRef self) {
  // A thread cannot join itself: each ending task joins those that ended
  // before it (they have left their work: joining waits for nothing), so at
  // most one ended thread keeps its stack until the next one ends. While the
  // exit waits, it joins them itself.
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    if (!shutting_down_)
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it != self && it->ended && !it->let_go && !it->held) {
          ended.push_back(std::move(it->thread));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
    // One the exit let go has no handle left to join: its entry goes with it.
    if (self->let_go)
      tasks_.erase(self);
    else
      self->ended = true;
  }
  changed_.notify_all();
  for (auto& t : ended) t.join();
}

std::vector<std::string> Owner::shutdown() {
  stop_.request_stop();
  const auto from = std::chrono::steady_clock::now();
  std::vector<std::thread> joined;
  std::vector<std::string> left;
  {
    std::unique_lock lk(mu_);
    shutting_down_ = true;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->let_go) {
        ++it;
        continue;
      }
      const bool ended = changed_.wait_until(lk, from + it->limit, [&] { return it->ended; });
      if (it->held) {
        // Its holder joins it, ended or not; one still running is named.
        if (!ended) left.push_back(it->name);
        ++it;
      } else if (ended) {
        joined.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        // Past its own limit: the process's end stops it.
        left.push_back(it->name);
        it->thread.detach();
        it->let_go = true;
        ++it;
      }
    }
    shutting_down_ = false;
  }
  for (auto& t : joined) t.join();
  if (!left.empty()) {
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    log::info("brinvel_lib", "[shutdown] 仍在进行、不再等待的后台任务: " + names);
  }
  return left;
}

std::size_t Owner::running() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.ended; }));
}

void Owner::join_held(TaskRef task) {
  std::thread thread;
  {
    std::unique_lock lk(mu_);
    if (task->id == std::this_thread::get_id()) {
      // Handed over: the next task to end (or the exit) joins it.
      task->held = false;
      return;
    }
    changed_.wait(lk, [&] { return task->ended; });
    thread = std::move(task->thread);
    tasks_.erase(task);
  }
  thread.join();
}

std::thread::id Owner::id_of(TaskRef task) const {
  std::lock_guard lk(mu_);
  return task->id;
}

Thread::Thread(Thread&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), task_(other.task_) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    owner_ = std::exchange(other.owner_, nullptr);
    task_ = other.task_;
  }
  return *this;
}

void Thread::join() {
  if (!owner_) return;
  std::exchange(owner_, nullptr)->join_held(task_);
}

std::thread::id Thread::get_id() const { return owner_ ? owner_->id_of(task_) : std::thread::id{}; }

Owner& owner() {
  static Owner* o = new Owner();
  return *o;
}

bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The wait answers its predicate alike at the time's end and at a stop: the token tells them apart.
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace brinvel::tasks
