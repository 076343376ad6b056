/*
 * Runs a child process and exchanges JSON-RPC lines with it over its pipes. A request registers a
 * slot in pending_, queues its frame for the writer task and sleeps until the reader task
 * completes the slot, the child ends or time runs out. Other traffic from the child becomes events
 * in a shared queue, and a sweeper task answers the child's own requests when the client is too
 * late. The tasks hold the Peer only weakly, so dropping it ends them. mu_ guards pending_,
 * server_requests_ and closed_; it may be held while taking a slot's lock, not the reverse.
 */
#include "base/json_rpc_peer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/line_splitter.h"
#include "base/log.h"
#include "base/piped_child.h"
#include "base/spawn.h"
#include "base/task_owner.h"

namespace brinvel::json_rpc {

namespace {
// Once this many stderr lines are kept, each new one pushes out the oldest.
constexpr std::size_t kTailLines = 200;

std::string code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Reads the pipe to its end, handing each read's complete lines to `on_lines`
// (which answers false to stop early); the errno of a failed read, else 0.
template <class OnLines>
int read_lines(int fd, text::LineSplitter& split, OnLines&& on_lines) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read without any data being lost, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Stopping early returns 0 just like end of file. The descriptor stays open either way;
    // closing it is up to the caller.
    if (!on_lines(split.push(std::string_view(buf, static_cast<std::size_t>(n))))) return 0;
  }
}

}  // namespace

// Each kind reads its own fields, so whoever builds the error must fill them: Timeout needs method
// and millis, Exited needs code and stderr_lines.
FailureText PeerError::text() const {
  switch (kind) {
    case Kind::Spawn: return "启动 " + peer + " 失败: " + detail;
    case Kind::Exited:
      return peer + " 已退出（exit code: " + code_text(code) + "）" +
             (stderr_lines.empty() ? std::string() : "；最近 stderr:\n" + join(stderr_lines, "\n"));
    case Kind::Write: return "向 " + short_name + " 写入失败: " + detail;
    case Kind::Rpc: return "请求 " + method + " 失败: " + rpc.text();
    case Kind::Timeout: return "请求 " + method + " 超时（" + std::to_string(millis) + " ms）";
    case Kind::Closed: return "连接已关闭";
    case Kind::UnknownServerRequest: return "反向请求 " + (id ? id->text() : std::string()) + " 不存在或已被应答";
  }
  return detail;
}

// ---- event queue ---------------------------------------------------------------

void EventQueue::push(PeerEvent e) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
  }
  cv_.notify_all();
}
void EventQueue::add_producer() {
  std::lock_guard lk(mu_);
  ++producers_;
}
// The count must drop only after the producer's last push, otherwise closed() could report the end
// while an event is still to come.
void EventQueue::producer_done() {
  {
    std::lock_guard lk(mu_);
    --producers_;
  }
  // A consumer waiting on an empty queue has to wake up to notice that the last producer is gone.
  cv_.notify_all();
}
bool EventQueue::closed() const {
  std::lock_guard lk(mu_);
  return producers_ <= 0 && q_.empty();
}
// Events still queued are handed out even after the producers have finished. An empty result means
// either that the deadline passed or that nothing more will come; closed() tells the two apart.
std::optional<PeerEvent> EventQueue::pop_until(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return !q_.empty() || producers_ <= 0; });
  if (q_.empty()) return std::nullopt;
  auto e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// ---- internals -------------------------------------------------------------------

struct Peer::Slot {
  // Guards value. The two flags around it are set before the thread that reads them can reach
  // them: whole before the slot enters pending_, by_exit before complete().
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> value;
  bool dropped = false;
  // The whole answer object is wanted (request_answer), whatever its members.
  bool whole = false;
  // Failed because the child ended before answering.
  bool by_exit = false;
  // Storing the value under the lock also publishes what was written to the slot before, which is
  // how the waiter gets to see by_exit.
  void complete(Outcome o) {
    {
      std::lock_guard lk(mu);
      value = std::move(o);
    }
    cv.notify_all();
  }
};

// Shared between the Peer and the writer task, so the queue stays valid for the task after the
// Peer is gone. mu guards all the members below it.
struct Peer::Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;  // no more frames will come
  bool ended = false;   // the thread is gone
};

