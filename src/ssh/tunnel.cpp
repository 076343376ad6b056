/*
 * Carries bytes between SSH channels and local sockets, for connections arriving at ports
 * forwarded from the host and for clients handed in through carry. One pump thread per object
 * serves all pipes: under the connection lock it accepts new channels and moves what can move
 * without waiting, then it polls the sockets with the lock released. Each pipe buffers both
 * directions separately and stays in the list until it is finished, the session drops or stop is
 * called.
 */
#include "ssh/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/tcp_connect.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kTunnelLog = "brinvel_lib::ssh::pool";
constexpr std::size_t kTunnelPiece = 16384;
// Bytes held per direction of one pipe before its reader is left waiting.
constexpr std::size_t kCap = 64 * 1024;
// How long a new channel waits for its local target to accept.
constexpr int kLocalConnectMs = 5000;
// A round of the pump also runs this often without any wake-up, because an
// exec on another thread may have read the tunnels' packets off the socket.
constexpr int kIdleRoundMs = 50;
// Bounds the accepting in one round, so a burst of new channels cannot keep the existing pipes
// from being served; the rest wait for the next round.
constexpr int kAcceptPerRound = 16;

std::string tunnel_errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// An interrupted call counts as nothing moved, and the next round tries again.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

// With only port 40001 registered, a report of 40002 still goes to that target; with two ports
// registered it gives nothing and the channel is dropped.
std::optional<std::string> route_forwarded_port(const std::map<std::uint32_t, std::string>& forwards,
                                                std::uint32_t port) {
  if (auto it = forwards.find(port); it != forwards.end()) return it->second;
  // A server may report the port differently from what it granted (a proxy
  // in between, an old sshd); with one tunnel there is no doubt where it goes.
  if (forwards.size() == 1) return forwards.begin()->second;
  return std::nullopt;
}

ConnectedSocket connect_tcp_target(const std::string& target, int limit_ms) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets are then removed to leave "::1".
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return {-1, "invalid socket address: " + target};
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockets::TcpConnectLimits limits;
  limits.per_address = std::chrono::milliseconds(limit_ms);
  auto made = sockets::connect_tcp(host, port, limits);
  if (!made.resolved) return {-1, "could not resolve to any address"};
  return {made.fd, made.error};
}

// Owns its channel and its descriptor until close_pipe releases them. The two directions end
// independently, so each has one flag for the end being seen and another for it being passed on,
// which may only happen once that direction's buffer is empty.
struct ReverseTunnels::Pipe {
  ssh_channel channel = nullptr;
  int fd = -1;
  std::string to_socket, to_channel;
  bool channel_ended = false;  // the server's side sent end-of-file or closed
  bool socket_ended = false;   // the local target stopped sending
  bool socket_shut = false;    // end-of-file passed on to the local target
  bool eof_sent = false;       // end-of-file passed on to the server
  // A carried client's end-of-file ends the pipe: it never half-closes.
  bool ends_with_socket = false;
  std::function<void()> on_close;
};

ReverseTunnels::ReverseTunnels(ssh_session session, std::mutex& connection_lock, std::string host_id)
    : session_(session), connection_lock_(connection_lock), host_id_(std::move(host_id)) {}

ReverseTunnels::~ReverseTunnels() { stop(); }

std::map<std::uint32_t, std::string> ReverseTunnels::forwards() const {
  std::lock_guard lk(forwards_mu_);
  return forwards_;
}

// Port 0 lets the server choose a free port, which comes back in `bound`. The call uses the
// session directly without locking, so the caller must already hold the connection lock. A failure
// is logged and gives nullopt, leaving the connection in use.
std::optional<std::uint16_t> ReverseTunnels::request(const std::string& target, const std::string& label) {
  int bound = 0;
  const int rc = ssh_channel_listen_forward(session_, "127.0.0.1", 0, &bound);
  if (rc != SSH_OK || bound <= 0 || bound > 0xFFFF) {
    std::string why = rc != SSH_OK ? ssh_get_error(session_) : "server granted no usable port";
    log::warn(kTunnelLog, "[ssh-rtunnel] " + host_id_ + " " + label + "隧道建立失败（降级为不可用）: " + why);
    return std::nullopt;
  }
  const auto port = static_cast<std::uint32_t>(bound);
  {
    std::lock_guard lk(forwards_mu_);
    forwards_[port] = target;
  }
  log::info(kTunnelLog, "[ssh-rtunnel] " + host_id_ + " " + label +
                            "隧道已建立：远程 127.0.0.1:" + std::to_string(port) + " → 本地 " + target);
  std::lock_guard lk(thread_mu_);
  // A thread stays joinable until stop takes it, so later calls find the pump already started. The
  // stopping_ check keeps a late call from starting a pump that nobody would join.
  if (!thread_.joinable() && !stopping_) thread_ = tasks::Thread("reverse tunnels pump", [this] { pump(); });
  return static_cast<std::uint16_t>(port & 0xFFFF);
}

