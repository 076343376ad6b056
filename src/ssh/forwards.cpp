// The forwards over a host's connection: a direct-tcpip channel carried for
// a local socket, and the labelled reverse forwards (the user's proxy, the
// MCP endpoint) asked again on every new connection.
#include "base/log.h"
#include "ssh/pool_parts.h"

namespace brinvel::ssh {

Status<> SshConnectionPool::carry_direct_tcpip(const std::string& id, const std::string& host, std::uint16_t port,
                                               int fd, const std::function<void()>& on_open,
                                               std::function<void()> on_close) {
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
      log::warn(kPoolLogTarget, "[ssh] " + id + " 开正向通道失败且连接已不可用，从池中剔除: " + e->text);
      dropped_in_use(id, conn.get());
    }
    return err(e->text);
  }
  // Still under the lock: the pump cannot move a byte before the caller's
  // reply has gone out.
  if (on_open) on_open();
  conn->tunnels().carry(std::get<ssh_channel>(opened), fd, std::move(on_close));
  return ok_unit();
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

}  // namespace brinvel::ssh