// Kept apart from the Peer so that the sweeper can sleep on it without keeping the Peer alive.
struct SweeperWake {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

Peer::Peer(PeerOptions options) : options_(std::move(options)) {}

PeerError Peer::error(PeerError::Kind kind, FailureText detail) const {
  PeerError e{kind, std::move(detail)};
  e.peer = options_.names.peer;
  e.short_name = options_.names.short_name;
  return e;
}

// Frames already queued are still written; after that the writer closes the child's stdin, which
// the child sees as end of input. Letting go of writer_ makes later write_frame() calls answer
// Closed, and a second call here does nothing.
void Peer::close_writer() {
  std::lock_guard lk(writer_mu_);
  if (writer_) {
    std::lock_guard wl(writer_->mu);
    writer_->closed = true;
    writer_->cv.notify_all();
  }
  writer_.reset();
}

// Does not wait for the tasks. It can even run on one of them, when that task's temporary
// reference turns out to be the last.
Peer::~Peer() {
  close_writer();
  // wake_ is still null when spawn() gave up because a pipe was missing.
  if (wake_) {
    std::lock_guard lk(wake_->mu);
    wake_->stop = true;
    wake_->cv.notify_all();
  }
  // PipedChild's destructor kills a child still running and reaps it.
  std::lock_guard lk(child_mu_);
  child_.reset();
}

PeerResult<std::pair<std::shared_ptr<Peer>, std::shared_ptr<EventQueue>>> Peer::spawn(
    PeerOptions options) {
  process::Command cmd(options.program, options.args);
  for (const auto& [k, v] : options.env) cmd.env[k] = v;
  if (options.cwd) cmd.cwd = *options.cwd;
  auto started = process::spawn_piped(cmd);
  if (!started.ok()) {
    std::string args;
    for (std::size_t i = 0; i < options.args.size(); ++i) args += (i ? ", \"" : "\"") + options.args[i] + "\"";
    std::string cwd = options.cwd ? "Some(\"" + *options.cwd + "\")" : std::string("None");
    PeerError e{PeerError::Kind::Spawn, options.program + " [" + args + "]（cwd=" + cwd + "）: " + started.error().message()};
    e.peer = options.names.peer;
    e.short_name = options.names.short_name;
    e.cause = started.error().text();
    return e;
  }
  auto child = std::move(started).value();
  // options is moved from here on, so the code below reads the names through c->options_.
  std::shared_ptr<Peer> c(new Peer(std::move(options)));
  int in = child->take_stdin(), out = child->take_stdout(), errfd = child->take_stderr();
  if (in < 0) return c->error(PeerError::Kind::Spawn, "拿不到子进程 stdin");
  if (out < 0) return c->error(PeerError::Kind::Spawn, "拿不到子进程 stdout");
  if (errfd < 0) return c->error(PeerError::Kind::Spawn, "拿不到子进程 stderr");
  c->pid_ = child->pid();
  c->child_ = std::move(child);
  c->events_ = std::make_shared<EventQueue>();
  // Both producers are counted before their tasks start; a consumer polling early would otherwise
  // take the queue for finished.
  c->events_->add_producer();  // reader
  c->events_->add_producer();  // stderr
  c->writer_ = std::make_shared<Writer>();
  c->wake_ = std::make_shared<SweeperWake>();
  // Copies for the tasks, which may still be logging after the Peer is destroyed.
  const int pid = c->pid_;
  const PeerNames names = c->options_.names;

  // Captures the shared Writer but no Peer, and owns the stdin descriptor until it closes it at
  // the end.
  tasks::spawn("json-rpc writer", tasks::kNoWait, [w = c->writer_, in, pid, names] {
    for (;;) {
      std::string frame;
      {
        std::unique_lock lk(w->mu);
        w->cv.wait(lk, [&] { return w->closed || !w->frames.empty(); });
        // Being closed is not enough to leave: the loop goes on until the queue is empty, so a
        // last frame queued before close_writer() still goes out.
        if (w->frames.empty()) break;
        frame = std::move(w->frames.front());
        w->frames.pop_front();
      }
      // A child that died mid-frame gives EPIPE here, never a SIGPIPE ending the program.
      if (int e = process::write_to_child(in, frame)) {
        log::warn(names.client_target, "写 " + names.peer + " stdin 失败（pid=" + std::to_string(pid) + "）: " +
                                     AppError::io_message(std::error_code(e, std::generic_category())));
        break;
      }
    }
    {
      // From here on write_frame() reports a Write error instead of queuing frames that nobody
      // would send. Requests already waiting are not failed here; their timeout or the reader's
      // exit handling ends them.
      std::lock_guard lk(w->mu);
      w->ended = true;
      w->frames.clear();
    }
    ::close(in);
    log::debug(names.client_target, names.peer + " writer 线程退出（pid=" + std::to_string(pid) + "）");
  });
  // A strong reference in the tasks would keep the Peer from being destroyed while the child runs.
  std::weak_ptr<Peer> weak = c;
  tasks::spawn("json-rpc stderr reader", tasks::kNoWait,
               [weak, errfd, events = c->events_, pid, names] { stderr_loop(weak, errfd, events, pid, names); });
  tasks::spawn("json-rpc reader", tasks::kNoWait,
               [weak, out, events = c->events_, pid, names] { reader_loop(weak, out, events, pid, names); });
  tasks::spawn("json-rpc sweeper", tasks::kNoWait, [weak, wake = c->wake_] { sweeper_loop(weak, wake); });
  return std::make_pair(c, c->events_);
}

// Goes on draining after the Peer is gone, so a child that is still running does not block on a
// full stderr pipe.
void Peer::stderr_loop(std::weak_ptr<Peer> weak, int fd, std::shared_ptr<EventQueue> events, int pid,
                       PeerNames names) {
  text::LineSplitter split(names.protocol_target, names.peer);
  const int failure = read_lines(fd, split, [&](std::vector<std::string> lines) {
    for (auto& l : lines) {
      if (auto c = weak.lock()) {
        std::lock_guard lk(c->tail_mu_);
        if (c->tail_.size() >= kTailLines) c->tail_.pop_front();
        // Copied, since the same line is moved into the event below.
        c->tail_.push_back(l);
      }
      PeerEvent e;
      e.kind = PeerEvent::Kind::Stderr;
      e.line = std::move(l);
      events->push(std::move(e));
    }
    return true;
  });
  if (failure)
    log::debug(names.client_target, "读 " + names.peer + " stderr 结束（pid=" + std::to_string(pid) + "）: " +
                                        AppError::io_message(std::error_code(failure, std::generic_category())));
  // Text after the last newline is still delivered as an event.
  if (auto last = split.finish()) {
    PeerEvent e;
    e.kind = PeerEvent::Kind::Stderr;
    e.line = std::move(*last);
    events->push(std::move(e));
  }
  ::close(fd);
  events->producer_done();
}

// Runs with mu_ held. Replies are collected in frames so that the caller can send them once the
// lock is released.
void Peer::handle_lines(const std::vector<std::string>& lines, Clock::time_point read_at,
                                   std::vector<std::string>& frames) {
  for (const auto& l : lines) {
    auto m = classify_line(l);
    // Must come before the switch: an answer wanted whole may be classified as Unrecognized and
    // would otherwise end up as an event.
    if (take_whole_answer(m)) continue;
    PeerEvent e;
    switch (m.kind) {
      case InboundMessage::Kind::Unrecognized:
        e.kind = PeerEvent::Kind::Unrecognized;
        e.line = l;
        events_->push(std::move(e));
        break;
      case InboundMessage::Kind::Notification:
        e.kind = PeerEvent::Kind::Notification;
        e.method = std::move(m.method);
        e.params = std::move(m.params);
        events_->push(std::move(e));
        break;
      case InboundMessage::Kind::ServerRequest: {
        // try_emplace leaves an existing entry alone, so the old method is still there for the log
        // and the error reply. The child gets an error for the earlier request, and the new one
        // takes over the entry.
        auto [it, fresh] = server_requests_.try_emplace(*m.id);
        if (!fresh) {
          log::warn(options_.names.dispatch_target, options_.names.peer + " 反向请求 id " + m.id->text() + " 被复用（旧 method=" +
                                         it->second.method + "，新 method=" + m.method + "）");
          frames.push_back(error_frame(
              *m.id, RpcError{-32603, "request id reused before the previous `" + it->second.method + "` was answered",
                              std::nullopt}));
        }
        // The method is copied here because it is moved into the event below. The deadline counts
        // from when the line was read, not from when the client sees the event.
        it->second = ServerRequestEntry{m.method, read_at + options_.reverse_timeout};
        e.kind = PeerEvent::Kind::ServerRequest;
        e.id = m.id;
        e.method = std::move(m.method);
        e.params = std::move(m.params);
        events_->push(std::move(e));
        break;
      }
      case InboundMessage::Kind::Response: {
        if (!m.id->is_int()) {
          log::warn(options_.names.dispatch_target, "收到字符串 id 的响应，无法配对: " + m.id->text());
          break;
        }
        // Our own ids count up from next_id_. A negative id such as -1 turns into
        // 18446744073709551615 and is reported as unclaimed.
        auto key = static_cast<std::uint64_t>(std::get<0>(m.id->value));
        auto it = pending_.find(key);
        if (it == pending_.end()) {
          log::warn(options_.names.dispatch_target, "收到无人认领的响应 id=" + m.id->text() + "（可能已本地超时）");
          break;
        }
        // The slot is copied out first because erasing destroys the map's reference. With the
        // entry gone, a second response to the same id is only logged.
        auto slot = it->second.second;
        pending_.erase(it);
        if (m.error) slot->complete(*m.error);
        else slot->complete(m.result ? *m.result : Json());
        break;
      }
    }
  }
}

// Feeds stdout to handle_lines() until the pipe ends, then finds out how the child ended, fails
// the requests still waiting and announces the exit.
void Peer::reader_loop(std::weak_ptr<Peer> weak, int fd, std::shared_ptr<EventQueue> events, int pid,
                       PeerNames names) {
  text::LineSplitter split(names.protocol_target, names.peer);
  const int failure = read_lines(fd, split, [&](std::vector<std::string> lines) {
    // The Peer is held for one batch only; once it is gone, reading stops.
    auto c = weak.lock();
    if (!c) return false;
    auto read_at = c->now();
    std::vector<std::string> frames;
    {
      std::lock_guard lk(c->mu_);
      c->handle_lines(lines, read_at, frames);
    }
    // Sent after mu_ is released, so queuing never happens under it.
    c->send_frames(std::move(frames));
    return true;
  });
  if (failure)
    log::warn(names.client_target, "读 " + names.peer + " stdout 失败（pid=" + std::to_string(pid) + "）: " +
                                       AppError::io_message(std::error_code(failure, std::generic_category())));
  if (auto last = split.finish())
    log::warn(names.client_target, names.peer + " (pid=" + std::to_string(pid) + ") stdout 以不完整的一行结束: " + *last);
  if (auto c = weak.lock()) {
    std::optional<int> code;
    // stdout can reach its end before the process can be reaped, so its status is polled up to 200
    // times, 10 ms apart, about two seconds. The code stays empty if a signal ended the child or
    // no status came in time.
    for (int i = 0; i < 200; ++i) {
      std::lock_guard lk(c->child_mu_);
      auto st = c->child_ ? c->child_->try_wait() : Result<std::optional<process::ExitStatus>>(std::nullopt);
      if (!st.ok()) break;
      if (*st) {
        if ((*st)->exited) code = (*st)->code;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto tail = c->stderr_tail();
    std::vector<std::shared_ptr<Slot>> failed;
    {
      std::lock_guard lk(c->mu_);
      if (!c->closed_) {
        // Set in the same locked section that fails the pending requests. exchange() checks it
        // under mu_ before registering, so a request is either refused there or failed here, and
        // none is left waiting for a dead child.
        c->closed_ = true;
        std::string suffix = tail.empty() ? std::string() : "；最近 stderr: " + join(tail, " | ");
        for (auto& [id, entry] : c->pending_) {
          // Has to precede complete(), because the waiter may read it as soon as the value is
          // there.
          entry.second->by_exit = true;
          entry.second->complete(RpcError{
              -32099, names.peer + " 在 `" + entry.first + "` 完成前退出（exit code: " + code_text(code) + "）" + suffix,
              std::nullopt});
        }
        c->pending_.clear();
        // An answer the client gives after this gets UnknownServerRequest.
        c->server_requests_.clear();
        PeerEvent e;
        e.kind = PeerEvent::Kind::Exited;
        e.code = code;
        // Stderr events may still follow this one, since that pipe has its own task.
        events->push(std::move(e));
      }
    }
    std::lock_guard lk(c->wake_->mu);
    c->wake_->cv.notify_all();
  }
  ::close(fd);
  events->producer_done();
}

void Peer::sweeper_loop(std::weak_ptr<Peer> weak, std::shared_ptr<SweeperWake> wake) {
  for (;;) {
    std::chrono::milliseconds pause;
    {
      // The strong reference ends with this block, before the wait; held through the sleep, it
      // would delay the Peer's destruction.
      auto c = weak.lock();
      if (!c) return;
      {
        std::lock_guard lk(c->mu_);
        if (c->closed_) return;
      }
      pause = c->sweep_once();
    }
    std::unique_lock lk(wake->mu);
    // True only when the destructor set stop; running out the pause leads to the next sweep.
    if (wake->cv.wait_for(lk, pause, [&] { return wake->stop; })) return;
  }
}

// Rejects the child's requests whose deadline has passed and returns how long the sweeper may
// sleep.
std::chrono::milliseconds Peer::sweep_once() {
  using std::chrono::milliseconds;
  // A quarter of the timeout, within bounds: 60 s gives 15 s, cut to 5 s, and 100 ms gives 25 ms,
  // raised to 50. With a timeout of at least 50 ms, a request arriving during an idle sleep is
  // therefore noticed by about its deadline.
  auto idle = std::clamp(std::chrono::duration_cast<milliseconds>(options_.reverse_timeout / 4), milliseconds(50),
                         milliseconds(5000));
  std::vector<std::string> frames;
  milliseconds pause = idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return idle;
    auto t = now();
    for (auto it = server_requests_.begin(); it != server_requests_.end();) {
      if (it->second.deadline > t) {
        ++it;
        continue;
      }
      log::warn(options_.names.dispatch_target, options_.names.peer + " 反向请求 " + it->first.text() + " (method=" + it->second.method +
                                     ") 超时未应答，自动拒绝");
      // A configured default goes out as a successful result; without one the child gets an error.
      if (options_.reverse_default_answer) frames.push_back(result_frame(it->first, *options_.reverse_default_answer));
      else
        frames.push_back(error_frame(
            it->first, RpcError{-32000,
                                "client did not answer `" + it->second.method + "` within " +
                                    short_duration(std::chrono::duration_cast<milliseconds>(options_.reverse_timeout)) +
                                    "; auto-rejected",
                                std::nullopt}));
      PeerEvent e;
      e.kind = PeerEvent::Kind::ReverseTimedOut;
      e.id = it->first;
      e.method = it->second.method;
      events_->push(std::move(e));
      // Erasing under mu_ settles who answers: a client answer arriving later finds no entry, so
      // the child does not get two.
      it = server_requests_.erase(it);
    }
    if (!server_requests_.empty()) {
      auto earliest = server_requests_.begin()->second.deadline;
      for (auto& [id, entry] : server_requests_) earliest = std::min(earliest, entry.deadline);
      // The cast drops fractions, so 0.4 ms left would become 0 and make the sweeper spin; 10 ms
      // is the floor. With a single request 60 s from its deadline the pause is the full 60 s, not
      // the idle value.
      pause = std::max(milliseconds(10), std::chrono::duration_cast<milliseconds>(earliest - t));
    }
  }
  send_frames(std::move(frames));
  return pause;
}

// For replies no caller is waiting on: if the writer is gone they are dropped, where write_frame()
// would return an error.
void Peer::send_frames(std::vector<std::string> frames) {
  if (frames.empty()) return;
  std::shared_ptr<Writer> w;
  {
    // Copying the pointer keeps the Writer alive even if close_writer() resets writer_ right
    // after.
    std::lock_guard lk(writer_mu_);
    w = writer_;
  }
  if (!w) return;
  std::lock_guard lk(w->mu);
  if (w->ended || w->closed) {
    log::debug(options_.names.client_target, "出站帧丢弃：写线程已结束");
    return;
  }
  for (auto& f : frames) w->frames.push_back(std::move(f));
  w->cv.notify_all();
}

// Success means the frame is queued, not that the child received it. A failing write later shows
// up only in the log and in the errors of subsequent calls.
Status<PeerError> Peer::write_frame(std::string frame) {
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lk(writer_mu_);
    w = writer_;
  }
  if (!w) return error(PeerError::Kind::Closed);
  std::lock_guard lk(w->mu);
  if (w->ended || w->closed) return error(PeerError::Kind::Write, "写线程已结束");
  w->frames.push_back(std::move(frame));
  w->cv.notify_all();
  return ok_unit();
}

// Empty while the child runs, when a signal ended it, and when polling fails, so it cannot tell
// whether the child is alive; is_alive() can.
std::optional<int> Peer::poll_exit_code() {
  std::lock_guard lk(child_mu_);
  if (!child_) return std::nullopt;
  auto st = child_->try_wait();
  if (!st.ok() || !*st || !(*st)->exited) return std::nullopt;
  return (*st)->code;
}

PeerError Peer::exited_error() {
  PeerError e = error(PeerError::Kind::Exited);
  e.code = poll_exit_code();
  e.stderr_lines = stderr_tail();
  return e;
}

PeerResult<Json> Peer::request(const std::string& method, const Json& params) {
  return request_with_timeout(method, params, options_.request_timeout);
}

// Called with mu_ held. Completes a request made by request_answer() with the entire object, so
// even a reply carrying "error" reaches its caller as a value rather than as an Rpc error.
bool Peer::take_whole_answer(const InboundMessage& m) {
  // Unrecognized is let in because a reply such as {"id":7,"status":"ok"} has neither result nor
  // error. A message with a method is left to the normal handling even if its id matches.
  if (m.kind != InboundMessage::Kind::Response && m.kind != InboundMessage::Kind::Unrecognized) return false;
  if (!m.id || !m.id->is_int()) return false;
  auto it = pending_.find(static_cast<std::uint64_t>(std::get<0>(m.id->value)));
  if (it == pending_.end() || !it->second.second->whole) return false;
  auto slot = it->second.second;
  pending_.erase(it);
  slot->complete(Json::parse(m.raw, nullptr, false));
  return true;
}

PeerResult<Json> Peer::request_with_timeout(const std::string& method, const Json& params,
                                            std::chrono::milliseconds timeout) {
  return exchange(method, params, timeout, false);
}

PeerResult<Json> Peer::request_answer(const std::string& method, const Json& params,
                                      std::chrono::milliseconds timeout) {
  return exchange(method, params, timeout, true);
}

PeerResult<Json> Peer::exchange(const std::string& method, const Json& params, std::chrono::milliseconds timeout,
                                bool whole) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  slot->whole = whole;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      // exited_error() takes the child and stderr locks, so mu_ is given up first.
      lk.unlock();
      return exited_error();
    }
    // Registered before the frame is queued; a fast reply would otherwise find no entry and be
    // discarded as unclaimed.
    pending_.emplace(id, std::make_pair(method, slot));
  }
  if (auto w = write_frame(request_frame(id, method, params)); !w.ok()) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return std::move(w).error();
  }
  std::unique_lock sl(slot->mu);
  if (!slot->cv.wait_for(sl, timeout, [&] { return slot->value.has_value(); })) {
    // The slot's lock must go before mu_ is taken: the reader locks mu_ and then the slot, and the
    // opposite order here could deadlock.
    sl.unlock();
    std::lock_guard lk(mu_);
    // A reply from now on is logged as unclaimed. One that slipped in just before is lost with the
    // slot, and the caller still gets the timeout.
    pending_.erase(id);
    PeerError e = error(PeerError::Kind::Timeout);
    e.method = method;
    e.millis = static_cast<std::uint64_t>(timeout.count());
    return e;
  }
  auto outcome = std::move(*slot->value);
  if (auto* r = std::get_if<Json>(&outcome)) return std::move(*r);
  PeerError e = error(PeerError::Kind::Rpc);
  e.method = method;
  e.rpc = std::get<RpcError>(outcome);
  // Tells an error made up at the child's exit from one the child sent itself, even if the codes
  // are equal.
  e.child_ended = slot->by_exit;
  return e;
}

