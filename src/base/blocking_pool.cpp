#include "base/blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace brinvel {

BlockingPool::BlockingPool(unsigned cap, std::chrono::milliseconds idle_end)
    : cap_(std::max(1u, cap)), idle_end_(idle_end) {}

BlockingPool::~BlockingPool() {
  std::vector<tasks::Thread> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    all.swap(threads_);
  }
  // A thread takes queued work before it looks at stopping_: the queue drains first.
  work_ready_.notify_all();
  for (auto& t : all) t.join();
}

void BlockingPool::post(std::function<void()> work) {
  std::vector<tasks::Thread> ended;
  {
    std::unique_lock lk(mu_);
    for (const auto id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const tasks::Thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      ended.push_back(std::move(*it));
      threads_.erase(it);
    }
    ended_.clear();
    queue_.push_back(std::move(work));
    // Each idle thread takes one queued call (a woken thread counts as idle
    // until it runs): a thread is started only for a call none would take.
    if (queue_.size() > idle_ && alive_ < cap_) {
      ++alive_;
      try {
        threads_.emplace_back("blocking pool", [this] { run(); });
      } catch (const std::system_error&) {
        --alive_;
        // With no thread left to take it, the call would wait for ever.
        if (alive_ == 0) {
          queue_.pop_back();
          throw;
        }
      }
    }
  }
  work_ready_.notify_one();
  // Threads that ended while idle have left their loop: joining them waits for nothing.
  for (auto& t : ended) t.join();
}

void BlockingPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lk.unlock();
      work();
      // What the call held goes before the lock is taken again.
      work = nullptr;
      lk.lock();
      --running_;
      if (running_ == 0 && queue_.empty()) changed_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_ready_.wait_for(lk, idle_end_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      // Idle long enough: the thread ends, and the next post joins it.
      ended_.push_back(std::this_thread::get_id());
      break;
    }
  }
  --alive_;
  changed_.notify_all();
}

void BlockingPool::join() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [this] { return queue_.empty() && running_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return alive_;
}

bool BlockingPool::wait_for_threads_at_most(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return alive_ <= n; });
}

}  // namespace brinvel
