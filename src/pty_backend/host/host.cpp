#include "pty_backend/host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "pty_backend/host/ring.h"
#include "pty_backend/output_loop.h"
#include "pty_backend/protocol.h"
#include "pty_backend/screen.h"
#include "pty_backend/socket.h"
#include "base/task_owner.h"

namespace brinvel::pty_backend::host {

namespace {

constexpr const char* kTarget = "brinvel_pty_host";
constexpr const char* kServerName = "brinvel-pty-host";
// Output leaves in notifications of at most this many bytes.
constexpr size_t kOutputFrameBytes = 256 * 1024;
// A terminal gives its output in reads of at most this much (its own buffer).
constexpr size_t kOneRead = 4096;
// The output loop sends at most this much unsent output of a session itself
// (an echo, a prompt: it leaves without a thread hop); more is a stream, which
// the sender writes, so that the loop goes straight back to the terminals
// and the program writing it waits less.
constexpr std::uint64_t kLoopSendBytes = kOneRead;
// Once the sender has written more than one terminal read at a time (the
// output outpaces it), it lets a stream gather this long before each write:
// fewer, larger frames, so the client and the program reading it wake once
// per batch instead of once per read. Replies never wait for it.
constexpr std::chrono::microseconds kStreamGather{500};
// How long after such a write the output still counts as a stream.
constexpr std::chrono::milliseconds kStreamWindow{2};

}  // namespace

// One terminal of the host. The output loop keeps it alive until the child's
// output has ended, so dropping a killed session never waits.
class Session : public LoopTerminal {
 public:
  Session(std::string id, std::uint16_t cols, std::uint16_t rows, const HostOptions& o)
      : id(std::move(id)), cols_(cols), rows_(rows), ring_(o.ring_bytes), scrollback_lines_(o.scrollback_lines),
        screen_size_{0, rows, cols} {}

  const std::string id;
  UniqueFd master;
  std::shared_ptr<ChildProcess> child;

  int output_fd() const override { return master.get(); }
  std::shared_ptr<ChildProcess> watched_child() const override { return child; }
  void child_ended(std::int32_t code) override { ended(code); }

  proto::SessionInfo info() {
    std::lock_guard lk(mu_);
    return {id, static_cast<std::uint32_t>(child ? child->pid() : 0), cols_, rows_, ring_.total(), ring_.oldest(), alive_};
  }
  bool alive() {
    std::lock_guard lk(mu_);
    return alive_;
  }
  std::uint64_t oldest() {
    std::lock_guard lk(mu_);
    return ring_.oldest();
  }
  std::uint64_t total() {
    std::lock_guard lk(mu_);
    return ring_.total();
  }
  // Output after `cursor` not yet sent.
  std::uint64_t unsent(std::uint64_t cursor) {
    std::lock_guard lk(mu_);
    return ring_.total() - std::min(cursor, ring_.total());
  }

  Status<> resize(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lk(mu_);
    TRY(set_window_size(master.get(), rows, cols));
    cols_ = cols;
    rows_ = rows;
    if (screen_) {
      catch_up_screen();
      screen_->resize(rows, cols);
    } else {
      // Without a screen, the output before this point is replayed at the
      // old size when a snapshot asks for one.
      resizes_.push_back({ring_.total(), rows, cols});
      forget_old_resizes();
      // A long run of resizes without output in between is kept in a screen instead.
      if (resizes_.size() > kMaxResizes) {
        screen_ = replay();
        screen_fed_ = ring_.total();
        resizes_.clear();
      }
    }
    return ok_unit();
  }

  proto::SnapshotReply snapshot(bool include_history) {
    std::lock_guard lk(mu_);
    if (screen_) {
      catch_up_screen();
      return {id, cols_, rows_, screen_->render(include_history)};
    }
    // Built from the kept output for this answer only: an idle terminal
    // costs no screen.
    return {id, cols_, rows_, replay()->render(include_history)};
  }

