#pragma once
// Long work on a thread of its own (a reader of a child's pipe, the wait for a
// child's exit, a loop that looks at the window now and then) has one owner:
// it joins each task when the task ends, and at the program's exit asks every
// task to stop and joins each within the task's own limit. A thread started
// and let go could still run while the exit tears down what it uses, and
// nobody could say which were left; here the exit names them.
// tools/check_owned_threads.py fails on a thread started anywhere else without
// a holder that joins it (a `.detach()`, or a `std::thread` made and dropped).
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
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
    start(std::move(name), at_shutdown, [held](std::stop_token stop) {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
        (*held)(std::move(stop));
      else
        (*held)();
    });
  }

  // Asks every task to stop, then joins each that ends within its own limit
  // (all limits counted from now: the exit waits for the longest at most).
  // Answers the names of those still running past it; they are let go.
  // Work spawned afterwards runs as before and is asked to stop at once.
  std::vector<std::string> shutdown();

  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  struct Task {
    std::string name;
    Limit limit;
    std::thread thread;
    bool ended = false;
    // Still running when the exit's wait for it ran out: no longer joinable.
    bool let_go = false;
  };
  void start(std::string name, Limit at_shutdown, std::function<void(std::stop_token)> work);
  void finish(std::list<Task>::iterator self);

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

// The process's owner's spawn.
template <class F>
void spawn(std::string name, Limit at_shutdown, F&& work) {
  owner().spawn(std::move(name), at_shutdown, std::forward<F>(work));
}

// Waits `d` unless a stop is asked first: false when it was.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds d);

}  // namespace brinvel::tasks
