#include "pty_backend/wait_pool.h"

#include <thread>

#include "base/log.h"

namespace brinvel::pty_backend {

WaitPool& WaitPool::shared() {
  static WaitPool* pool = new WaitPool();
  return *pool;
}

void WaitPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the job waits for the next free one.
    log::error("brinvel_lib::pty_backend", std::string("wait pool: cannot start a thread: ") + e.what());
  }
}

void WaitPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
    ++idle_;
    bool more = cv_.wait_for(lk, idle_limit_, [&] { return !jobs_.empty(); });
    --idle_;
    if (!more) return;
  }
}

}  // namespace brinvel::pty_backend