Status<PeerError> Peer::notify(const std::string& method) {
  return write_frame(notification_frame(method));
}

Status<PeerError> Peer::client_answer_server_request(const RequestId& id, const Outcome& outcome) {
  {
    std::lock_guard lk(mu_);
    // Erasing is the claim to answer: of the client, the sweeper and the exit handling, only the
    // first to remove the entry acts on it. The claim is not given back if queuing the frame then
    // fails.
    if (server_requests_.erase(id) == 0) {
      PeerError e = error(PeerError::Kind::UnknownServerRequest);
      e.id = id;
      return e;
    }
  }
  if (auto* r = std::get_if<Json>(&outcome)) return write_frame(result_frame(id, *r));
  return write_frame(error_frame(id, std::get<RpcError>(outcome)));
}

Status<PeerError> Peer::dispatcher_answer_server_request(const RequestId& id, const Json& result) {
  return client_answer_server_request(id, Outcome(result));
}

Status<PeerError> Peer::kill() {
  std::lock_guard lk(child_mu_);
  if (!child_) return ok_unit();
  auto k = child_->kill();
  if (k.ok()) return ok_unit();
  // A failed kill still counts as success if the child has already ended by itself.
  auto st = child_->try_wait();
  if (st.ok() && *st) return ok_unit();
  return error(PeerError::Kind::Spawn, "kill 失败: " + k.error().message());
}

