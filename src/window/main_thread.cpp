#include "window/main_thread.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brinvel::gtk {

namespace {

std::thread::id g_main_id;
std::atomic<bool> g_loop_ended{false};

struct SyncCall {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting: the work must not run
};

gboolean run_sync_call(gpointer data) {
  std::unique_ptr<std::shared_ptr<SyncCall>> holder(static_cast<std::shared_ptr<SyncCall>*>(data));
  auto& call = **holder;
  {
    std::lock_guard lk(call.mu);
    if (call.abandoned) return G_SOURCE_REMOVE;
  }
  call.work();
  {
    std::lock_guard lk(call.mu);
    call.done = true;
  }
  call.cv.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

bool run_on_main_sync(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return true;
  }
  if (g_loop_ended.load()) return false;
  auto call = std::make_shared<SyncCall>();
  // The work refers to the caller's frame; it runs only while the caller waits.
  call->work = work;
  // An idle source of the global default context: it runs on the loop's
  // thread even when the caller could acquire the context itself.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_sync_call, new std::shared_ptr<SyncCall>(call), nullptr);
  std::unique_lock lk(call->mu);
  while (!call->done) {
    if (call->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return call->done; })) break;
    if (g_loop_ended.load()) {
      call->abandoned = true;
      return false;
    }
  }
  return true;
}

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

void mark_loop_ended() { g_loop_ended.store(true); }
bool loop_ended() { return g_loop_ended.load(); }

}  // namespace brinvel::gtk
