// A session channel kept open on a pooled connection (a remote terminal),
// each step under the connection's lock.
#include <poll.h>

#include <algorithm>

#include "base/log.h"
#include "ssh/pool_parts.h"

namespace brinvel::ssh {

LiveChannel::LiveChannel(std::weak_ptr<SshConnectionPool> pool, std::string host_id,
                         std::shared_ptr<PooledConnection> conn, ssh_channel_struct* channel)
    : pool_(std::move(pool)), host_id_(std::move(host_id)), conn_(std::move(conn)), channel_(channel) {
  std::lock_guard lk(conn_->mu());
  fd_ = static_cast<int>(ssh_get_fd(conn_->session()));
}

LiveChannel::~LiveChannel() {
  std::lock_guard lk(conn_->mu());
  if (adopted_) return;
  if (!closed_ && ssh_is_connected(conn_->session())) ssh_channel_close(channel_);
  ssh_channel_free(channel_);
}

void LiveChannel::with_raw(const RawWork& work) {
  std::lock_guard lk(conn_->mu());
  bool adopted = adopted_;
  work(conn_->session(), channel_, adopted);
  adopted_ = adopted;
}

Status<> LiveChannel::request_pty(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(conn_->mu());
  if (ssh_channel_request_pty_size(channel_, "xterm-256color", cols, rows) != SSH_OK)
    return err(std::string(ssh_get_error(conn_->session())));
  return ok_unit();
}

Status<> LiveChannel::exec(const std::string& command) {
  std::lock_guard lk(conn_->mu());
  if (ssh_channel_request_exec(channel_, command.c_str()) != SSH_OK)
    return err(std::string(ssh_get_error(conn_->session())));
  return ok_unit();
}

bool LiveChannel::connection_current() const {
  auto pool = pool_.lock();
  return pool && pool->holds(host_id_, conn_.get());
}

LiveChannel::Output LiveChannel::read(std::size_t room) {
  Output o;
  // A connection the pool has dropped (the watch found it dead, the user
  // disconnected) carries the terminal no further, even while its socket
  // has not noticed yet.
  if (!connection_current()) {
    o.ended = true;
    return o;
  }
  std::lock_guard lk(conn_->mu());
  ssh_session s = conn_->session();
  char buf[kPiece];
  for (int is_stderr = 0; is_stderr < 2 && o.data.size() < room; ++is_stderr) {
    const auto want = static_cast<std::uint32_t>(std::min(sizeof buf, room - o.data.size()));
    int n = ssh_channel_read_nonblocking(channel_, buf, want, is_stderr);
    if (n == SSH_ERROR) {
      o.ended = true;
      return o;
    }
    if (n > 0) o.data.append(buf, static_cast<std::size_t>(n));
  }
  // Every holder of the lock keeps the tunnels flowing.
  conn_->tunnels().service();
  if (o.data.empty() && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !ssh_is_connected(s)))
    o.ended = true;
  return o;
}

Status<> LiveChannel::write(std::string_view data, std::chrono::seconds limit) {
  const auto deadline = PoolClock::now() + limit;
  while (!data.empty()) {
    {
      std::lock_guard lk(conn_->mu());
      if (ssh_channel_is_closed(channel_) || !ssh_is_connected(conn_->session())) return err("channel closed");
      const std::size_t n =
          std::min({static_cast<std::size_t>(ssh_channel_window_size(channel_)), data.size(), kPiece});
      if (n > 0) {
        int w = ssh_channel_write(channel_, data.data(), static_cast<std::uint32_t>(n));
        if (w == SSH_ERROR) return err(std::string(ssh_get_error(conn_->session())));
        if (w > 0) data.remove_prefix(static_cast<std::size_t>(w));
        continue;
      }
    }
    // The server's window is full: wait for its adjustment.
    if (PoolClock::now() >= deadline) return err("the server's window stayed closed");
    wait(50);
    std::lock_guard lk(conn_->mu());
    ssh_channel_poll(channel_, 0);
  }
  return ok_unit();
}

Status<> LiveChannel::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(conn_->mu());
  if (ssh_channel_change_pty_size(channel_, cols, rows) != SSH_OK)
    return err(std::string(ssh_get_error(conn_->session())));
  return ok_unit();
}

void LiveChannel::close() {
  std::lock_guard lk(conn_->mu());
  if (!closed_ && ssh_is_connected(conn_->session())) ssh_channel_close(channel_);
  closed_ = true;
}

LiveChannel::Awaited LiveChannel::await_output(std::size_t want) {
  auto pool = pool_.lock();
  const SshConnectionPool::Timing t = pool ? pool->timing_ : SshConnectionPool::Timing{};
  Awaited out;
  out.limit_ms = static_cast<int>(t.reply_limit.count());
  auto last_heard = PoolClock::now();
  int held = -1;
  for (;;) {
    {
      std::lock_guard lk(conn_->mu());
      // Reading the (unused) standard error takes in what the socket has, so
      // standard output's bytes are counted without being consumed.
      char sink[1024];
      while (ssh_channel_read_nonblocking(channel_, sink, sizeof sink, 1) > 0) {
      }
      const int n = ssh_channel_poll(channel_, 0);
      conn_->tunnels().service();
      if (n < 0 || static_cast<std::size_t>(n) >= want) return out;
      if (n != held) {
        held = n;
        last_heard = PoolClock::now();
      } else if (PoolClock::now() - last_heard >= t.watch_interval) {
        if (!answers_locked(*conn_, out.limit_ms)) {
          out.kind = Awaited::Kind::Hung;
        } else if (held > 0) {
          // Part of a reply, and a server that answers: the rest is shorter
          // than expected, or comes soon.
          out.kind = Awaited::Kind::Answered;
          return out;
        }
        // Nothing of the reply yet from a server that answers (a slow disk):
        // it is still waited for here rather than inside the library.
        last_heard = PoolClock::now();
      }
    }
    if (out.kind == Awaited::Kind::Hung) {
      log::warn(kPoolLogTarget, "[ssh] " + host_id_ + " 通道会话进行中连接 " + std::to_string(out.limit_ms) +
                                    "ms 内无应答，判定已挂起");
      if (pool) pool->dropped_in_use(host_id_, conn_.get());
      return out;
    }
    wait(20);
  }
}

void LiveChannel::wait(int ms, int also) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {also, POLLIN, 0}};
  if (fd_ < 0 && also < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  ::poll(p, 2, ms);
}

}  // namespace brinvel::ssh
