#include "ssh/pool.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "ssh/connect_cancel.h"
#include "ssh/output_fence.h"
#include "ssh/pool_parts.h"

namespace brinvel::ssh {

// ---- the pool ---------------------------------------------------------------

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
  log::info(kPoolLogTarget, "[ssh] " + id + " 用户请求取消连接");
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

void SshConnectionPool::emit(const shell::Event<std::string>& event, const std::string& id) {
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

void SshConnectionPool::note_refused_key(const std::string& id, std::optional<ConnectOutcome> refusal) {
  std::lock_guard lk(hosts_mu_);
  hosts_[id].refused_key = std::move(refusal);
}

Result<ConnectOutcome> SshConnectionPool::connect(const ConnectRequest& req) {
  const std::string& id = req.host_id;
  log::info(kPoolLogTarget, "[ssh] 正在连接 " + req.username + "@" + req.hostname + ":" + std::to_string(req.port) +
                                " (host_id=" + id + ", auth=" + req.auth.name() + ")");
  auto host_lock = connect_lock(id);
  std::unique_lock held(*host_lock, std::defer_lock);
  while (!held.try_lock()) {
    if (is_cancelled(id) || stopping_) {
      log::info(kPoolLogTarget, "[ssh] " + id + " 等待连接锁期间收到取消");
      return connect_cancelled();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  if (auto existing = get(id)) {
    if (probe_alive(*existing, static_cast<int>(timing_.reply_limit.count()))) {
      log::info(kPoolLogTarget, "[ssh] " + id + " 已有活跃连接（并发去重），复用现有连接");
      return ConnectOutcome{};
    }
    log::warn(kPoolLogTarget, "[ssh] " + id + " 池中连接已失效，丢弃后重新握手");
    evict(id);
  }

  TRY_ASSIGN(auto hs, handshake(id, req.hostname, req.port, [this, &id] { return stopping_ || is_cancelled(id); }));
  ConnectOutcome outcome;
  if (!req.expected_fingerprint) {
    outcome.kind = ConnectOutcome::Kind::FirstSeen;
    outcome.presented = hs.fingerprint;
  } else if (*req.expected_fingerprint != hs.fingerprint) {
    log::warn(kPoolLogTarget, "[ssh] " + id + " 指纹不匹配！可能是中间人攻击，立即断开（记录 " +
                                  *req.expected_fingerprint + "，出示 " + hs.fingerprint + "）");
    close_session(hs.session, true);
    ConnectOutcome refused{ConnectOutcome::Kind::Mismatch, *req.expected_fingerprint, hs.fingerprint};
    note_refused_key(id, refused);
    return refused;
  }

  auto authed = ssh_authenticate(
      hs.session, req.username, req.auth, [this, &id] { return is_cancelled(id) || stopping_; }, kAuthLimitMs);
  if (!authed.ok()) {
    close_session(hs.session, false);
    if (is_cancelled(id) || stopping_) log::info(kPoolLogTarget, "[ssh] " + id + " 认证期间收到取消");
    return err(std::move(authed).error());
  }
  log::info(kPoolLogTarget, "[ssh] " + id + " 连接 + 认证成功");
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
    if (!stopping_ && e.generation == generation)
      e.watch = w;
    else
      replaced = w;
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
    log::info(kPoolLogTarget, "[ssh] " + id + " 已断开");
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
  if (removed) log::info(kPoolLogTarget, "[ssh] " + id + " 已从连接池剔除（等待看门狗或手动重连）");
}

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
    // The lock was waited for: a hang declared meanwhile replaced the
    // connection, and the request belongs on the new one.
    if (!holds(id, conn.get()) && attempt < 3) {
      lk.unlock();
      continue;
    }
    auto opened = conn->open_channel(static_cast<int>(timing_.reply_limit.count()));
    if (!std::holds_alternative<PooledConnection::OpenError>(opened))
      return Opened{std::move(conn), std::move(lk), std::get<ssh_channel>(opened)};
    auto e = std::get<PooledConnection::OpenError>(std::move(opened));
    lk.unlock();
    const bool hung = e.kind == PooledConnection::OpenFailure::TimedOut;
    if (hung) log::warn(kPoolLogTarget, "[ssh] " + id + " 开通道 " + std::to_string(timing_.reply_limit.count()) +
                                            "ms 内无应答，判定连接已挂起并剔除");
    const bool gone = hung || e.kind == PooledConnection::OpenFailure::Gone;
    if (gone) {
      log::warn(kPoolLogTarget, "[ssh] " + id + " 开通道失败且连接已不可用，从池中剔除: " + e.text);
      dropped_in_use(id, conn.get());
      bool reconnecting = false;
      {
        std::lock_guard lk2(hosts_mu_);
        auto it = hosts_.find(id);
        reconnecting = it != hosts_.end() && it->second.reconnecting;
      }
      const auto now_held = get(id);
      if (attempt < 3 && (reconnecting || (now_held && now_held != conn))) continue;
    }
    if (hung)
      return err("打开 SSH 会话通道超时（" + std::to_string(timing_.reply_limit.count()) +
                 "ms）：连接已挂起，已丢弃该连接，且未能自动重连。");
    return err(channel_open_error_text(e.text, e.refusal, gone));
  }
}

Result<std::shared_ptr<LiveChannel>> SshConnectionPool::open_session_channel(const std::string& id) {
  TRY_ASSIGN(auto opened, open_on(id));
  opened.lock.unlock();
  return std::make_shared<LiveChannel>(weak_from_this(), id, std::move(opened.conn), opened.channel);
}

bool SshConnectionPool::holds(const std::string& id, const PooledConnection* conn) const {
  auto held = get(id);
  return held && held.get() == conn;
}

Result<ChannelRun> SshConnectionPool::run(const std::string& id, const std::string& command, const RunOptions& o) {
  // The login shell only starts /bin/sh; the command's output is what lies
  // between the marks that script prints.
  const CommandMarks marks = new_command_marks();
  const std::string line = fenced_command(marks, command, o.input.has_value());
  TRY(fits_login_shell(line));
  TRY_ASSIGN(auto opened, open_on(id));
  auto& conn = opened.conn;
  ssh_channel ch = opened.channel;
  ssh_session s = conn->session();
  auto done = [&ch] {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  };
  OutputFence out_fence(marks.head, marks.tail), err_fence(marks.head, marks.tail);
  if (ssh_channel_request_exec(ch, line.c_str()) != SSH_OK) {
    std::string e = ssh_get_error(s);
    done();
    return err("exec 失败: " + e);
  }
  // Standard input ends after the command's own input, or at once: a start-up
  // file or a program that reads it meets its end instead of waiting for ever.
  // The input goes only as far as the server's window lets it, inside the loop
  // below, so a server that stops taking it is a silence the hang watch sees
  // rather than a write blocked in the library.
  const std::string sent = o.input ? input_preamble(marks) + *o.input : std::string();
  std::size_t sent_at = 0;
  bool input_ended = false;
  ChannelRun r;
  std::string& errbuf = o.combined ? r.out : r.err;
  const auto deadline = PoolClock::now() + o.limit;
  // The keepalive leaves a connection in use to its user: while the command
  // is silent the server is asked for an answer here, so a hang ends the
  // request instead of holding it (and everyone queued behind it) to its limit.
  auto last_heard = PoolClock::now();
  // A long output (a diff streamed to its reader) moves in fewer, larger reads.
  std::vector<char> buffer(65536);
  char* buf = buffer.data();
  bool broken = false;
  auto take_out = [&](std::string_view piece) {
    if (!piece.empty() && (o.keep_out || !o.on_output)) r.out.append(piece);
    if (!piece.empty() && o.on_output) o.on_output(piece);
  };
  auto take_err = [&](std::string_view piece) {
    errbuf.append(piece);
    if (!piece.empty() && o.on_output && o.combined) o.on_output(piece);
  };
  for (;;) {
    bool wrote = false;
    // A shell that ended without reading its input is told by what it said.
    if (!input_ended && ssh_channel_is_closed(ch)) input_ended = true;
    while (!input_ended && sent_at < sent.size()) {
      const std::size_t n = std::min<std::size_t>({kPiece, sent.size() - sent_at, ssh_channel_window_size(ch)});
      if (n == 0) break;
      if (ssh_channel_write(ch, sent.data() + sent_at, static_cast<uint32_t>(n)) != static_cast<int>(n)) {
        std::string e = ssh_get_error(s);
        done();
        return err("写入远程文件内容失败: " + e);
      }
      sent_at += n;
      wrote = true;
    }
    if (!input_ended && sent_at == sent.size()) {
      if (ssh_channel_send_eof(ch) != SSH_OK) {
        std::string e = ssh_get_error(s);
        done();
        return err("关闭远程写入流失败: " + e);
      }
      input_ended = true;
    }
    // While input waits for the server's window, the wait is short: the
    // window's adjustment arrives with the reads.
    int n = ssh_channel_read_timeout(ch, buf, static_cast<uint32_t>(buffer.size()), 0, input_ended ? 100 : 10);
    if (n > 0) take_out(out_fence.feed(std::string_view(buf, static_cast<std::size_t>(n))));
    // The tunnels wait for this lock: keep them flowing meanwhile.
    conn->tunnels().service();
    int m = ssh_channel_read_nonblocking(ch, buf, static_cast<uint32_t>(buffer.size()), 1);
    if (m > 0) take_err(err_fence.feed(std::string_view(buf, static_cast<std::size_t>(m))));
    if (n == SSH_ERROR || m == SSH_ERROR) {
      broken = true;
      break;
    }
    if (n > 0 || m > 0 || wrote) last_heard = PoolClock::now();
    if (o.max_output && r.out.size() + r.err.size() > o.max_output) {
      done();
      return err("远程命令输出超过上限（" + std::to_string(o.max_output) + " 字节），已放弃");
    }
    // Both tails came: the command is over, whatever the login shell still says.
    if (out_fence.ended() && err_fence.ended() && out_fence.ending()) break;
    if (n <= 0 && m <= 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
    if (PoolClock::now() >= deadline) {
      done();
      return err(AppError::timed_out("远程命令超时（" + std::to_string(o.limit.count()) + "s）未结束，已放弃"));
    }
    if (PoolClock::now() - last_heard >= timing_.watch_interval) {
      const int limit_ms = static_cast<int>(timing_.reply_limit.count());
      if (!answers_locked(*conn, limit_ms)) {
        log::warn(kPoolLogTarget, "[ssh] " + id + " 命令进行中连接 " + std::to_string(limit_ms) + "ms 内无应答，判定已挂起");
        done();
        opened.lock.unlock();
        dropped_in_use(id, conn.get());
        return err("SSH 连接在命令进行中挂起（服务器 " + std::to_string(limit_ms) +
                   "ms 内无应答），已放弃该命令并重新连接");
      }
      last_heard = PoolClock::now();
    }
  }
  if (out_fence.ending()) {
    r.status = out_fence.status();
  } else if (!broken && !o.stop_at_eof) {
    int status = ssh_channel_get_exit_status(ch);
    if (status >= 0) r.status = status;
  }
  done();
  if (!out_fence.passed() && !err_fence.passed() && !broken) {
    // The login shell ended without starting the command: what it said (a
    // parse error, a start-up file's words) is the answer, never output.
    std::string said = err_fence.unfenced_rest();
    if (text::trim(said).empty()) said = out_fence.unfenced_rest();
    said = std::string(text::trim(text::lossy_utf8(said.substr(0, 400))));
    if (said.empty())
      return err("远程登录 shell 没有运行命令就结束了（退出码 " +
                 std::to_string(r.status.value_or(-1)) +
                 "），也没有说明原因：常见于启动文件在非交互会话中退出或替换了 shell（如 exec zsh）");
    return err("远程登录 shell 未能运行命令：" + said);
  }
  // A start-up file that moved standard output would leave an empty answer
  // (or one mixed with the command's errors) that reads as the command's own.
  if (out_fence.ending() == std::string(kOutputMovedEnding) || err_fence.ending() == std::string(kOutputMovedEnding))
    return err("主机的启动文件把标准输出重定向到了别处（如 exec >/dev/null、exec 1>&2 或 exec 2>&1），命令未执行：请让启动文件只在交互会话中这样做");
  if (!out_fence.passed() && err_fence.passed() && !broken)
    return err("主机的启动文件把标准输出重定向到了别处，命令运行了（退出码 " + std::to_string(r.status.value_or(-1)) +
               "），但它的输出没有送回：请让启动文件只在交互会话中重定向输出");
  if (out_fence.ending() == std::string(kInputTakenEnding))
    return err("主机的启动文件读走了命令的标准输入，命令未执行：请让启动文件在非交互会话中不读标准输入");
  // A command cut short keeps what it printed last; a stream that never
  // showed its mark was closed before the command ran.
  take_out(out_fence.held_output());
  take_err(err_fence.held_output());
  errbuf.append(err_fence.unfenced_rest());
  return r;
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

}  // namespace brinvel::ssh