  void reset_screen() {
    std::lock_guard lk(mu_);
    screen_.reset();
    resizes_.clear();
    screen_size_ = {ring_.total(), rows_, cols_};
  }

  // What a subscriber at `cursor` gets next: a gap, a piece of output, the
  // exit (once, after all output), or nothing for now.
  struct Next {
    std::optional<proto::GapWarning> gap;
    std::string data;
    std::uint64_t offset = 0;
    std::optional<std::int32_t> exited;
    bool more = false;
  };
  Next next(std::uint64_t cursor) {
    Next n;
    std::lock_guard lk(mu_);
    if (cursor < ring_.oldest()) {
      n.gap = proto::GapWarning{id, cursor, ring_.oldest()};
      cursor = ring_.oldest();
    }
    n.offset = cursor;
    if (cursor < ring_.total()) {
      n.data = ring_.read(cursor, kOutputFrameBytes);
      n.more = cursor + n.data.size() < ring_.total();
    }
    // The exit goes out after the last output and again on every pass until
    // its frame has been written (exit_read), so a broken connection loses it not.
    if (!alive_ && !n.more && !exit_read_) n.exited = exit_code_;
    return n;
  }
  // A subscriber has been sent the exit: the session has nothing left to tell.
  void mark_exit_read() {
    std::lock_guard lk(mu_);
    exit_read_ = true;
  }
  // The position of the connection's subscriber: while one follows the
  // session, the loop never overwrites output it has not sent yet (it stops
  // reading the terminal, so the program waits instead); without one, the
  // ring keeps the newest output.
  void set_subscriber(std::optional<std::uint64_t> cursor) {
    std::unique_lock lk(mu_);
    sub_cursor_ = cursor;
    release_if_room(lk);
  }
  void advance(std::uint64_t cursor) {
    std::unique_lock lk(mu_);
    if (sub_cursor_) sub_cursor_ = cursor;
    release_if_room(lk);
  }

  // The exit, for a connection that never subscribed to the session; it is
  // announced once, and the session stays a while for a subscriber.
  std::optional<std::int32_t> announce_exit() {
    std::lock_guard lk(mu_);
    if (alive_ || exit_read_ || announced_at_) return std::nullopt;
    announced_at_ = std::chrono::steady_clock::now();
    return exit_code_;
  }
  bool reapable(std::chrono::steady_clock::time_point now, std::chrono::milliseconds announced_keep) {
    std::lock_guard lk(mu_);
    if (alive_) return false;
    return exit_read_ || (announced_at_ && now - *announced_at_ >= announced_keep);
  }

  // For the output loop: how many bytes the ring may take now without
  // overwriting what the subscriber has not been sent. 0 marks the session
  // held back until the subscriber advances (on_room).
  size_t room_or_hold() override {
    std::lock_guard lk(mu_);
    size_t room = room_locked();
    if (room == 0) held_ = true;
    return room;
  }
  void append(const char* p, size_t n) override {
    std::lock_guard lk(mu_);
    ring_.append(p, n);
  }
  void ended(std::int32_t code) {
    std::lock_guard lk(mu_);
    alive_ = false;
    exit_code_ = code;
  }

 private:
  static constexpr size_t kMaxResizes = 256;
  struct SizeAt {
    std::uint64_t offset;
    std::uint16_t rows, cols;
  };

  size_t room_locked() const {
    if (!sub_cursor_) return ring_.capacity();
    std::uint64_t unsent = ring_.total() - std::min(*sub_cursor_, ring_.total());
    return unsent >= ring_.capacity() ? 0 : ring_.capacity() - static_cast<size_t>(unsent);
  }
  void release_if_room(std::unique_lock<std::mutex>& lk) {
    if (!held_ || room_locked() == 0) return;
    held_ = false;
    lk.unlock();
    if (on_room) on_room();
  }

