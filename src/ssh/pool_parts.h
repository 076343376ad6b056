#pragma once
// What the pool's own files share (connection.cpp, pool.cpp, forwards.cpp,
// watch.cpp, live_channel.cpp): one host's pooled connection and what the
// pool keeps for each host, and the libssh steps every part of it takes.
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/runtime.h"
#include "base/supervisor.h"
#include "ssh/pool.h"
#include "ssh/tunnel.h"

namespace brinvel::ssh {

inline constexpr const char* kPoolLogTarget = "brinvel_lib::ssh::pool";
inline constexpr int kHandshakeLimitMs = 20000;
inline constexpr int kChannelLimitMs = 15000;
inline constexpr int kAuthLimitMs = 30000;
inline constexpr std::size_t kPiece = 16384;

using PoolClock = std::chrono::steady_clock;

// Until the session's socket has something or `ms` pass.
void wait_socket(ssh_session s, int ms);
// Algorithm preferences; a name this libssh build lacks makes the setting
// fail, and the library's own list then stays in force.
void configure(ssh_session s, const std::string& hostname, std::uint16_t port);
void keep_socket_alive(ssh_session s);
Result<std::string> server_fingerprint(ssh_session s);
void close_session(ssh_session s, bool say_goodbye);

class PooledConnection {
 public:
  PooledConnection(ssh_session s, std::string fingerprint, const std::string& host_id)
      : session_(s), fingerprint_(std::move(fingerprint)), tunnels_(s, mu_, host_id) {}
  ~PooledConnection() {
    // The pump uses the session: it ends before the session is freed.
    tunnels_.stop();
    close_session(session_, goodbye_);
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  const std::string& fingerprint() const { return fingerprint_; }
  std::mutex& mu() { return mu_; }
  ssh_session session() { return session_; }
  // Leaving the pool on the user's request says goodbye to the server.
  void say_goodbye() { goodbye_ = true; }
  ReverseTunnels& tunnels() { return tunnels_; }
  // The ports of this connection's labelled forwards (under mu()).
  std::map<std::string, std::uint16_t>& ports() { return ports_; }

  enum class OpenFailure { TimedOut, Gone, Other };
  struct OpenError {
    OpenFailure kind;
    // The library's words, read for the refusal below where they were taken.
    FailureText text = "";
    // The server's refusal, when it refused the channel.
    std::optional<ChannelRefusal> refusal;
  };
  // The caller holds mu(). A server that has not answered within `limit_ms`
  // is taken for hung (TimedOut).
  std::variant<ssh_channel, OpenError> open_channel(int limit_ms) {
    // A refusal by the server counts as a dead connection whatever its reason.
    return open_with([](ssh_channel ch) { return ssh_channel_open_session(ch); }, true, limit_ms);
  }
  // A direct-tcpip channel to host:port on the server's side (the caller holds
  // mu()). A refusal here is about the target (nothing listens, name unknown),
  // so only a lost session counts as a dead connection.
  std::variant<ssh_channel, OpenError> open_forward(const std::string& host, std::uint16_t port) {
    return open_with([&](ssh_channel ch) { return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0); },
                     false, kChannelLimitMs);
  }

 private:
  template <typename Open>
  std::variant<ssh_channel, OpenError> open_with(Open open, bool refusal_is_gone, int limit_ms) {
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) return OpenError{OpenFailure::Gone, ssh_get_error(session_)};
    const auto deadline = PoolClock::now() + std::chrono::milliseconds(limit_ms);
    ssh_set_blocking(session_, 0);
    int rc = open(ch);
    while (rc == SSH_AGAIN && PoolClock::now() < deadline) {
      wait_socket(session_, 200);
      rc = open(ch);
    }
    ssh_set_blocking(session_, 1);
    if (rc == SSH_OK) return ch;
    std::string text = rc == SSH_AGAIN ? std::string() : ssh_get_error(session_);
    ssh_channel_free(ch);
    if (rc == SSH_AGAIN) return OpenError{OpenFailure::TimedOut, "", std::nullopt};
    auto refusal = channel_refusal_of(text);
    bool gone = !ssh_is_connected(session_) || (refusal_is_gone && refusal);
    return OpenError{gone ? OpenFailure::Gone : OpenFailure::Other, std::move(text), refusal};
  }

  ssh_session session_;
  std::string fingerprint_;
  std::mutex mu_;
  bool goodbye_ = false;
  ReverseTunnels tunnels_;
  std::map<std::string, std::uint16_t> ports_;
};

// Whether a session channel opens (and is closed again) on the connection
// within `limit_ms`; the caller holds its lock.
bool answers_locked(PooledConnection& c, int limit_ms);
// Whether a session channel still opens on the connection within `limit_ms`
// (its lock is taken).
bool probe_alive(PooledConnection& c, int limit_ms);
// The keepalive's look at a connection nobody else is using: the server must
// answer a channel opened and closed again within `limit_ms`. A connection in
// use is left to its user, whose own requests have the same limit.
enum class Keepalive { Answered, InUse, Silent };
Keepalive keepalive(PooledConnection& c, int limit_ms);

struct SshConnectionPool::Handshake {
  ssh_session session = nullptr;
  std::string fingerprint;
};

inline constexpr const char* kProxyLabel = "代理";
inline constexpr const char* kMcpLabel = "MCP";

// The watch of one connection of a host.
struct SshConnectionPool::Watch {
  std::string host_id;
  std::uint64_t generation = 0;
  std::mutex mu;
  std::optional<RepeatedTask> probe;       // none while reconnecting
  std::optional<RepeatedTask> drop_check;  // likewise
  bool probing = false;
  // The thread running the probe round, and its end: ending a watch waits
  // for a round under way, which still uses the connection's session.
  std::thread::id prober;
  std::condition_variable probe_ended;
  std::unique_ptr<Supervisor> reconnect;
};

struct SshConnectionPool::HostEntry {
  std::shared_ptr<PooledConnection> conn;
  // Never replaced: a connect holds it while the entry changes around it.
  std::shared_ptr<std::mutex> connect_lock = std::make_shared<std::mutex>();
  // What a reconnect needs; the forwards (label -> target) it asks again.
  std::optional<ConnectRequest> reconnect;
  std::map<std::string, std::string> kept_forwards;
  // The current connection's number; none once the host was let go.
  std::optional<std::uint64_t> generation;
  std::uint64_t last_generation = 0;
  // The connection was lost and the watch is connecting again.
  bool reconnecting = false;
  std::optional<RemoteConnectParams> params;
  bool cancelled = false;
  std::optional<ConnectOutcome> refused_key;
  std::shared_ptr<Watch> watch;
};

struct SshConnectionPool::Opened {
  std::shared_ptr<PooledConnection> conn;
  std::unique_lock<std::mutex> lock;  // the connection's, held from the opening on
  ssh_channel channel = nullptr;
};

}  // namespace brinvel::ssh
