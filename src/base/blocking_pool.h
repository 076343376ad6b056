#pragma once
// The pool for blocking work (file, process and network calls that wait): it
// starts a thread only when work is queued and no thread of it is idle, up to
// its cap, and a thread idle for `idle_end` ends. A process that queues a few
// calls at a time holds a few threads, not the cap's worth of idle stacks and
// heaps; a burst of slow calls still gets up to the cap at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_owner.h"

namespace brinvel {

class BlockingPool {
 public:
  BlockingPool(unsigned cap, std::chrono::milliseconds idle_end);
  // Lets queued and running work finish, then ends every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> work);
  // Waits until nothing is queued or running (tests and orderly exit); the
  // pool takes work again afterwards.
  void join();
  // Threads alive now, running or idle.
  std::size_t threads() const;
  // Waits up to `limit` for at most `n` threads to be alive (idle ones end
  // after `idle_end`): true when they are.
  bool wait_for_threads_at_most(std::size_t n, std::chrono::milliseconds limit);

 private:
  void run();

  const unsigned cap_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  // Signalled when work finishes or a thread ends.
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<tasks::Thread> threads_;
  std::vector<std::thread::id> ended_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace brinvel