  // Resizes at offsets the ring no longer holds only give the size the
  // replay starts with.
  void forget_old_resizes() {
    std::uint64_t from = std::max(screen_size_.offset, ring_.oldest());
    while (!resizes_.empty() && resizes_.front().offset <= from) {
      screen_size_ = {screen_size_.offset, resizes_.front().rows, resizes_.front().cols};
      resizes_.erase(resizes_.begin());
    }
  }

  void feed(Screen& screen, std::uint64_t& at, std::uint64_t to) {
    while (at < to) {
      auto piece = ring_.read(at, static_cast<size_t>(std::min<std::uint64_t>(to - at, 1 << 20)));
      if (piece.empty()) break;
      screen.feed(piece);
      at += piece.size();
    }
  }

  // A screen that has seen the kept output since the last reset (from the
  // oldest byte held when the ring has moved past that), resized where the
  // terminal was; the record of sizes stays as it is.
  std::unique_ptr<Screen> replay() {
    forget_old_resizes();
    std::uint64_t at = std::max(screen_size_.offset, ring_.oldest());
    auto screen = std::make_unique<Screen>(screen_size_.rows, screen_size_.cols, scrollback_lines_);
    for (const auto& r : resizes_) {
      feed(*screen, at, r.offset);
      screen->resize(r.rows, r.cols);
    }
    feed(*screen, at, ring_.total());
    return screen;
  }

  // Feeds the kept screen what it has not seen yet. When the ring no longer
  // holds that, the screen starts again from the oldest byte held.
  void catch_up_screen() {
    if (screen_fed_ < ring_.oldest()) {
      screen_->reset();
      screen_fed_ = ring_.oldest();
    }
    feed(*screen_, screen_fed_, ring_.total());
  }

  std::mutex mu_;
  std::optional<std::uint64_t> sub_cursor_;
  bool held_ = false;
  std::uint16_t cols_, rows_;
  OutputRing ring_;
  const size_t scrollback_lines_;
  // The screen is built only from the kept output: the size it starts with
  // (and the offset it starts at), and the resizes after that.
  SizeAt screen_size_;
  std::vector<SizeAt> resizes_;
  std::unique_ptr<Screen> screen_;  // kept only after many resizes
  std::uint64_t screen_fed_ = 0;
  bool alive_ = true;
  std::int32_t exit_code_ = 0;
  bool exit_read_ = false;
  std::optional<std::chrono::steady_clock::time_point> announced_at_;
};

// Where the output loop reports new output: the connection being served, if any.
struct WakeHub {
  std::mutex mu;
  std::shared_ptr<Connection> conn;
  void wake();
};

// The one workbench connection being served: one thread at a time writes to
// it (a reply's own thread, the output loop, or the sender thread for whatever
// has to wait), replies in the order of their requests.
struct Connection {
  UniqueFd fd;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool dirty = false;
  bool writing = false;  // a thread is writing to fd
  std::string leftover;  // the rest of a frame the output loop could only start
  std::deque<std::string> frames;
  // The sender thread's own: its last write of more than one terminal read.
  std::chrono::steady_clock::time_point streamed_at{};
  std::map<std::string, std::pair<std::shared_ptr<Session>, std::uint64_t>> subs;  // session, cursor
  // Told when a session's exit frame has been written to this connection.
  std::function<void(const std::string&, const std::shared_ptr<Session>&)> on_exit_read;

