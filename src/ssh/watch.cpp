// The watch of a host's connection: a repeated liveness probe, the check of
// a connection the server dropped, and the supervisor that reconnects with a
// back-off until it gives up.
#include <poll.h>

#include <algorithm>

#include "base/log.h"
#include "ssh/event_decls.h"
#include "ssh/pool_parts.h"

namespace brinvel::ssh {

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
    w->probe_ended.wait_for(lk, std::chrono::seconds(15),
                            [&] { return !w->probing || w->prober == std::this_thread::get_id(); });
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
  w->reconnect = std::make_unique<Supervisor>(
      Supervisor::Plan{[timing](std::uint32_t n) -> std::optional<std::chrono::milliseconds> {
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
  if (c && keepalive(*c, static_cast<int>(timing_.reply_limit.count())) != Keepalive::Silent) return;
  connection_lost(w, c.get(), "保活无应答");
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
  connection_lost(w, c.get(), "服务器端已关闭连接");
}

void SshConnectionPool::connection_lost(const std::shared_ptr<Watch>& w, const PooledConnection* conn,
                                        const char* how) {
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
  log::warn(kPoolLogTarget, "[ssh] " + id + " 连接已断开（" + how + "），" + (can_reconnect ? "开始自动重连" : "无法自动重连"));
  if (removed) notify(id, false);
  emit(kHostDisconnected, id);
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
  if (w) connection_lost(w, conn, "使用中发现连接已断开");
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
  FailureText failure = "";
  if (!hs.ok()) {
    failure = hs.error().text();
  } else if (hs->fingerprint != params->expected_fingerprint.value_or("")) {
    close_session(hs->session, true);
    log::warn(kPoolLogTarget, "[ssh] " + id + " 自动重连失败" + attempt +
                                  ": 服务器指纹发生变化，已停止自动重连（疑似中间人攻击，请手动确认）");
    note_refused_key(
        id, ConnectOutcome{ConnectOutcome::Kind::Mismatch, params->expected_fingerprint.value_or(""), hs->fingerprint});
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
    log::info(kPoolLogTarget, "[ssh] " + id + " 自动重连成功（第 " + std::to_string(n) + " 次尝试）");
    notify(id, true);
    emit(kHostReconnected, id);
    arm_probe(w);
    return Supervisor::Start::Up;
  }
  if (gone()) return Supervisor::Start::Fatal;
  log::warn(kPoolLogTarget, "[ssh] " + id + " 自动重连失败" + attempt + ": " + failure);
  return Supervisor::Start::Failed;
}

void SshConnectionPool::reconnects_given_up(const std::shared_ptr<Watch>& w) {
  const auto& id = w->host_id;
  // A watch that was replaced or ended meanwhile has nothing to give up.
  if (stopping_ || !current(id, w->generation)) return;
  log::error(kPoolLogTarget, "[ssh] " + id + " 自动重连耗尽，放弃，等用户手动重连");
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
  emit(kHostReconnectFailed, id);
}

}  // namespace brinvel::ssh
