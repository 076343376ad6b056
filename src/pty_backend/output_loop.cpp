#include "pty_backend/output_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/task_owner.h"

namespace brinvel::pty_backend {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

OutputLoop::OutputLoop(std::function<void()> wake, std::string log_target, const char* thread_name)
    : wake_(std::move(wake)), log_target_(std::move(log_target)) {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  events_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, events_.get(), &ev);
  // The name the system shows (ps, a debugger) is the thread's own to set.
  thread_ = tasks::Thread(thread_name, [this, thread_name] {
    ::pthread_setname_np(::pthread_self(), thread_name);
    run();
  });
}

OutputLoop::~OutputLoop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  signal();
  thread_.join();
}

void OutputLoop::add(const std::shared_ptr<LoopTerminal>& t) {
  std::weak_ptr<LoopTerminal> weak = t;
  t->on_room = [this, weak] {
    if (auto live = weak.lock()) {
      std::lock_guard lk(mu_);
      resumed_.push_back(std::move(live));
    }
    signal();
  };
  {
    std::lock_guard lk(mu_);
    added_.push_back(t);
  }
  signal();
}

void OutputLoop::signal() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(events_.get(), &one, sizeof one);
  (void)ignored;
}

void OutputLoop::watch(std::uint64_t serial, Key key, int fd, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = serial << 1 | key;
  if (::epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev) != 0 && on)
    log::error(log_target_, "epoll: " + os_error_text(errno));
}

void OutputLoop::set_master(std::uint64_t serial, Entry& e, bool on) {
  if (e.master_in == on) return;
  watch(serial, kMaster, e.terminal->output_fd(), on);
  e.master_in = on;
}

void OutputLoop::run() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error(log_target_, "epoll_wait: " + os_error_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool appended = false;
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = evs[i].data.u64;
      if (key == 0) {
        if (!take_requests(appended)) return;
        continue;
      }
      auto it = entries_.find(key >> 1);
      if (it == entries_.end()) continue;
      if ((key & 1) == kPid) {
        it->second.child_gone = true;
        watch(it->first, kPid, it->second.pidfd.get(), false);
        it->second.pidfd.reset();
      }
      appended |= service(it);
    }
    if (appended && wake_) wake_();
  }
}

// Terminals added and terminals with room again; false once stopping.
bool OutputLoop::take_requests(bool& appended) {
  std::uint64_t count;
  ssize_t ignored = ::read(events_.get(), &count, sizeof count);
  (void)ignored;
  std::vector<std::shared_ptr<LoopTerminal>> added, resumed;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    added.swap(added_);
    resumed.swap(resumed_);
  }
  for (auto& t : added) {
    std::uint64_t serial = next_serial_++;
    Entry e;
    e.terminal = t;
    if (auto child = t->watched_child()) e.pidfd.reset(open_pidfd(child->pid()));
    auto [it, _] = entries_.emplace(serial, std::move(e));
    serials_[t.get()] = serial;
    if (it->second.pidfd) watch(serial, kPid, it->second.pidfd.get(), true);
    set_master(serial, it->second, true);
  }
  for (auto& t : resumed) {
    auto found = serials_.find(t.get());
    if (found == serials_.end()) continue;
    auto it = entries_.find(found->second);
    if (it != entries_.end()) appended |= service(it);
  }
  return true;
}

// Takes what the terminal holds now; once the child is gone, drains it to
// the end. True when output was added or the terminal ended.
bool OutputLoop::service(Iter it) {
  auto& e = it->second;
  auto& t = *e.terminal;
  bool appended = false;
  if (!e.output_done && t.abandoned()) e.output_done = true;
  if (!e.output_done) {
    int reads = 0;
    for (;;) {
      size_t room = t.room_or_hold();
      if (room == 0) {
        // The reader is behind: the program waits until it catches up (on_room).
        set_master(it->first, e, false);
        break;
      }
      if (!buf_) buf_ = std::make_unique<char[]>(kReadBuffer);
      ssize_t got = ::read(t.output_fd(), buf_.get(), std::min(kReadBuffer, room));
      if (got > 0) {
        t.append(buf_.get(), static_cast<size_t>(got));
        appended = true;
        // Other terminals get their turn; level triggering brings this one back.
        if (++reads >= kReadsPerTurn && !e.child_gone) {
          set_master(it->first, e, true);
          break;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (e.child_gone) e.output_done = true;
        else set_master(it->first, e, true);
        break;
      }
      // EIO is how a pseudo-terminal reports that every slave side is closed.
      e.output_done = true;
      if (got < 0 && errno != EIO) e.error = errno;
      break;
    }
    if (appended) t.turn_done();
    if (e.output_done) set_master(it->first, e, false);
  }
  // Done once the output has ended and the child is gone (its pidfd said
  // so); without a pidfd the end of the output is the end.
  if (e.output_done && (e.child_gone || !e.pidfd)) {
    finish(it);
    appended = true;
  }
  return appended;
}

void OutputLoop::finish(Iter it) {
  auto t = std::move(it->second.terminal);
  int error = it->second.error;
  if (it->second.pidfd) watch(it->first, kPid, it->second.pidfd.get(), false);
  serials_.erase(t.get());
  entries_.erase(it);
  t->output_ended(error);
  auto child = t->watched_child();
  if (!child) return;
  if (child->has_exited()) {
    auto code = child->wait();
    t->child_ended(code.ok() ? code.value() : -1);
    return;
  }
  // Without a pidfd the child may outlive its terminal: its status is
  // awaited off the loop.
  tasks::spawn("terminal child wait", tasks::kNoWait, [t, child, wake = wake_] {
    auto code = child->wait();
    t->child_ended(code.ok() ? code.value() : -1);
    if (wake) wake();
  });
}

}  // namespace brinvel::pty_backend
