// One connection's making: the handshake with its retries, the server's
// fingerprint, the liveness probe, and the texts of a refused channel or a
// changed host key.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "ssh/pool_parts.h"
#include "ssh/connect_cancel.h"

namespace brinvel::ssh {

// Waits until the session's socket has something to read, at most ms. Before the session has a
// descriptor there is nothing to poll, so it naps for at most 50 ms and lets the caller look
// again: with ms = 200 and no descriptor it returns after about 50.
void wait_socket(ssh_session s, int ms) {
  pollfd p{ssh_get_fd(s), POLLIN, 0};
  // poll ignores a negative descriptor and would sleep the whole ms, hence the separate branch.
  if (p.fd >= 0)
    ::poll(&p, 1, ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
}

// Must run before ssh_connect, which takes its target and its algorithm lists from these options.
void configure(ssh_session s, const std::string& hostname, std::uint16_t port) {
  ssh_options_set(s, SSH_OPTIONS_HOST, hostname.c_str());
  // libssh reads the port through a pointer to unsigned int, so the 16-bit value is widened first.
  unsigned int p = port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  // The user's ~/.ssh/config must not redirect a saved host.
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // The option takes whole seconds in a long, so a fraction of a second in kChannelLimitMs is
  // dropped. The non-blocking handshake is held to kHandshakeLimitMs by its own loop.
  long timeout = kChannelLimitMs / 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // Requests wait for their answers (SFTP, exec): small packets must leave at
  // once, not when the kernel's delayed acknowledgement lets them.
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  // The lists are in order of preference: the first entry the server also supports is used. With
  // nothing in common the connect fails, which handshake_failure_words recognises by "no match for
  // method".
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE,
                  "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
                  "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256");
  // SSH negotiates each direction separately, so the same list is set twice.
  const char* ciphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  // These matter for the aes-ctr ciphers; chacha20-poly1305 and aes-gcm authenticate their packets
  // themselves.
  const char* macs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, macs);
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, macs);
}

// Lets the kernel probe an idle connection, so a vanished peer is noticed in the end. It needs the
// descriptor and does nothing without one, so handshake calls it after the connect succeeded.
void keep_socket_alive(ssh_session s) {
  int fd = ssh_get_fd(s);
  if (fd < 0) return;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Works only after the key exchange, since libssh has no server key before it. The key is hashed
// with SHA-256 and worded by fingerprint_text.
Result<std::string> server_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return err("未捕获到服务器指纹（handler 未被调用）");
  unsigned char* hash = nullptr;
  size_t len = 0;
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  // The hash has a buffer of its own, so the key is released before the result is checked and no
  // return path leaks it.
  ssh_key_free(key);
  if (rc != 0 || !hash) return err("未捕获到服务器指纹（handler 未被调用）");
  // Copied by length, because a digest may contain zero bytes.
  std::string digest(reinterpret_cast<const char*>(hash), len);
  ssh_clean_pubkey_hash(&hash);
  return fingerprint_text(digest);
}

// Accepts null. The session is freed either way, so the caller's pointer is dead afterwards;
// say_goodbye decides whether the server is sent a disconnect message first.
void close_session(ssh_session s, bool say_goodbye) {
  if (!s) return;
  if (say_goodbye)
    ssh_disconnect(s);
  else
    ssh_silent_disconnect(s);
  ssh_free(s);
}

// ---- pure helpers -----------------------------------------------------------

