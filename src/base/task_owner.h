#pragma once
// Long work on a thread of its own (a reader of a child's pipe, the wait for a
// child's exit, a loop that looks at the window now and then) has one owner:
// it joins each task when the task ends, and at the program's exit asks every
// task to stop and joins each within the task's own limit. A thread started
// and let go could still run while the exit tears down what it uses, and
// nobody could say which were left; here the exit names them.
// A thread a holder keeps and joins itself (a pool's worker, a server's loop,
// a reader the holder waits for) is a tasks::Thread, started through the
// owner too: the exit names it while it runs, and its holder joins it.
// tools/check_owned_threads.py fails on any thread started anywhere else
// (a `std::thread`, `std::jthread`, `pthread_create`, `.detach()`).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace brinvel::tasks {

// How long the exit waits for a task at most. Work that only waits on
// something outside the program (a child's exit, a pipe, a signal) has no
// limit of its own: the exit waits for it not at all, as it never did.
using Limit = std::chrono::milliseconds;
inline constexpr Limit kNoWait{0};

class Thread;

class Owner {
 public:
  Owner() = default;
  // Shuts down. An owner outlives the tasks it let go (they end by
  // leaving their entry): the process's owner is never destroyed.
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Runs `work` (callable with a std::stop_token, or with nothing) on a
  // thread of its own. Throws std::system_error, as std::thread does, when no
  // thread can be started. The token is asked to stop at shutdown: a loop
  // that waits between passes waits on it (`sleep_for` below) and so ends at
  // once. The work may hold what only moves (a file descriptor's owner, a promise).
  template <class F>
  void spawn(std::string name, Limit at_shutdown, F&& work) {
    (void)start(std::move(name), at_shutdown, as_task(std::forward<F>(work)));
  }

  // Asks every task to stop, then joins each that ends within its own limit
  // (all limits counted from now: the exit waits for the longest at most).
  // Answers the names of those still running past it; they are let go, but
  // for a held one (hold), which its holder still joins.
  // Work spawned afterwards runs as before and is asked to stop at once.
  std::vector<std::string> shutdown();

  // Tasks started and not yet ended.
  std::size_t running() const;

  // Runs `work` as spawn does, on a thread the answer holds: its holder
  // joins it (Thread::join or its destructor), not the owner. At the exit the
  // owner asks it to stop and waits for it within `at_shutdown` like any
  // task; past that it names it and leaves it to its holder.
  template <class F>
  Thread hold(std::string name, Limit at_shutdown, F&& work);

 private:
  friend class Thread;
  struct Task {
    std::string name;
    Limit limit;
    std::thread thread;
    bool ended = false;
    // Still running when the exit's wait for it ran out: no longer joinable.
    bool let_go = false;
    // A Thread holds it: the holder joins it, and nobody else.
    bool held = false;
    std::thread::id id;
  };
  using TaskRef = std::list<Task>::iterator;
  template <class F>
  static std::function<void(std::stop_token)> as_task(F&& work) {
    auto kept = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
    return [kept](std::stop_token stop) {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
        (*kept)(std::move(stop));
      else
        (*kept)();
    };
  }
  TaskRef start(std::string name, Limit at_shutdown, std::function<void(std::stop_token)> work, bool held = false);
  void finish(TaskRef self);
  // The holder's join: waits for the task to end and joins its thread. From
  // the task's own thread it cannot wait for itself: the task is handed to the
  // owner, which joins it once it has ended.
  void join_held(TaskRef task);
  std::thread::id id_of(TaskRef task) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::stop_source stop_;
  // While the exit waits, the tasks that end leave their entries to it.
  bool shutting_down_ = false;
  std::list<Task> tasks_;
};

// The process's owner, the one the program's exit shuts down. Never
// destroyed: a task left past its limit may still use it.
Owner& owner();

// A thread its holder joins, started through an owner (the process's unless
// given): what a `std::thread` member or local was, with a name the exit can
// tell and an end the exit can ask for. Joined by join() or, at the latest,
// by the destructor; a Thread moved onto one still running joins that one
// first. Its owner outlives it (the process's owner is never destroyed).
class Thread {
 public:
  Thread() = default;
  // `work` may take a std::stop_token, which the exit asks to stop.
  template <class F>
  Thread(std::string name, F&& work, Limit at_shutdown = kNoWait)
      : Thread(owner().hold(std::move(name), at_shutdown, std::forward<F>(work))) {}
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  // Started and not yet joined.
  bool joinable() const { return owner_ != nullptr; }
  // Waits for the work to end; nothing when there is none. From the thread
  // itself it does not wait: the owner joins it once it has ended.
  void join();
  std::thread::id get_id() const;

 private:
  friend class Owner;
  Thread(Owner* owner, Owner::TaskRef task) : owner_(owner), task_(task) {}
  Owner* owner_ = nullptr;
  Owner::TaskRef task_{};
};

template <class F>
Thread Owner::hold(std::string name, Limit at_shutdown, F&& work) {
  return Thread(this, start(std::move(name), at_shutdown, as_task(std::forward<F>(work)), true));
}

// The process's owner's spawn.
template <class F>
void spawn(std::string name, Limit at_shutdown, F&& work) {
  owner().spawn(std::move(name), at_shutdown, std::forward<F>(work));
}

// Waits `d` unless a stop is asked first: false when it was.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds d);

}  // namespace brinvel::tasks