  // A reply leaves at once from the caller's thread when nothing is queued
  // before it and the sender is not writing; else the sender takes it, in order.
  void push(const proto::PtyResponse& resp) {
    auto payload = proto::encode_response(resp);
    if (!payload.ok()) return;
    auto f = proto::frame(payload.value());
    std::unique_lock lk(mu);
    if (closed || writing || !frames.empty() || !leftover.empty()) {
      frames.push_back(std::move(f));
      cv.notify_one();
      return;
    }
    writing = true;
    lk.unlock();
    bool sent = proto::write_frame(fd.get(), f).ok();
    // A connection that cannot be written to is over; wake its reader.
    if (!sent) ::shutdown(fd.get(), SHUT_RDWR);
    lk.lock();
    writing = false;
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu);
    dirty = true;
    cv.notify_one();
  }
  void close() {
    std::map<std::string, std::pair<std::shared_ptr<Session>, std::uint64_t>> gone;
    {
      std::lock_guard lk(mu);
      closed = true;
      ::shutdown(fd.get(), SHUT_RDWR);
      cv.notify_all();
      gone.swap(subs);
    }
    for (auto& [sid, sub] : gone) sub.first->set_subscriber(std::nullopt);
  }
  void unsubscribe(const std::string& sid) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      auto it = subs.find(sid);
      if (it == subs.end()) return;
      s = it->second.first;
      subs.erase(it);
    }
    s->set_subscriber(std::nullopt);
  }

  void send_loop() {
    run_sender();
    // A connection that cannot be written to is over; wake its reader.
    ::shutdown(fd.get(), SHUT_RDWR);
  }

  // From the output loop, so that new output need not wait for the sender
  // to wake: sends the sessions' plain output while the socket takes it
  // without waiting. Gaps, exits, streams (kLoopSendBytes), output the
  // socket cannot take at once, and everything while the sender is busy are
  // left to the sender.
  void send_ready_now() {
    std::vector<std::pair<std::string, std::shared_ptr<Session>>> watch;
    {
      std::lock_guard lk(mu);
      if (closed || writing || !frames.empty() || !leftover.empty()) {
        dirty = true;
        cv.notify_one();
        return;
      }
      writing = true;
      for (auto& [sid, sub] : subs) watch.emplace_back(sid, sub.first);
    }
    bool for_sender = false;
    for (auto& [sid, session] : watch) {
      std::uint64_t cursor;
      {
        std::lock_guard lk(mu);
        auto it = subs.find(sid);
        if (it == subs.end() || it->second.first != session) continue;
        cursor = it->second.second;
      }
      if (session->unsent(cursor) > kLoopSendBytes) {
        for_sender = true;
        continue;
      }
      auto n = session->next(cursor);
      if (n.gap || n.exited) {
        for_sender = true;
        continue;
      }
      if (n.data.empty()) continue;
      auto f = proto::output_frame(sid, n.offset, n.data);
      ssize_t w;
      do {
        w = ::send(fd.get(), f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (w < 0 && errno == EINTR);
      if (w < 0) {
        // A full socket is the sender's to wait on; a broken one is over.
        if (errno != EAGAIN && errno != EWOULDBLOCK) ::shutdown(fd.get(), SHUT_RDWR);
        for_sender = true;
        break;
      }
      std::uint64_t end = n.offset + n.data.size();
      session->advance(end);
      std::lock_guard lk(mu);
      if (static_cast<size_t>(w) < f.size()) leftover = f.substr(static_cast<size_t>(w));
      auto it = subs.find(sid);
      if (it != subs.end() && it->second.first == session) it->second.second = end;
      if (n.more || !leftover.empty()) {
        for_sender = true;
        if (!leftover.empty()) break;
      }
    }
    std::lock_guard lk(mu);
    writing = false;
    if (for_sender) dirty = true;
    cv.notify_all();
  }

  void run_sender() {
    for (;;) {
      std::deque<std::string> out;
      std::vector<std::pair<std::string, std::shared_ptr<Session>>> watch;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closed || (!writing && (!frames.empty() || dirty || !leftover.empty())); });
        if (closed) return;
        if (frames.empty() && std::chrono::steady_clock::now() - streamed_at < kStreamWindow) {
          // Not a wait on the condition: the output loop's wake-ups during a
          // stream then cost it nothing, and a reply goes out from its own
          // thread meanwhile since nothing is being written.
          lk.unlock();
          std::this_thread::sleep_for(kStreamGather);
          lk.lock();
          if (closed) return;
          if (writing) continue;
        }
        writing = true;
        if (!leftover.empty()) out.push_back(std::move(leftover));
        leftover.clear();
        for (auto& f : frames) out.push_back(std::move(f));
        frames.clear();
        dirty = false;
        for (auto& [sid, sub] : subs) watch.emplace_back(sid, sub.first);
      }
      for (auto& f : out)
        if (!proto::write_frame(fd.get(), f).ok()) return;
      for (auto& [sid, session] : watch) {
        std::uint64_t cursor;
        {
          std::lock_guard lk(mu);
          auto it = subs.find(sid);
          if (it == subs.end() || it->second.first != session) continue;
          cursor = it->second.second;
        }
        auto n = session->next(cursor);
        if (n.gap) {
          auto gap = proto::encode_response(*n.gap);
          if (!gap.ok() || !proto::write_frame(fd.get(), proto::frame(gap.value())).ok()) return;
        }
        if (!n.data.empty() && !proto::write_frame(fd.get(), proto::output_frame(sid, n.offset, n.data)).ok()) return;
        if (n.data.size() > kOneRead) streamed_at = std::chrono::steady_clock::now();
        if (n.exited) {
          auto ex = proto::encode_response(proto::Exited{sid, *n.exited});
          if (!ex.ok() || !proto::write_frame(fd.get(), proto::frame(ex.value())).ok()) return;
          session->mark_exit_read();
          if (on_exit_read) on_exit_read(sid, session);
        }
        session->advance(n.offset + n.data.size());
        std::lock_guard lk(mu);
        auto it = subs.find(sid);
        if (it != subs.end() && it->second.first == session) {
          if (n.exited) subs.erase(it);
          else it->second.second = n.offset + n.data.size();
        }
        if (n.more) dirty = true;
      }
      std::lock_guard lk(mu);
      writing = false;
      cv.notify_all();
    }
  }
};

