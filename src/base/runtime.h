#pragma once
// The asynchronous run time: a pool of worker threads for tasks and servers,
// and a separate, larger pool for blocking work, so that slow file, process or
// network calls never starve the workers. The blocking pool grows with the
// work queued to it (base/blocking_pool.h).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// Only the pools' type is named here: the headers that pass a Runtime along
// are included nearly everywhere, and Asio's thread pool is a heavy parse. A
// file that posts into a pool itself includes <boost/asio/thread_pool.hpp>.
namespace boost::asio {
class thread_pool;
}

namespace brinvel {

class BlockingPool;

// Work that runs once on the workers after a delay, unless cancelled first.
// A timer waits instead of a sleeping thread: nothing is held until it runs.
class DelayedTask {
 public:
  struct State;
  explicit DelayedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Stops the work if it has not started: true when it will never run.
  bool cancel();
  // The work has run (or is running).
  bool started() const;

 private:
  std::shared_ptr<State> state_;
};

// Work repeated on the workers until stopped.
class RepeatedTask {
 public:
  struct State;
  explicit RepeatedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // No further run starts; a run under way finishes.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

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
  // Runs `task` on the workers after `delay`; the handle cancels it.
  DelayedTask spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Runs `task` on the workers after `first_delay`, then `period` after each
  // run ends (so runs never overlap), until the handle stops it.
  RepeatedTask spawn_every(std::chrono::milliseconds first_delay, std::chrono::milliseconds period, std::function<void()> task);
  // The workers start their threads on first use, so a process that never
  // queues work (a one-off command) starts none; the blocking pool starts a
  // thread when work finds none of its threads idle, up to its cap.
  boost::asio::thread_pool& workers() { return started(workers_, workers_once_, worker_count_); }
  BlockingPool& blocking_pool() { return *blocking_; }
  // Waits for queued work to finish (tests and orderly exit).
  void join();

 private:
  using Pool = boost::asio::thread_pool;
  static Pool& started(std::atomic<Pool*>& pool, std::once_flag& once, unsigned threads);

  unsigned worker_count_;
  std::once_flag workers_once_;
  std::atomic<Pool*> workers_{nullptr};
  std::unique_ptr<BlockingPool> blocking_;
};

}  // namespace brinvel