// Takes over the channel and the descriptor; on_close runs when the pipe is closed. The list is
// changed without taking the connection lock, which the pump holds while walking it, so the caller
// must hold that lock.
void ReverseTunnels::carry(ssh_channel channel, int fd, std::function<void()> on_close) {
  auto p = std::make_unique<Pipe>();
  p->channel = channel;
  p->fd = fd;
  p->ends_with_socket = true;
  p->on_close = std::move(on_close);
  pipes_.push_back(std::move(p));
  std::lock_guard lk(thread_mu_);
  if (!thread_.joinable() && !stopping_) thread_ = tasks::Thread("reverse tunnels pump", [this] { pump(); });
}

void ReverseTunnels::accept_new() {
  for (int i = 0; i < kAcceptPerRound; ++i) {
    int port = 0;
    // The zero timeout makes this return null at once when no channel is pending, which ends the
    // loop.
    ssh_channel ch = ssh_channel_open_forward_port(session_, 0, &port, nullptr, nullptr);
    if (!ch) return;
    std::optional<std::string> target;
    {
      std::lock_guard lk(forwards_mu_);
      target = route_forwarded_port(forwards_, static_cast<std::uint32_t>(port));
    }
    if (!target) {
      log::warn(kTunnelLog, "[ssh-rtunnel] 收到 forwarded-tcpip(port=" + std::to_string(port) + ") 但无匹配路由，丢弃");
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    auto sock = connect_tcp_target(*target, kLocalConnectMs);
    if (sock.fd < 0) {
      log::warn(kTunnelLog, "[ssh-rtunnel] 连接本地目标 " + *target + " 失败: " + sock.error);
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    auto p = std::make_unique<Pipe>();
    p->channel = ch;
    p->fd = sock.fd;
    pipes_.push_back(std::move(p));
  }
}

// Does one non-blocking step in each direction and returns false when the pipe is finished or
// broken. Closing is left to the caller, which also has to take the pipe off the list.
bool ReverseTunnels::move_bytes(Pipe& p) {
  char buf[kTunnelPiece];
  auto ended = [](const std::string& why) {
    log::debug(kTunnelLog, "[ssh-rtunnel] 隧道管道结束: " + why);
    return false;
  };
  // Server -> local target.
  if (!p.channel_ended && p.to_socket.size() < kCap) {
    // Reading no more than the free room keeps the buffer within kCap: with 60000 bytes held, at
    // most 5536 are read instead of 16384.
    const auto room = static_cast<std::uint32_t>(std::min(sizeof buf, kCap - p.to_socket.size()));
    int n = ssh_channel_read_nonblocking(p.channel, buf, room, 0);
    if (n == SSH_ERROR) return ended(ssh_get_error(session_));
    // The end is tested only when nothing was read, so data that arrived ahead of the end-of-file
    // is taken out first.
    if (n > 0) p.to_socket.append(buf, static_cast<std::size_t>(n));
    else if (ssh_channel_is_eof(p.channel) || ssh_channel_is_closed(p.channel)) p.channel_ended = true;
  }
  if (!p.to_socket.empty()) {
    // A short write keeps the remainder for the next round. MSG_NOSIGNAL turns a closed peer into
    // an error here instead of a signal that would end the process.
    ssize_t w = ::send(p.fd, p.to_socket.data(), p.to_socket.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) p.to_socket.erase(0, static_cast<std::size_t>(w));
    else if (w < 0 && !would_block(errno))
      return ended(tunnel_errno_text(errno));
  }
  // The target sees end-of-file only after the last buffered byte, and it can still send its
  // answer the other way.
  if (p.channel_ended && p.to_socket.empty() && !p.socket_shut) {
    ::shutdown(p.fd, SHUT_WR);
    p.socket_shut = true;
  }
  // Local target -> server.
  if (!p.socket_ended && p.to_channel.size() < kCap) {
    ssize_t r = ::recv(p.fd, buf, std::min(sizeof buf, kCap - p.to_channel.size()), MSG_DONTWAIT);
    if (r > 0) p.to_channel.append(buf, static_cast<std::size_t>(r));
    else if (r == 0) p.socket_ended = true;
    else if (!would_block(errno))
      return ended(tunnel_errno_text(errno));
  }
  if (!p.to_channel.empty()) {
    if (ssh_channel_is_closed(p.channel)) return false;
    // Never more than the server's window: the write then does not wait for one.
    const std::size_t n =
        std::min({static_cast<std::size_t>(ssh_channel_window_size(p.channel)), p.to_channel.size(), kTunnelPiece});
    // With a window of 2000 and 5000 bytes queued, 2000 go out and 3000 stay. A window of 0 leaves
    // the queue alone; once it reaches kCap the socket is no longer read, which slows the local
    // sender down.
    if (n > 0) {
      int w = ssh_channel_write(p.channel, p.to_channel.data(), static_cast<std::uint32_t>(n));
      if (w == SSH_ERROR) return ended(ssh_get_error(session_));
      if (w > 0) p.to_channel.erase(0, static_cast<std::size_t>(w));
    }
  }
  if (p.socket_ended && p.to_channel.empty() && !p.eof_sent) {
    if (!ssh_channel_is_closed(p.channel)) ssh_channel_send_eof(p.channel);
    // Set even when the channel is already closed, so that the checks below can still end the
    // pipe.
    p.eof_sent = true;
  }
  if (p.socket_shut && p.eof_sent) return false;
  if (p.ends_with_socket && p.eof_sent) return ended("本地客户端已关闭");
  if (ssh_channel_is_closed(p.channel) && p.to_socket.empty()) return false;
  return true;
}

void ReverseTunnels::close_pipe(Pipe& p) {
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
  if (p.channel) {
    ssh_channel_close(p.channel);
    ssh_channel_free(p.channel);
  }
  p.channel = nullptr;
  // A moved-from function has no specified content, so the member is cleared explicitly. That,
  // with the reset descriptor and channel, makes a second call do nothing.
  if (auto done = std::move(p.on_close)) {
    p.on_close = nullptr;
    done();
  }
}

// Runs one round and must be called with the connection lock held, since it uses the session and
// changes the pipe list.
void ReverseTunnels::service() {
  {
    std::lock_guard lk(forwards_mu_);
    if (forwards_.empty() && pipes_.empty()) return;
  }
  if (!ssh_is_connected(session_)) {
    // No channel can deliver anything after the session is lost, so whatever is still buffered is
    // dropped with the pipes.
    for (auto& p : pipes_) close_pipe(*p);
    pipes_.clear();
    return;
  }
  accept_new();
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if (move_bytes(**it)) {
      ++it;
    } else {
      close_pipe(**it);
      it = pipes_.erase(it);
    }
  }
}

void ReverseTunnels::pump() {
  const int session_fd = [this] {
    std::lock_guard lk(connection_lock_);
    return static_cast<int>(ssh_get_fd(session_));
  }();
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    {
      std::lock_guard lk(connection_lock_);
      // Tested again because stop may have been called while this thread waited for the lock.
      if (stopping_) break;
      service();
      if (!ssh_is_connected(session_)) break;
      for (auto& p : pipes_) {
        short events = 0;
        // Asks only for events the next round can use. A full buffer with POLLIN, or an empty one
        // with POLLOUT, would make poll return at once every time.
        if (!p->socket_ended && p->to_channel.size() < kCap) events |= POLLIN;
        if (!p->to_socket.empty()) events |= POLLOUT;
        // A pipe waiting for nothing is left out altogether, as poll reports hang-ups and errors
        // even when no event is requested.
        if (events) fds.push_back({p->fd, events, 0});
      }
    }
    // Packets from the server wake the loop too, as they may hold channel data, a new channel or a
    // larger window.
    if (session_fd >= 0) fds.push_back({session_fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), kIdleRoundMs);
    // A readable SSH socket that another lock holder is draining must not
    // turn this loop into a spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Must not be called with the connection lock held: the pump needs that lock to finish its round,
// and the join would wait forever. The flag is set before thread_mu_ is taken, so a request or
// carry that gets the mutex afterwards starts no new pump. Calling it again, as the destructor
// may, finds no thread and no pipes.
void ReverseTunnels::stop() {
  stopping_ = true;
  tasks::Thread t;
  {
    std::lock_guard lk(thread_mu_);
    t = std::move(thread_);
  }
  // The pump never owns the connection, so it never runs this: join always.
  if (t.joinable()) t.join();
  // Only after the join, when the pump can no longer be walking the list.
  for (auto& p : pipes_) close_pipe(*p);
  pipes_.clear();
}

}  // namespace brinvel::ssh