void Peer::stop(std::chrono::milliseconds grace, bool terminate_first) {
  // Closing stdin first gives the child a chance to finish on its own at end of input.
  close_writer();
  process::PipedChild* child = nullptr;
  {
    std::lock_guard lk(child_mu_);
    child = child_.get();
  }
  // Not under the lock: the reader polls the child's exit meanwhile. The child
  // is only let go by the destructor, so the pointer outlives this call.
  if (child) (void)child->stop(grace, terminate_first);
}

// Closes stdin, waits out the grace period, and kills the child only if it is still running then.
// The result is empty when a signal ended it, the forced kill included, or when no status was
// seen.
PeerResult<std::optional<int>> Peer::shutdown(std::chrono::milliseconds grace) {
  close_writer();
  auto poll = [&]() -> PeerResult<std::optional<process::ExitStatus>> {
    std::lock_guard lk(child_mu_);
    if (!child_) return std::optional<process::ExitStatus>{};
    auto st = child_->try_wait();
    if (!st.ok()) return error(PeerError::Kind::Spawn, "try_wait 失败: " + st.error().message());
    return *st;
  };
  auto wait_for = [&](std::chrono::milliseconds limit) -> PeerResult<std::optional<process::ExitStatus>> {
    auto end = Clock::now() + limit;
    for (;;) {
      auto st = poll();
      // The limit is checked after polling, so a grace of zero still notices a child that has
      // already ended.
      if (!st.ok() || *st || Clock::now() >= end) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto st = wait_for(grace);
  if (!st.ok()) return std::move(st).error();
  if (!*st) {
    log::warn(options_.names.client_target, options_.names.peer + " (pid=" + std::to_string(pid_) + ") 在 " + short_duration(grace) +
                                 " 内没有自行退出，强制结束");
    if (auto k = kill(); !k.ok()) return std::move(k).error();
    // The kill takes effect asynchronously, so its status gets up to five more seconds to appear,
    // whatever the grace was.
    st = wait_for(std::chrono::milliseconds(5000));
    if (!st.ok()) return std::move(st).error();
  }
  if (*st && (*st)->exited) return std::optional<int>((*st)->code);
  return std::optional<int>{};
}

bool Peer::is_alive() {
  std::lock_guard lk(child_mu_);
  if (!child_) return false;
  auto st = child_->try_wait();
  // A failed status query counts as not alive.
  return st.ok() && !*st;
}

// Returns a copy taken under the lock, since the stderr task may be adding lines meanwhile.
std::vector<std::string> Peer::stderr_tail() {
  std::lock_guard lk(tail_mu_);
  return {tail_.begin(), tail_.end()};
}

}  // namespace brinvel::json_rpc