void WakeHub::wake() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(mu);
    c = conn;
  }
  if (c) c->send_ready_now();
}

PtyHost::PtyHost(HostOptions options)
    : options_(std::move(options)), started_(std::chrono::steady_clock::now()), hub_(std::make_shared<WakeHub>()),
      loop_(std::make_unique<OutputLoop>([hub = hub_] { hub->wake(); }, kTarget, "pty-output")) {}

PtyHost::~PtyHost() {
  kill_all();
  loop_.reset();
}

Status<> PtyHost::listen() {
  namespace stdfs = std::filesystem;
  std::string parent = stdfs::path(options_.socket_path).parent_path().string();
  if (parent == private_socket_dir() || parent == "/tmp/brinvel-" + std::to_string(::geteuid())) {
    TRY(ensure_private_dir(parent));
  }
  TRY_ASSIGN(listener_, listen_unix(options_.socket_path));
  return ok_unit();
}

void PtyHost::stop() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    conn = conn_;
  }
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (conn) conn->close();
  std::lock_guard lk(mu_);
  for (int fd : greeting_) ::shutdown(fd, SHUT_RDWR);
  stop_cv_.notify_all();
}

void PtyHost::reap_ended() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->reapable(now, options_.announced_exit_keep)) {
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : gone) log::info(kTarget, "[pty-host] ended session " + s->id + " removed after its exit was reported");
}

void PtyHost::exit_read(const std::string& id, const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second != s) return;
    sessions_.erase(it);
  }
  log::info(kTarget, "[pty-host] ended session " + id + " removed after its exit was read");
}

void PtyHost::kill_all() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) (void)s->child->kill();
}

