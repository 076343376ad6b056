#pragma once
// The asynchronous run time: a pool of worker threads for tasks and servers,
// and a separate, larger pool for blocking work, so that slow file, process or
// network calls never starve the workers.
#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

namespace brinvel {

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide run time, created on first use.
  static Runtime& global();

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  boost::asio::thread_pool& workers() { return workers_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // Waits for queued work to finish (tests and orderly exit).
  void join();

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace brinvel
