#include "ssh/pool.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

#include <libssh/libssh.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/casefold.h"
#include "base/text.h"
#include "ssh/tunnel.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kTarget = "brinvel_lib::ssh::pool";
constexpr int kHandshakeLimitMs = 20000;
constexpr int kChannelLimitMs = 15000;
constexpr int kAuthLimitMs = 30000;
constexpr std::size_t kPiece = 16384;

using Clock = std::chrono::steady_clock;

void wait_socket(ssh_session s, int ms) {
  pollfd p{ssh_get_fd(s), POLLIN, 0};
  if (p.fd >= 0) ::poll(&p, 1, ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
}

// Algorithm preferences; a name this libssh build lacks makes the setting
// fail, and the library's own list then stays in force.
void configure(ssh_session s, const std::string& hostname, std::uint16_t port) {
  ssh_options_set(s, SSH_OPTIONS_HOST, hostname.c_str());
  unsigned int p = port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  // The user's ~/.ssh/config must not redirect a saved host.
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  long timeout = kChannelLimitMs / 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // Requests wait for their answers (SFTP, exec): small packets must leave at
  // once, not when the kernel's delayed acknowledgement lets them.
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE,
                  "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
                  "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256");
  const char* ciphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  const char* macs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, macs);
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, macs);
}

void keep_socket_alive(ssh_session s) {
  int fd = ssh_get_fd(s);
  if (fd < 0) return;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

Result<std::string> server_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return err("未捕获到服务器指纹（handler 未被调用）");
  unsigned char* hash = nullptr;
  size_t len = 0;
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != 0 || !hash) return err("未捕获到服务器指纹（handler 未被调用）");
  std::string digest(reinterpret_cast<const char*>(hash), len);
  ssh_clean_pubkey_hash(&hash);
  return fingerprint_text(digest);
}

void close_session(ssh_session s, bool say_goodbye) {
  if (!s) return;
  if (say_goodbye) ssh_disconnect(s);
  else ssh_silent_disconnect(s);
  ssh_free(s);
}


}  // namespace

// ---- the pooled connection --------------------------------------------------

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
    std::string text;
    // The server's refusal, when it refused the channel.
    std::optional<ChannelRefusal> refusal;
  };
  // The caller holds mu().
  std::variant<ssh_channel, OpenError> open_channel() {
    // A refusal by the server counts as a dead connection whatever its reason.
    return open_with([](ssh_channel ch) { return ssh_channel_open_session(ch); }, true);
  }
  // A direct-tcpip channel to host:port on the server's side (the caller holds
  // mu()). A refusal here is about the target (nothing listens, name unknown),
  // so only a lost session counts as a dead connection.
  std::variant<ssh_channel, OpenError> open_forward(const std::string& host, std::uint16_t port) {
    return open_with(
        [&](ssh_channel ch) { return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0); }, false);
  }

 private:
  template <typename Open>
  std::variant<ssh_channel, OpenError> open_with(Open open, bool refusal_is_gone) {
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) return OpenError{OpenFailure::Gone, ssh_get_error(session_)};
    const auto deadline = Clock::now() + std::chrono::milliseconds(kChannelLimitMs);
    ssh_set_blocking(session_, 0);
    int rc = open(ch);
    while (rc == SSH_AGAIN && Clock::now() < deadline) {
      wait_socket(session_, 200);
      rc = open(ch);
    }
    ssh_set_blocking(session_, 1);
    if (rc == SSH_OK) return ch;
    std::string text = rc == SSH_AGAIN ? std::string() : ssh_get_error(session_);
    ssh_channel_free(ch);
    if (rc == SSH_AGAIN) return OpenError{OpenFailure::TimedOut, {}, std::nullopt};
    auto refusal = channel_refusal_of(text);
    bool gone = !ssh_is_connected(session_) || (refusal_is_gone && refusal);
    return OpenError{gone ? OpenFailure::Gone : OpenFailure::Other, text, refusal};
  }

  ssh_session session_;
  std::string fingerprint_;
  std::mutex mu_;
  bool goodbye_ = false;
  ReverseTunnels tunnels_;
  std::map<std::string, std::uint16_t> ports_;
};

// ---- pure helpers -----------------------------------------------------------