std::string fingerprint_text(std::string_view sha256_digest) {
  // A 32-byte digest gives 44 base64 characters, the last one a "="; without it 43 remain, the
  // form OpenSSH prints.
  std::string b64 = encoding::base64_encode(sha256_digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Tells a dropped connection, which handshake retries, from a failure it reports at once. The text
// is folded first, so the words searched for must be lower case: "Connection reset by peer"
// matches "reset".
bool is_connection_lost_error(const std::string& error_text) {
  const std::string lower = text::fold_ascii(error_text);
  for (const char* p : {"reset", "10054", "broken pipe", "unexpected eof", "early eof", "connection closed"})
    // error-text-decision: the SSH library words its failures only in text
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::optional<FailureText> handshake_failure_words(const std::string& library_text) {
  // libssh words a failed connect with the system's strerror, in the
  // program's locale ("Connection refused", "拒绝连接"), and a failed lookup in
  // its own English: the kinds a person meets get a sentence of ours, in
  // either locale's words; for anything else the caller keeps what it has.
  struct Kind {
    // Unused places are null, and the loop below skips them.
    const char* library_words[3];
    const char* ours;
  };
  // The first matching row wins. English words must be in lower case here, because the text is
  // folded before the search.
  static const Kind kinds[] = {
      {{"failed to resolve hostname", "name or service not known"}, "无法解析主机名"},
      {{"connection refused", "拒绝连接"}, "连接被拒绝：对方没有在这个端口上接受连接"},
      {{"timeout connecting", "connection timed out", "连接超时"}, "连接超时：对方没有应答"},
      {{"no route to host", "没有到主机的路由"}, "没有到这台主机的路由"},
      {{"network is unreachable", "网络不可达"}, "网络不可达"},
      {{"connection reset", "连接被对方重置"}, "连接被对方重置"},
      // A port where another kind of server listens: it answers with no SSH
      // greeting, or closes the connection when it reads ours.
      {{"protocol mismatch"}, "对方说的不是 SSH 协议：这个端口上可能是别的服务"},
      {{"socket error: disconnected"}, "对方在握手完成前断开了连接：这个端口上可能不是 SSH 服务，或它拒绝了本机"},
      {{"no match for method"}, "对方与本程序没有共同支持的加密算法"},
  };
  const std::string lower = text::fold_ascii(library_text);
  for (const auto& kind : kinds)
    for (const char* words : kind.library_words)
      // error-text-decision: the SSH library words its failures only in text
      if (words && lower.find(words) != std::string::npos) return FailureText(kind.ours);
  return std::nullopt;
}

// Gives nothing when the text is no channel refusal, and a refusal without a parsed reason when no
// number can be read. "Channel opening failure: channel 43 error (2) Connect failed" gives reason
// 2.
std::optional<ChannelRefusal> channel_refusal_of(const std::string& library_text) {
  if (library_text.find("Channel opening failure") == std::string::npos) return std::nullopt;
  ChannelRefusal r;
  auto at = library_text.find("error (");
  if (at == std::string::npos) return r;
  int code = 0;
  bool any = false;
  // "error (" is 7 characters long, so the scan starts at the first digit and ends at the first
  // character that is none; "12)" builds up 1, then 12.
  for (std::size_t i = at + 7; i < library_text.size() && std::isdigit(static_cast<unsigned char>(library_text[i]));
       ++i) {
    code = code * 10 + (library_text[i] - '0');
    any = true;
  }
  if (any) r.reason = code;
  return r;
}

FailureText channel_open_error_text(const std::string& t, bool connection_gone) {
  return channel_open_error_text(t, channel_refusal_of(t), connection_gone);
}

// Only words the failure; dropping the connection, which some texts mention, is up to the caller.
// Reasons 1, 2 and 4 keep their own advice even when connection_gone is true. Any other refusal,
// such as reason 3, falls through to the text of a dead connection.
FailureText channel_open_error_text(const FailureText& t, const std::optional<ChannelRefusal>& refusal,
                                    bool connection_gone) {
  const bool refused = refusal.has_value();
  if (refused) {
    switch (refusal->reason) {
      case 1:
        return "服务器管理策略禁止开这个通道（" + t + "）。请检查远程 sshd_config 是否限制了会话/转发。";
      case 2:
        return "服务器拒绝开新的 SSH 会话通道（" + t +
               "）。通常是这条连接上的会话数触到了远程 sshd 的 MaxSessions 上限（默认 "
               "10）。已丢弃该连接，请重试；若频繁"
               "出现，可在远程 /etc/ssh/sshd_config 调大 MaxSessions 后 reload sshd。";
      case 4:
        return "服务器资源不足，暂时无法开新通道（" + t + "）。请稍后重试，或检查远程内存/进程数限制。";
      default:
        break;
    }
  }
  if (refused || connection_gone) return "SSH 连接已失效（" + t + "）。已丢弃该连接，请重新连接。";
  return "channel_open_session 失败: " + t;
}

// Makes up to three attempts, each on a new session. On success the session passes to the caller
// inside Handshake; the other paths free it. The fingerprint is only handed back: comparing it
// with a recorded one is the caller's part.
Result<SshConnectionPool::Handshake> SshConnectionPool::handshake(const std::string& id, const std::string& hostname,
                                                                  std::uint16_t port,
                                                                  const std::function<bool()>& cancelled) {
  for (int n = 1; n <= 3; ++n) {
    if (cancelled()) return connect_cancelled();
    ssh_session s = ssh_new();
    if (!s) return err("SSH 握手失败: 无法创建 SSH 会话");
    configure(s, hostname, port);
    // Set anew for each attempt, so an earlier attempt and its wait do not shorten this one.
    const auto deadline = PoolClock::now() + std::chrono::milliseconds(kHandshakeLimitMs);
    // Non-blocking, so that ssh_connect returns SSH_AGAIN and the loop can look at the
    // cancellation and the clock between steps.
    ssh_set_blocking(s, 0);
    int rc = ssh_connect(s);
    bool stopped = false;
    while (rc == SSH_AGAIN) {
      if (cancelled()) {
        stopped = true;
        break;
      }
      if (PoolClock::now() >= deadline) break;
      // The 200 ms also bound how long a cancellation can go unnoticed here.
      wait_socket(s, 200);
      rc = ssh_connect(s);
    }
    if (stopped) {
      ssh_free(s);
      log::info(kPoolLogTarget, "[ssh] " + id + " 握手期间收到取消，放弃本次连接");
      return connect_cancelled();
    }
    // Still SSH_AGAIN means the deadline passed. A host that stays silent is reported at once and
    // not tried again.
    if (rc == SSH_AGAIN) {
      ssh_free(s);
      return err("连接超时（" + std::to_string(kHandshakeLimitMs / 1000) + "s）：无法连到 " + hostname + ":" +
                 std::to_string(port) + "，请检查主机地址、端口与防火墙设置");
    }
    // The session is handed over in blocking mode.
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
    // The error text belongs to the session, so it is copied before ssh_free.
    std::string e = ssh_get_error(s);
    ssh_free(s);
    if (!is_connection_lost_error(e)) {
      log::warn(kPoolLogTarget, "[ssh] " + id + " 握手失败: " + e);
      return err("SSH 握手失败: " + handshake_failure_words(e).value_or(FailureText(e)));
    }
    if (n == 3)
      return err(
          "SSH 握手被服务器中断（" + e +
          "）。常见原因：服务器 sshd 连接限流(MaxStartups)、刚重启、或被云安全组/防火墙/fail2ban 拦截。已自动重试仍"
          "失败，请稍后再试；若持续，请在云控制台放行你的 IP 访问 22 端口，或检查服务器 sshd / fail2ban。");
    // Doubles with each attempt: 400 ms after the first, 800 ms after the second. The third has
    // returned above.
    const int wait_ms = 400 << (n - 1);
    log::warn(kPoolLogTarget, "[ssh] " + id + " 握手瞬时失败(第" + std::to_string(n) + "/3次): " + e + " — " +
                                  std::to_string(wait_ms) + "ms 后重试");
    const auto until = PoolClock::now() + std::chrono::milliseconds(wait_ms);
    // Waits in slices of 50 ms, so a cancellation need not sit out the whole pause.
    while (PoolClock::now() < until) {
      if (cancelled()) {
        log::info(kPoolLogTarget, "[ssh] " + id + " 重试退避期间收到取消");
        return connect_cancelled();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return err("SSH 握手失败: 重试次数已用完");
}

// The caller must hold c.mu(). Opening a channel needs a reply from the server, which makes it a
// real round trip; the channel is closed again at once. Whatever kind of OpenError comes back, the
// result is false; the kind only chooses the log level.
bool answers_locked(PooledConnection& c, int limit_ms) {
  auto opened = c.open_channel(limit_ms);
  if (auto* ch = std::get_if<ssh_channel>(&opened)) {
    ssh_channel_close(*ch);
    ssh_channel_free(*ch);
    return true;
  }
  const auto& e = std::get<PooledConnection::OpenError>(opened);
  if (e.kind == PooledConnection::OpenFailure::TimedOut)
    log::warn(kPoolLogTarget, "[ssh] 存活探测 " + std::to_string(limit_ms) + "ms 内无应答，判定连接已挂起");
  else
    log::debug(kPoolLogTarget, "[ssh] 存活探测失败: " + e.text);
  return false;
}

// Waits for the mutex first, so the call can take longer than limit_ms when the connection is
// busy.
bool probe_alive(PooledConnection& c, int limit_ms) {
  std::lock_guard lk(c.mu());
  return answers_locked(c, limit_ms);
}

// Never waits for a busy connection: if another thread holds the mutex, it reports InUse without
// probing. Otherwise the lock is kept until the probe is done.
Keepalive keepalive(PooledConnection& c, int limit_ms) {
  std::unique_lock lk(c.mu(), std::try_to_lock);
  if (!lk.owns_lock()) return Keepalive::InUse;
  return answers_locked(c, limit_ms) ? Keepalive::Answered : Keepalive::Silent;
}

std::string host_key_changed_text(const std::string& host_id, const std::string& expected,
                                  const std::string& presented) {
  return "Remote host " + host_id + " 的主机密钥已变化，连接被拒绝（可能是中间人攻击）：记录的指纹 " + expected +
         "，服务器现在出示 " + presented +
         "。请先向服务器管理员核实新指纹；确认服务器确实更换了密钥后，选择信任新密钥（resetHostKey）重新连接。";
}

}  // namespace brinvel::ssh