std::shared_ptr<Session> PtyHost::find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void PtyHost::run() {
  // Ended sessions whose exit was only announced go after a while, also
  // when no request arrives to notice them.
  tasks::Thread reaper("ended sessions reaper", [this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      stop_cv_.wait_for(lk, std::chrono::seconds(1));
      lk.unlock();
      reap_ended();
      lk.lock();
    }
  });
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lk(mu_);
      if (stopping_) break;
      log::error(kTarget, "[pty-host] accept: " + os_error_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    UniqueFd conn_fd(fd);
    if (auto peer = check_peer_uid(conn_fd.get()); !peer.ok()) {
      log::warn(kTarget, "[pty-host] refused a connection: " + peer.error().text());
      continue;
    }
    // Room for a whole output notification and more in the socket: a stream
    // leaves in few writes, each taken without waiting for the workbench
    // to have read the one before (the default is less than one notification).
    int sndbuf = static_cast<int>(2 * kOutputFrameBytes);
    ::setsockopt(conn_fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    tasks::spawn("pty host connection", tasks::kNoWait, [this, f = std::move(conn_fd)]() mutable {
      greet_and_serve(std::move(f));
      std::lock_guard lk(mu_);
      --active_;
      stop_cv_.notify_all();
    });
  }
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (int fd : greeting_) ::shutdown(fd, SHUT_RDWR);
    if (conn_) conn_->close();
    stop_cv_.notify_all();
    stop_cv_.wait(lk, [&] { return active_ == 0; });
  }
  reaper.join();
  ::unlink(options_.socket_path.c_str());
  kill_all();
}

void PtyHost::greet_and_serve(UniqueFd fd) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    greeting_.insert(fd.get());
  }
  // The first request must be hello, and soon: the wait is bounded so that a
  // peer that says nothing is dropped; other connections greet meanwhile.
  set_io_timeouts(fd.get(), options_.hello_limit);
  auto first = proto::read_frame(fd.get());
  {
    std::lock_guard lk(mu_);
    greeting_.erase(fd.get());
  }
  if (!first.ok()) {
    log::warn(kTarget, "[pty-host] no hello from a new connection (" + first.error().detail + "); closing it");
    return;
  }
  auto hello = proto::decode_pty_request(first.value());
  if (!hello.ok() || !std::holds_alternative<proto::Hello>(hello.value())) {
    log::warn(kTarget, "[pty-host] first request was not hello; closing the connection");
    return;
  }
  set_io_timeouts(fd.get(), std::chrono::milliseconds(0));
  auto conn = std::make_shared<Connection>();
  conn->fd = std::move(fd);
  conn->on_exit_read = [this](const std::string& id, const std::shared_ptr<Session>& s) { exit_read(id, s); };
  // Nothing is sent before the welcome, and the welcome waits for the
  // connection served before this one to end.
  std::lock_guard serving(serve_mu_);
  serve(std::move(conn));
}

void PtyHost::serve(std::shared_ptr<Connection> conn) {
  conn->push(proto::Welcome{proto::kProtocolVersion, kServerName});
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    conn_ = conn;
    {
      std::lock_guard hl(hub_->mu);
      hub_->conn = conn;
    }
    // Sessions that ended while nobody was connected report their exit now.
    for (auto& [id, s] : sessions_)
      if (auto code = s->announce_exit()) conn->push(proto::Exited{id, *code});
  }
  tasks::Thread sender("connection sender", [conn] { conn->send_loop(); });
  for (;;) {
    auto payload = proto::read_frame(conn->fd.get());
    if (!payload.ok()) {
      if (payload.error().kind == proto::ReadFailure::TooLarge)
        log::warn(kTarget, "[pty-host] refused a frame of " + std::to_string(payload.error().length) +
                               " bytes; closing the connection");
      break;
    }
    handle(*conn, payload.value());
    std::lock_guard lk(mu_);
    if (stopping_) break;
  }
  conn->close();
  sender.join();
  std::lock_guard lk(mu_);
  if (conn_ == conn) {
    conn_.reset();
    std::lock_guard hl(hub_->mu);
    hub_->conn.reset();
  }
}