std::string fingerprint_text(std::string_view sha256_digest) {
  std::string b64 = encoding::base64_encode(sha256_digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

bool is_connection_lost_error(const std::string& error_text) {
  const std::string lower = text::fold_ascii(error_text);
  for (const char* p : {"reset", "10054", "broken pipe", "unexpected eof", "early eof", "connection closed"})
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::optional<ChannelRefusal> channel_refusal_of(const std::string& library_text) {
  if (library_text.find("Channel opening failure") == std::string::npos) return std::nullopt;
  ChannelRefusal r;
  auto at = library_text.find("error (");
  if (at == std::string::npos) return r;
  int code = 0;
  bool any = false;
  for (std::size_t i = at + 7; i < library_text.size() && std::isdigit(static_cast<unsigned char>(library_text[i]));
       ++i) {
    code = code * 10 + (library_text[i] - '0');
    any = true;
  }
  if (any) r.reason = code;
  return r;
}

std::string channel_open_error_text(const std::string& t, bool connection_gone) {
  return channel_open_error_text(t, channel_refusal_of(t), connection_gone);
}

std::string channel_open_error_text(const std::string& t, const std::optional<ChannelRefusal>& refusal,
                                    bool connection_gone) {
  const bool refused = refusal.has_value();
  if (refused) {
    switch (refusal->reason) {
      case 1: return "服务器管理策略禁止开这个通道（" + t + "）。请检查远程 sshd_config 是否限制了会话/转发。";
      case 2:
        return "服务器拒绝开新的 SSH 会话通道（" + t +
               "）。通常是这条连接上的会话数触到了远程 sshd 的 MaxSessions 上限（默认 10）。已丢弃该连接，请重试；若频繁"
               "出现，可在远程 /etc/ssh/sshd_config 调大 MaxSessions 后 reload sshd。";
      case 4: return "服务器资源不足，暂时无法开新通道（" + t + "）。请稍后重试，或检查远程内存/进程数限制。";
      default: break;
    }
  }
  if (refused || connection_gone) return "SSH 连接已失效（" + t + "）。已丢弃该连接，请重新连接。";
  return "channel_open_session 失败: " + t;
}

// ---- the pool ---------------------------------------------------------------

struct SshConnectionPool::Handshake {
  ssh_session session = nullptr;
  std::string fingerprint;
};

namespace {
constexpr const char* kProxyLabel = "代理";
constexpr const char* kMcpLabel = "MCP";
}  // namespace

// The watch of one connection of a host.
struct SshConnectionPool::Watch {
  std::string host_id;
  std::uint64_t generation = 0;
  std::mutex mu;
  std::optional<RepeatedTask> probe;  // none while reconnecting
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

std::shared_ptr<SshConnectionPool> SshConnectionPool::create(bool watch) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
  return std::shared_ptr<SshConnectionPool>(new SshConnectionPool(watch));
}

SshConnectionPool::SshConnectionPool(bool watch) : watch_(watch) {}

SshConnectionPool::~SshConnectionPool() { shutdown(); }

void SshConnectionPool::set_timing(Timing t) { timing_ = t; }

bool SshConnectionPool::is_connected(const std::string& id) const { return get(id) != nullptr; }

std::shared_ptr<PooledConnection> SshConnectionPool::get(const std::string& id) const {
  std::lock_guard lk(hosts_mu_);
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.conn;
}

std::optional<std::string> SshConnectionPool::fingerprint_of(const std::string& id) const {
  auto c = get(id);
  if (!c) return std::nullopt;
  return c->fingerprint();
}

std::optional<RemoteConnectParams> SshConnectionPool::connect_params(const std::string& id) const {
  std::lock_guard lk(hosts_mu_);
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second.params;
}

void SshConnectionPool::store_connect_params(const std::string& id, RemoteConnectParams params) {
  std::lock_guard lk(hosts_mu_);
  hosts_[id].params = std::move(params);
}

void SshConnectionPool::forget_connect_params(const std::string& id) {
  std::lock_guard lk(hosts_mu_);
  if (auto it = hosts_.find(id); it != hosts_.end()) it->second.params.reset();
}

void SshConnectionPool::cancel(const std::string& id) {
  {
    std::lock_guard lk(hosts_mu_);
    hosts_[id].cancelled = true;
  }
  log::info(kTarget, "[ssh] " + id + " 用户请求取消连接");
}

void SshConnectionPool::clear_cancel(const std::string& id) {
  std::lock_guard lk(hosts_mu_);
  if (auto it = hosts_.find(id); it != hosts_.end()) it->second.cancelled = false;
}

bool SshConnectionPool::is_cancelled(const std::string& id) const {
  std::lock_guard lk(hosts_mu_);
  auto it = hosts_.find(id);
  return it != hosts_.end() && it->second.cancelled;
}

void SshConnectionPool::set_emitter(Emitter e) {
  std::lock_guard lk(hooks_mu_);
  emitter_ = std::move(e);
}

void SshConnectionPool::set_watcher(Watcher w) {
  std::lock_guard lk(hooks_mu_);
  watcher_ = std::move(w);
}

void SshConnectionPool::emit(const std::string& event, const std::string& id) {
  Emitter e;
  {
    std::lock_guard lk(hooks_mu_);
    e = emitter_;
  }
  if (e) e(event, id);
}

void SshConnectionPool::notify(const std::string& id, bool connected) {
  Watcher w;
  {
    std::lock_guard lk(hooks_mu_);
    w = watcher_;
  }
  if (w) w(id, connected);
}

std::shared_ptr<std::mutex> SshConnectionPool::connect_lock(const std::string& id) {
  std::lock_guard lk(hosts_mu_);
  return hosts_[id].connect_lock;
}

Result<SshConnectionPool::Handshake> SshConnectionPool::handshake(const std::string& id, const std::string& hostname,
                                                                  std::uint16_t port,
                                                                  const std::function<bool()>& cancelled) {
  for (int n = 1; n <= 3; ++n) {
    if (cancelled()) return err("__CONNECT_CANCELLED__");
    ssh_session s = ssh_new();
    if (!s) return err("SSH 握手失败: 无法创建 SSH 会话");
    configure(s, hostname, port);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeLimitMs);
    ssh_set_blocking(s, 0);
    int rc = ssh_connect(s);
    bool stopped = false;
    while (rc == SSH_AGAIN) {
      if (cancelled()) {
        stopped = true;
        break;
      }
      if (Clock::now() >= deadline) break;
      wait_socket(s, 200);
      rc = ssh_connect(s);
    }
    if (stopped) {
      ssh_free(s);
      log::info(kTarget, "[ssh] " + id + " 握手期间收到取消，放弃本次连接");
      return err("__CONNECT_CANCELLED__");
    }
    if (rc == SSH_AGAIN) {
      ssh_free(s);
      return err("连接超时（" + std::to_string(kHandshakeLimitMs / 1000) + "s）：无法连到 " + hostname + ":" +
                 std::to_string(port) + "，请检查主机地址、端口与防火墙设置");
    }
    ssh_set_blocking(s, 1);
    if (rc == SSH_OK) {
      auto fp = server_fingerprint(s);
      if (!fp.ok()) {
        close_session(s, false);
        return err(std::move(fp).error());
      }
      keep_socket_alive(s);
      return Handshake{s, std::move(*fp)};
    }
    std::string e = ssh_get_error(s);
    ssh_free(s);
    if (!is_connection_lost_error(e)) return err("SSH 握手失败: " + e);
    if (n == 3)
      return err("SSH 握手被服务器中断（" + e +
                 "）。常见原因：服务器 sshd 连接限流(MaxStartups)、刚重启、或被云安全组/防火墙/fail2ban 拦截。已自动重试仍"
                 "失败，请稍后再试；若持续，请在云控制台放行你的 IP 访问 22 端口，或检查服务器 sshd / fail2ban。");
    const int wait_ms = 400 << (n - 1);
    log::warn(kTarget, "[ssh] " + id + " 握手瞬时失败(第" + std::to_string(n) + "/3次): " + e + " — " +
                           std::to_string(wait_ms) + "ms 后重试");
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < until) {
      if (cancelled()) {
        log::info(kTarget, "[ssh] " + id + " 重试退避期间收到取消");
        return err("__CONNECT_CANCELLED__");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return err("SSH 握手失败: 重试次数已用完");
}

namespace {

bool probe_alive(PooledConnection& c) {
  std::lock_guard lk(c.mu());
  auto opened = c.open_channel();
  if (auto* ch = std::get_if<ssh_channel>(&opened)) {
    ssh_channel_close(*ch);
    ssh_channel_free(*ch);
    return true;
  }
  const auto& e = std::get<PooledConnection::OpenError>(opened);
  if (e.kind == PooledConnection::OpenFailure::TimedOut)
    log::warn(kTarget, "[ssh] 存活探测超时（15s），判定连接已死");
  else
    log::debug(kTarget, "[ssh] 存活探测失败: " + e.text);
  return false;
}

}  // namespace

std::string host_key_changed_text(const std::string& host_id, const std::string& expected,
                                  const std::string& presented) {
  return "Remote host " + host_id + " 的主机密钥已变化，连接被拒绝（可能是中间人攻击）：记录的指纹 " + expected +
         "，服务器现在出示 " + presented +
         "。请先向服务器管理员核实新指纹；确认服务器确实更换了密钥后，选择信任新密钥（resetHostKey）重新连接。";
}

void SshConnectionPool::note_refused_key(const std::string& id, std::optional<ConnectOutcome> refusal) {
  std::lock_guard lk(hosts_mu_);
  hosts_[id].refused_key = std::move(refusal);
}

Result<ConnectOutcome> SshConnectionPool::connect(const ConnectRequest& req) {
  const std::string& id = req.host_id;
  log::info(kTarget, "[ssh] 正在连接 " + req.username + "@" + req.hostname + ":" + std::to_string(req.port) +
                         " (host_id=" + id + ", auth=" + req.auth.name() + ")");
  auto host_lock = connect_lock(id);
  std::unique_lock held(*host_lock, std::defer_lock);
  while (!held.try_lock()) {
    if (is_cancelled(id) || stopping_) {
      log::info(kTarget, "[ssh] " + id + " 等待连接锁期间收到取消");
      return err("__CONNECT_CANCELLED__");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  if (auto existing = get(id)) {
    if (probe_alive(*existing)) {
      log::info(kTarget, "[ssh] " + id + " 已有活跃连接（并发去重），复用现有连接");
      return ConnectOutcome{};
    }
    log::warn(kTarget, "[ssh] " + id + " 池中连接已失效，丢弃后重新握手");
    evict(id);
  }

  TRY_ASSIGN(auto hs, handshake(id, req.hostname, req.port, [this, &id] { return stopping_ || is_cancelled(id); }));
  ConnectOutcome outcome;
  if (!req.expected_fingerprint) {
    outcome.kind = ConnectOutcome::Kind::FirstSeen;
    outcome.presented = hs.fingerprint;
  } else if (*req.expected_fingerprint != hs.fingerprint) {
    log::warn(kTarget, "[ssh] " + id + " 指纹不匹配！可能是中间人攻击，立即断开（记录 " + *req.expected_fingerprint +
                           "，出示 " + hs.fingerprint + "）");
    close_session(hs.session, true);
    ConnectOutcome refused{ConnectOutcome::Kind::Mismatch, *req.expected_fingerprint, hs.fingerprint};
    note_refused_key(id, refused);
    return refused;
  }

  auto authed = ssh_authenticate(
      hs.session, req.username, req.auth, [this, &id] { return is_cancelled(id) || stopping_; }, kAuthLimitMs);
  if (!authed.ok()) {
    close_session(hs.session, false);
    if (is_cancelled(id) || stopping_) log::info(kTarget, "[ssh] " + id + " 认证期间收到取消");
    return err(std::move(authed).error());
  }
  log::info(kTarget, "[ssh] " + id + " 连接 + 认证成功");
  note_refused_key(id, std::nullopt);

  auto conn = std::make_shared<PooledConnection>(hs.session, hs.fingerprint, id);
  if (req.proxy_target) {
    // A refusal is logged by the request; the connection goes on without it.
    std::lock_guard lk(conn->mu());
    if (auto port = conn->tunnels().request(*req.proxy_target, kProxyLabel)) conn->ports()[kProxyLabel] = *port;
  }
  ConnectRequest params = req;
  params.mcp_forward_target.reset();
  params.expected_fingerprint = hs.fingerprint;
  std::uint64_t generation = 0;
  std::shared_ptr<Watch> replaced;
  {
    std::lock_guard lk(hosts_mu_);
    auto& e = hosts_[id];
    e.conn = conn;
    e.reconnecting = false;
    e.kept_forwards.clear();
    if (req.proxy_target) e.kept_forwards[kProxyLabel] = *req.proxy_target;
    e.reconnect = std::move(params);
    generation = ++e.last_generation;
    e.generation = generation;
    replaced = take_watch_locked(id);
  }
  hosts_changed_.notify_all();
  notify(id, true);
  // The watch of the host's previous connection ends now rather than at its next look.
  end_watch(replaced);
  if (watch_ && !stopping_) {
    auto w = make_watch(id, generation);
    std::lock_guard lk(hosts_mu_);
    auto& e = hosts_[id];
    if (!stopping_ && e.generation == generation) e.watch = w;
    else replaced = w;
  }
  if (replaced) end_watch(replaced);
  return outcome;
}

void SshConnectionPool::disconnect(const std::string& id) {
  std::shared_ptr<PooledConnection> removed;
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lk(hosts_mu_);
    auto& e = hosts_[id];
    e.refused_key.reset();
    e.generation.reset();
    e.reconnecting = false;
    e.reconnect.reset();
    e.kept_forwards.clear();
    e.params.reset();
    removed = std::move(e.conn);
    e.conn.reset();
    watch = take_watch_locked(id);
  }
  hosts_changed_.notify_all();
  notify(id, false);
  end_watch(watch);
  if (removed) {
    std::lock_guard lk(removed->mu());
    removed->say_goodbye();
    log::info(kTarget, "[ssh] " + id + " 已断开");
  }
}

void SshConnectionPool::evict(const std::string& id) {
  bool removed = false;
  {
    std::lock_guard lk(hosts_mu_);
    if (auto it = hosts_.find(id); it != hosts_.end() && it->second.conn) {
      it->second.conn.reset();
      removed = true;
    }
  }
  if (removed) log::info(kTarget, "[ssh] " + id + " 已从连接池剔除（等待看门狗或手动重连）");
}

struct SshConnectionPool::Opened {
  std::shared_ptr<PooledConnection> conn;
  std::unique_lock<std::mutex> lock;  // the connection's, held from the opening on
  ssh_channel channel = nullptr;
};

Result<SshConnectionPool::Opened> SshConnectionPool::open_on(const std::string& id) {
  // While the host reconnects after a lost connection a request waits for the
  // new one (up to the channel limit) instead of failing; a connection found
  // dead by this request starts that reconnect, and it is awaited once.
  for (int attempt = 0;; ++attempt) {
    auto conn = current_or_reconnected(id);
    if (!conn) {
      std::lock_guard refused(hosts_mu_);
      auto it = hosts_.find(id);
      if (it != hosts_.end() && it->second.refused_key)
        return err(host_key_changed_text(id, it->second.refused_key->expected, it->second.refused_key->presented));
      if (it != hosts_.end() && it->second.reconnecting)
        return err("Remote host " + id + " 正在自动重连，" + std::to_string(kChannelLimitMs / 1000) +
                   "s 内未恢复，请稍后重试");
      return err("Remote host " + id + " 未连接");
    }
    std::unique_lock lk(conn->mu());
    auto opened = conn->open_channel();
    if (!std::holds_alternative<PooledConnection::OpenError>(opened))
      return Opened{std::move(conn), std::move(lk), std::get<ssh_channel>(opened)};
    auto e = std::get<PooledConnection::OpenError>(std::move(opened));
    lk.unlock();
    if (e.kind == PooledConnection::OpenFailure::TimedOut) {
      log::warn(kTarget, "[ssh] " + id + " 开通道超时（15s），判定连接已死并剔除");
      dropped_in_use(id, conn.get());
      return err("打开 SSH 会话通道超时（15s）：连接可能已失效。已丢弃该连接，请重新连接。");
    }
    const bool gone = e.kind == PooledConnection::OpenFailure::Gone;
    if (gone) {
      log::warn(kTarget, "[ssh] " + id + " 开通道失败且连接已不可用，从池中剔除: " + e.text);
      dropped_in_use(id, conn.get());
      bool reconnecting = false;
      {
        std::lock_guard lk2(hosts_mu_);
        auto it = hosts_.find(id);
        reconnecting = it != hosts_.end() && it->second.reconnecting;
      }
      if (attempt == 0 && reconnecting) continue;
    }
    return err(channel_open_error_text(e.text, e.refusal, gone));
  }
}

Result<std::shared_ptr<LiveChannel>> SshConnectionPool::open_session_channel(const std::string& id) {
  TRY_ASSIGN(auto opened, open_on(id));
  opened.lock.unlock();
  return std::make_shared<LiveChannel>(weak_from_this(), id, std::move(opened.conn), opened.channel);
}

Status<> SshConnectionPool::carry_direct_tcpip(const std::string& id, const std::string& host, std::uint16_t port,
                                               int fd, const std::function<void()>& on_open) {
  auto conn = get(id);
  if (!conn) return err("Remote host " + id + " 未连接");
  std::unique_lock lk(conn->mu());
  auto opened = conn->open_forward(host, port);
  if (auto* e = std::get_if<PooledConnection::OpenError>(&opened)) {
    lk.unlock();
    if (e->kind == PooledConnection::OpenFailure::TimedOut)
      return err("连接远端 " + host + ":" + std::to_string(port) + " 超时（" + std::to_string(kChannelLimitMs / 1000) +
                 "s）");
    if (e->kind == PooledConnection::OpenFailure::Gone) {
      log::warn(kTarget, "[ssh] " + id + " 开正向通道失败且连接已不可用，从池中剔除: " + e->text);
      dropped_in_use(id, conn.get());
    }
    return err(e->text);
  }
  // Still under the lock: the pump cannot move a byte before the caller's
  // reply has gone out.
  if (on_open) on_open();
  conn->tunnels().carry(std::get<ssh_channel>(opened), fd);
  return ok_unit();
}

bool SshConnectionPool::holds(const std::string& id, const PooledConnection* conn) const {
  auto held = get(id);
  return held && held.get() == conn;
}

Result<ChannelRun> SshConnectionPool::run(const std::string& id, const std::string& command, const RunOptions& o) {
  TRY_ASSIGN(auto opened, open_on(id));
  auto& conn = opened.conn;
  ssh_channel ch = opened.channel;
  ssh_session s = conn->session();
  auto done = [&ch] {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  };
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    std::string e = ssh_get_error(s);
    done();
    return err("exec 失败: " + e);
  }
  if (o.input) {
    for (std::size_t at = 0; at < o.input->size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, o.input->size() - at);
      if (ssh_channel_write(ch, o.input->data() + at, static_cast<uint32_t>(n)) != static_cast<int>(n)) {
        std::string e = ssh_get_error(s);
        done();
        return err("写入远程文件内容失败: " + e);
      }
    }
    if (ssh_channel_send_eof(ch) != SSH_OK) {
      std::string e = ssh_get_error(s);
      done();
      return err("关闭远程写入流失败: " + e);
    }
  }
  ChannelRun r;
  std::string& errbuf = o.combined ? r.out : r.err;
  const auto deadline = Clock::now() + o.limit;
  char buf[16384];
  bool broken = false;
  for (;;) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
      if (o.on_output) o.on_output(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    // The tunnels wait for this lock: keep them flowing meanwhile.
    conn->tunnels().service();
    int m = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
    if (m > 0) {
      errbuf.append(buf, static_cast<std::size_t>(m));
      if (o.on_output && o.combined) o.on_output(std::string_view(buf, static_cast<std::size_t>(m)));
    }
    if (n == SSH_ERROR || m == SSH_ERROR) {
      broken = true;
      break;
    }
    if (o.max_output && r.out.size() + r.err.size() > o.max_output) {
      done();
      return err("远程命令输出超过上限（" + std::to_string(o.max_output) + " 字节），已放弃");
    }
    if (n <= 0 && m <= 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
    if (Clock::now() >= deadline) {
      done();
      return err(AppError::timed_out("远程命令超时（" + std::to_string(o.limit.count()) + "s）未结束，已放弃"));
    }
  }
  if (!broken && !o.stop_at_eof) {
    int status = ssh_channel_get_exit_status(ch);
    if (status >= 0) r.status = status;
  }
  done();
  return r;
}

SshConnectionPool::LabelledForward SshConnectionPool::ensure_forward(const std::string& id, const std::string& label,
                                                                   const std::string& target) {
  auto conn = get(id);
  if (!conn) return {};
  LabelledForward out{true, std::nullopt};
  {
    // Held across the server's reply, so concurrent first calls make one forward.
    std::lock_guard lk(conn->mu());
    if (auto it = conn->ports().find(label); it != conn->ports().end()) return {true, it->second};
    out.port = conn->tunnels().request(target, label);
    if (!out.port) return out;
    conn->ports()[label] = *out.port;
  }
  std::lock_guard lk(hosts_mu_);
  if (auto it = hosts_.find(id); it != hosts_.end() && it->second.reconnect) it->second.kept_forwards[label] = target;
  return out;
}

std::optional<std::uint16_t> SshConnectionPool::forward_port(const std::string& id, const std::string& label) const {
  auto conn = get(id);
  if (!conn) return std::nullopt;
  std::lock_guard lk(conn->mu());
  auto it = conn->ports().find(label);
  if (it == conn->ports().end()) return std::nullopt;
  return it->second;
}

Result<std::uint16_t> SshConnectionPool::ensure_mcp_forward(const std::string& id, const std::string& target) {
  auto f = ensure_forward(id, kMcpLabel, target);
  if (!f.connected) return err("远程主机 " + id + " 尚未连接");
  if (!f.port)
    return err("远程主机 " + id + " 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP");
  return *f.port;
}

std::optional<std::uint16_t> SshConnectionPool::request_reverse_forward(const std::string& id,
                                                                        const std::string& target,
                                                                        const std::string& label) {
  auto conn = get(id);
  if (!conn) return std::nullopt;
  std::lock_guard lk(conn->mu());
  return conn->tunnels().request(target, label);
}

std::optional<std::uint16_t> SshConnectionPool::proxy_tunnel_port(const std::string& id) const {
  return forward_port(id, kProxyLabel);
}

std::map<std::uint32_t, std::string> SshConnectionPool::forwards_of(const std::string& id) const {
  auto conn = get(id);
  if (!conn) return {};
  return conn->tunnels().forwards();
}

void SshConnectionPool::restore_forwards(const std::string& id, PooledConnection& conn) {
  std::map<std::string, std::string> kept;
  {
    std::lock_guard lk(hosts_mu_);
    if (auto it = hosts_.find(id); it != hosts_.end()) kept = it->second.kept_forwards;
  }
  std::lock_guard lk(conn.mu());
  // A refusal leaves the new connection without that forward and the attempt
  // counts as a success; the next ensure_forward asks again.
  for (const auto& [label, target] : kept)
    if (auto port = conn.tunnels().request(target, label)) conn.ports()[label] = *port;
}

bool SshConnectionPool::current(const std::string& id, std::uint64_t generation) const {
  std::lock_guard lk(hosts_mu_);
  auto it = hosts_.find(id);
  return it != hosts_.end() && it->second.generation == generation;
}

std::size_t SshConnectionPool::watcher_count() {
  std::lock_guard lk(hosts_mu_);
  std::size_t n = 0;
  for (const auto& [id, e] : hosts_)
    if (e.watch) ++n;
  return n;
}

std::shared_ptr<SshConnectionPool::Watch> SshConnectionPool::take_watch_locked(const std::string& id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return nullptr;
  return std::move(it->second.watch);
}

void SshConnectionPool::end_watch(const std::shared_ptr<Watch>& w) {
  if (!w) return;
  std::unique_ptr<Supervisor> reconnect;
  {
    std::unique_lock lk(w->mu);
    if (w->probe) w->probe->stop();
    w->probe.reset();
    if (w->drop_check) w->drop_check->stop();
    w->drop_check.reset();
    reconnect = std::move(w->reconnect);
    // A probe round under way is let finish (it is bounded by the channel
    // limit), so that nothing uses the session once the pool has let go of
    // it or the program is leaving; a round that ends its own watch goes on.
    w->probe_ended.wait_for(lk, std::chrono::seconds(15), [&] {
      return !w->probing || w->prober == std::this_thread::get_id();
    });
  }
  // A reconnect under way sees that its connection is no longer the host's
  // and ends its handshake; the stop waits for that.
  if (reconnect) reconnect->stop();
}

std::shared_ptr<SshConnectionPool::Watch> SshConnectionPool::make_watch(const std::string& id,
                                                                        std::uint64_t generation) {
  auto w = std::make_shared<Watch>();
  w->host_id = id;
  w->generation = generation;
  std::weak_ptr<SshConnectionPool> pool = weak_from_this();
  std::weak_ptr<Watch> ww = w;
  const auto timing = timing_;
  w->reconnect = std::make_unique<Supervisor>(Supervisor::Plan{
      [timing](std::uint32_t n) -> std::optional<std::chrono::milliseconds> {
        if (static_cast<int>(n) > timing.attempts) return std::nullopt;
        return std::min(timing.first_backoff * (1 << (n - 1)), timing.max_backoff);
      },
      [pool, ww](std::uint32_t n) {
        auto self = pool.lock();
        auto w = ww.lock();
        if (!self || !w) return Supervisor::Start::Fatal;
        return self->reconnect_once(w, n);
      },
      [pool, ww](std::uint32_t) {
        auto self = pool.lock();
        auto w = ww.lock();
        if (self && w) self->reconnects_given_up(w);
      }});
  arm_probe(w);
  return w;
}

void SshConnectionPool::arm_probe(const std::shared_ptr<Watch>& w) {
  std::weak_ptr<SshConnectionPool> pool = weak_from_this();
  std::weak_ptr<Watch> ww = w;
  std::lock_guard lk(w->mu);
  if (!w->reconnect) return;  // ended
  w->drop_check = Runtime::global().spawn_every(timing_.drop_check_interval, timing_.drop_check_interval, [pool, ww] {
    auto self = pool.lock();
    auto w = ww.lock();
    if (self && w) self->check_dropped(w);
  });
  w->probe = Runtime::global().spawn_every(timing_.watch_interval, timing_.watch_interval, [pool, ww] {
    auto self = pool.lock();
    auto w = ww.lock();
    if (!self || !w) return;
    {
      // The probe may wait up to the channel limit: the blocking pool takes
      // it, and a round finds the last one still going rather than overlap it.
      std::lock_guard lk(w->mu);
      if (w->probing) return;
      w->probing = true;
    }
    Runtime::global().spawn_blocking([pool, ww] {
      auto self = pool.lock();
      auto w = ww.lock();
      if (w) {
        std::lock_guard lk(w->mu);
        w->prober = std::this_thread::get_id();
      }
      if (self && w) self->probe_round(w);
      if (w) {
        std::lock_guard lk(w->mu);
        w->probing = false;
        w->prober = {};
        w->probe_ended.notify_all();
      }
    });
  });
}

void SshConnectionPool::probe_round(const std::shared_ptr<Watch>& w) {
  const auto& id = w->host_id;
  if (stopping_ || !current(id, w->generation)) return;
  auto c = get(id);
  if (c && probe_alive(*c)) return;
  connection_lost(w, c.get());
}

void SshConnectionPool::check_dropped(const std::shared_ptr<Watch>& w) {
  if (stopping_ || !current(w->host_id, w->generation)) return;
  auto c = get(w->host_id);
  if (!c) return;
  {
    // A holder of the lock is using the connection and meets its end
    // itself; the next look comes soon after.
    std::unique_lock lk(c->mu(), std::try_to_lock);
    if (!lk.owns_lock()) return;
    const int fd = static_cast<int>(ssh_get_fd(c->session()));
    bool ended = fd < 0 || !ssh_is_connected(c->session());
    if (!ended) {
      // The server's end of the stream (it closed or reset the socket), seen
      // without reading anything the session has not read yet.
      pollfd p{fd, POLLRDHUP, 0};
      ended = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
    }
    if (!ended) return;
  }
  connection_lost(w, c.get());
}

void SshConnectionPool::connection_lost(const std::shared_ptr<Watch>& w, const PooledConnection* conn) {
  const auto& id = w->host_id;
  {
    std::lock_guard lk(w->mu);
    if (!w->probe || !w->reconnect) return;  // already reconnecting, or ended
    w->probe->stop();
    w->probe.reset();
    if (w->drop_check) w->drop_check->stop();
    w->drop_check.reset();
  }
  bool can_reconnect = false;
  bool removed = false;
  {
    std::lock_guard lk(hosts_mu_);
    auto it = hosts_.find(id);
    if (it == hosts_.end() || it->second.generation != w->generation) return;
    auto& e = it->second;
    // A dead connection serves nobody: the host reads as not connected
    // until the reconnect brings a new one.
    if (e.conn && e.conn.get() == conn) {
      e.conn.reset();
      removed = true;
    }
    can_reconnect = e.reconnect.has_value();
    e.reconnecting = can_reconnect;
    // Without what a reconnect needs the watch ends here.
    if (!can_reconnect && e.watch == w) e.watch.reset();
  }
  hosts_changed_.notify_all();
  log::warn(kTarget, "[ssh] " + id + " 连接已断开，" + (can_reconnect ? "开始自动重连" : "无法自动重连"));
  if (removed) notify(id, false);
  emit("remote-host-disconnected", id);
  if (!can_reconnect) return;
  std::lock_guard lk(w->mu);
  if (w->reconnect) w->reconnect->trigger();
}

void SshConnectionPool::dropped_in_use(const std::string& id, const PooledConnection* conn) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lk(hosts_mu_);
    if (auto it = hosts_.find(id); it != hosts_.end() && it->second.conn.get() == conn) w = it->second.watch;
  }
  if (w) connection_lost(w, conn);
  // Still in the pool (no watch, or the watch was already reconnecting): dropped here.
  std::lock_guard lk(hosts_mu_);
  if (auto it = hosts_.find(id); it != hosts_.end() && it->second.conn.get() == conn) it->second.conn.reset();
}

std::shared_ptr<PooledConnection> SshConnectionPool::current_or_reconnected(const std::string& id) {
  std::unique_lock lk(hosts_mu_);
  auto ready = [&] {
    auto it = hosts_.find(id);
    return stopping_ || it == hosts_.end() || it->second.conn || !it->second.reconnecting;
  };
  hosts_changed_.wait_for(lk, std::chrono::milliseconds(kChannelLimitMs), ready);
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.conn;
}

Supervisor::Start SshConnectionPool::reconnect_once(const std::shared_ptr<Watch>& w, std::uint32_t n) {
  const auto& id = w->host_id;
  const auto generation = w->generation;
  auto gone = [this, &id, generation] { return stopping_.load() || !current(id, generation); };
  if (gone()) return Supervisor::Start::Fatal;
  std::optional<ConnectRequest> params;
  {
    std::lock_guard lk(hosts_mu_);
    if (auto it = hosts_.find(id); it != hosts_.end()) params = it->second.reconnect;
  }
  if (!params) return Supervisor::Start::Fatal;
  const std::string attempt = "(第" + std::to_string(n) + "/" + std::to_string(timing_.attempts) + "次)";
  auto hs = handshake(id, params->hostname, params->port, gone);
  std::string failure;
  if (!hs.ok()) {
    failure = hs.error().text();
  } else if (hs->fingerprint != params->expected_fingerprint.value_or("")) {
    close_session(hs->session, true);
    log::warn(kTarget, "[ssh] " + id + " 自动重连失败" + attempt +
                           ": 服务器指纹发生变化，已停止自动重连（疑似中间人攻击，请手动确认）");
    note_refused_key(id, ConnectOutcome{ConnectOutcome::Kind::Mismatch, params->expected_fingerprint.value_or(""),
                                        hs->fingerprint});
    return Supervisor::Start::Fatal;
  } else if (auto a = ssh_authenticate(hs->session, params->username, params->auth, gone, kAuthLimitMs); !a.ok()) {
    close_session(hs->session, false);
    failure = a.error().text();
  } else {
    auto conn = std::make_shared<PooledConnection>(hs->session, hs->fingerprint, id);
    // Before the connection is offered to anyone, so no caller makes a second forward meanwhile.
    restore_forwards(id, *conn);
    {
      std::lock_guard lk(hosts_mu_);
      auto& e = hosts_[id];
      // A disconnect or a new connect during the handshake wins over this one.
      if (e.generation != generation) return Supervisor::Start::Fatal;
      e.conn = conn;
      e.reconnecting = false;
    }
    hosts_changed_.notify_all();
    log::info(kTarget, "[ssh] " + id + " 自动重连成功（第 " + std::to_string(n) + " 次尝试）");
    notify(id, true);
    emit("remote-host-reconnected", id);
    arm_probe(w);
    return Supervisor::Start::Up;
  }
  if (gone()) return Supervisor::Start::Fatal;
  log::warn(kTarget, "[ssh] " + id + " 自动重连失败" + attempt + ": " + failure);
  return Supervisor::Start::Failed;
}

void SshConnectionPool::reconnects_given_up(const std::shared_ptr<Watch>& w) {
  const auto& id = w->host_id;
  // A watch that was replaced or ended meanwhile has nothing to give up.
  if (stopping_ || !current(id, w->generation)) return;
  log::error(kTarget, "[ssh] " + id + " 自动重连耗尽，放弃，等用户手动重连");
  bool removed = false;
  {
    std::lock_guard lk(hosts_mu_);
    auto& e = hosts_[id];
    if (e.generation != w->generation) return;
    removed = e.conn != nullptr;
    e.conn.reset();
    e.generation.reset();
    e.reconnecting = false;
    // Ended from within its own plan: the supervisor lets go without waiting.
    if (e.watch == w) e.watch.reset();
  }
  hosts_changed_.notify_all();
  if (removed) notify(id, false);
  emit("remote-host-reconnect-failed", id);
}

void SshConnectionPool::shutdown() {
  std::vector<std::shared_ptr<Watch>> watches;
  std::vector<std::shared_ptr<PooledConnection>> left;
  {
    std::lock_guard lk(hosts_mu_);
    stopping_ = true;
    for (auto& [id, e] : hosts_) {
      if (e.watch) watches.push_back(std::move(e.watch));
      if (e.conn) left.push_back(std::move(e.conn));
      e.watch.reset();
      e.conn.reset();
    }
  }
  hosts_changed_.notify_all();
  for (auto& w : watches) end_watch(w);
  for (auto& c : left) {
    std::lock_guard lk(c->mu());
    c->say_goodbye();
  }
}

// ---- live channels ------------------------------------------------------------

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
  if (o.data.empty() &&
      (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !ssh_is_connected(s)))
    o.ended = true;
  return o;
}

Status<> LiveChannel::write(std::string_view data, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    {
      std::lock_guard lk(conn_->mu());
      if (ssh_channel_is_closed(channel_) || !ssh_is_connected(conn_->session())) return err("channel closed");
      const std::size_t n = std::min({static_cast<std::size_t>(ssh_channel_window_size(channel_)), data.size(), kPiece});
      if (n > 0) {
        int w = ssh_channel_write(channel_, data.data(), static_cast<std::uint32_t>(n));
        if (w == SSH_ERROR) return err(std::string(ssh_get_error(conn_->session())));
        if (w > 0) data.remove_prefix(static_cast<std::size_t>(w));
        continue;
      }
    }
    // The server's window is full: wait for its adjustment.
    if (Clock::now() >= deadline) return err("the server's window stayed closed");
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

void LiveChannel::wait(int ms, int also) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {also, POLLIN, 0}};
  if (fd_ < 0 && also < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  ::poll(p, 2, ms);
}

}  // namespace brinvel::ssh
