#pragma once
// Threads for work that mostly waits (a terminal's next output, a program's
// end). Every job gets a thread at once: idle threads are reused, new ones are
// started when none is idle, and a thread idle for a minute ends. So a wait,
// however long, never holds a thread of the shared pools.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace brinvel::pty_backend {

class WaitPool {
 public:
  explicit WaitPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(60)) : idle_limit_(idle_limit) {}
  void post(std::function<void()> job);
  // The process-wide pool (never destroyed: jobs may outlive static teardown).
  static WaitPool& shared();

 private:
  void worker();
  std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

}  // namespace brinvel::pty_backend