void PtyHost::handle(Connection& conn, std::string_view payload) {
  // A failure answers the request with its words as an err reply.
  auto refuse = [&](const FailureText& words) { conn.push(proto::Err{words}); };
  auto decoded = proto::decode_pty_request(payload);
  if (!decoded.ok()) {
    // Every request gets one reply, so the client's pairing stays intact.
    refuse("bad request: " + decoded.error().text());
    return;
  }
  auto not_found = [&](const std::string& id) { conn.push(proto::Err{"session not found: " + id}); };
  std::visit(
      [&](auto& req) {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, proto::Hello>) {
          conn.push(proto::Welcome{proto::kProtocolVersion, kServerName});
        } else if constexpr (std::is_same_v<T, proto::Spawn>) {
          {
            std::lock_guard lk(mu_);
            auto it = sessions_.find(req.session_id);
            if (it != sessions_.end()) {
              if (it->second->alive()) {
                conn.push(proto::Err{"session already exists: " + req.session_id, proto::kSessionExistsCode});
                return;
              }
              sessions_.erase(it);
            }
          }
          auto pair = open_pty(req.rows, req.cols);
          if (!pair.ok()) {
            refuse(pair.error().text());
            return;
          }
          CommandLine cmd;
          cmd.file = req.file;
          cmd.args = req.args;
          cmd.cwd = req.cwd;
          for (const auto& [k, v] : req.env)
            if (!k.empty() && k.find('\0') == std::string::npos && v.find('\0') == std::string::npos) cmd.env.emplace_back(k, v);
          auto child = ChildProcess::start(cmd, pair.value().slave.get());
          if (!child.ok()) {
            refuse(child.error().text());
            return;
          }
          auto s = std::make_shared<Session>(req.session_id, req.cols, req.rows, options_);
          s->master = std::move(pair.value().master);
          ::fcntl(s->master.get(), F_SETFL, ::fcntl(s->master.get(), F_GETFL) | O_NONBLOCK);
          s->child = std::move(child).value();
          // The host keeps no slave side: the end of the child shows as EIO.
          pair.value().slave.reset();
          {
            std::lock_guard lk(mu_);
            sessions_[req.session_id] = s;
          }
          loop_->add(s);
          conn.push(proto::SpawnOk{req.session_id, static_cast<std::uint32_t>(s->child->pid()), false});
        } else if constexpr (std::is_same_v<T, proto::Write>) {
          auto s = find(req.session_id);
          if (!s) return not_found(req.session_id);
          auto w = write_all(s->master.get(), req.data, options_.write_limit);
          if (w.ok()) conn.push(proto::Ok{});
          else refuse(w.error().text());
        } else if constexpr (std::is_same_v<T, proto::Resize>) {
          auto s = find(req.session_id);
          if (!s) return not_found(req.session_id);
          auto r = s->resize(req.cols, req.rows);
          if (r.ok()) conn.push(proto::Ok{});
          else refuse(r.error().text());
        } else if constexpr (std::is_same_v<T, proto::Kill>) {
          std::shared_ptr<Session> s;
          {
            std::lock_guard lk(mu_);
            auto it = sessions_.find(req.session_id);
            if (it != sessions_.end()) {
              s = std::move(it->second);
              sessions_.erase(it);
            }
          }
          if (!s) return not_found(req.session_id);
          conn.unsubscribe(req.session_id);
          auto k = s->child->kill();
          if (k.ok()) conn.push(proto::Ok{});
          else refuse(k.error().text());
        } else if constexpr (std::is_same_v<T, proto::Subscribe>) {
          auto s = find(req.session_id);
          if (!s) return;  // no reply to subscribe, not even a refusal
          // Without a position, the client gets everything the ring holds.
          std::uint64_t from = req.from_offset.value_or(s->oldest());
          from = std::min(from, s->total());
          s->set_subscriber(std::max(from, s->oldest()));
          std::lock_guard lk(conn.mu);
          conn.subs[req.session_id] = {s, from};
          conn.dirty = true;
          conn.cv.notify_one();
        } else if constexpr (std::is_same_v<T, proto::Snapshot>) {
          auto s = find(req.session_id);
          if (!s) return not_found(req.session_id);
          conn.push(s->snapshot(req.include_history));
        } else if constexpr (std::is_same_v<T, proto::ResetScreen>) {
          auto s = find(req.session_id);
          if (!s) return not_found(req.session_id);
          s->reset_screen();
          conn.push(proto::Ok{});
        } else if constexpr (std::is_same_v<T, proto::ListSessions>) {
          proto::Sessions list;
          std::vector<std::shared_ptr<Session>> all;
          {
            std::lock_guard lk(mu_);
            for (auto& [id, s] : sessions_) all.push_back(s);
          }
          for (auto& s : all) list.sessions.push_back(s->info());
          conn.push(list);
        } else if constexpr (std::is_same_v<T, proto::Ping>) {
          auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
          conn.push(proto::Pong{static_cast<std::uint64_t>(up.count())});
        } else if constexpr (std::is_same_v<T, proto::Shutdown>) {
          conn.push(proto::Ok{});
          {
            std::lock_guard lk(mu_);
            stopping_ = true;
          }
          if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
        }
      },
      decoded.value());
}

namespace {

int usage() {
  std::cerr << "usage: brinvel-pty-host [--socket PATH | --id ID] [--ring-bytes N] [--scrollback-lines N]\n"
               "       [--hello-limit-ms N] [--announced-exit-keep-ms N]\n"
               "  Without --socket or --id: BRINVEL_PTY_HOST_ENDPOINT, else BRINVEL_PTY_HOST_ENDPOINT_ID.\n";
  return 2;
}

}  // namespace

int run_main(int argc, char** argv) {
  HostOptions o;
  std::optional<std::string> id;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--socket") {
      auto v = value();
      if (!v) return usage();
      o.socket_path = *v;
    } else if (a == "--id") {
      id = value();
      if (!id) return usage();
    } else if (a == "--hello-limit-ms" || a == "--announced-exit-keep-ms") {
      auto v = value();
      if (!v) return usage();
      std::uint64_t n = 0;
      try {
        n = std::stoull(*v);
      } catch (...) {
        return usage();
      }
      auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(n, 86400000)));
      if (a == "--hello-limit-ms") o.hello_limit = std::max(ms, std::chrono::milliseconds(1));
      else o.announced_exit_keep = ms;
    } else if (a == "--ring-bytes" || a == "--scrollback-lines") {
      auto v = value();
      if (!v) return usage();
      size_t n = 0;
      try {
        n = static_cast<size_t>(std::stoull(*v));
      } catch (...) {
        return usage();
      }
      if (a == "--ring-bytes") o.ring_bytes = std::max<size_t>(n, 1);
      else o.scrollback_lines = n;
    } else {
      return usage();
    }
  }
  if (o.socket_path.empty() && id) o.socket_path = pty_host_socket_path(*id);
  if (o.socket_path.empty()) {
    if (auto e = env::get("BRINVEL_PTY_HOST_ENDPOINT"); e && !e->empty()) o.socket_path = *e;
    else if (auto eid = env::get_nonblank("BRINVEL_PTY_HOST_ENDPOINT_ID")) o.socket_path = pty_host_socket_path(*eid);
  }
  if (o.socket_path.empty()) return usage();

  // Signals are taken by one thread; children get the default dispositions back.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  PtyHost host(o);
  if (auto l = host.listen(); !l.ok()) {
    print_failure(stderr, "[pty-host] ", l.error().text());
    return 1;
  }
  tasks::spawn("pty host signals", tasks::kNoWait, [&host, set] {
    int sig = 0;
    ::sigwait(&set, &sig);
    host.stop();
  });
  log::info(kTarget, "[pty-host] listening on " + o.socket_path);
  host.run();
  (void)tasks::owner().shutdown();
  return 0;
}

}  // namespace brinvel::pty_backend::host
