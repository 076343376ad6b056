#include "ssh/socks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/log.h"
#include "base/stream_server.h"
#include "base/text.h"
#include "ssh/hosts.h"
#include "ssh/pool.h"
#include "ssh/socks_handshake.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kSocksLog = "brinvel_lib::ssh::socks";

// Host id -> its listener, kept for the rest of the process. Never destroyed:
// the pump threads of carried connections outlive every owner.
struct Listeners {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<stream_server::Server>> servers;
};
Listeners& listeners() {
  static auto* l = new Listeners;
  return *l;
}

// The connections every host's proxy carries (the channel's pipe open), one
// count for all listeners: with those still in their exchange they stay below
// the loopback core's cap, so the proxy can never take the descriptors the
// other servers of the program answer with.
std::atomic<std::size_t>& carried_pipes() {
  static std::atomic<std::size_t> n{0};
  return n;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    at += static_cast<std::size_t>(w);
  }
}

// One client: the greeting and the request on the server core's event loop,
// then the channel's opening on the blocking pool.
class SocksConversation final : public stream_server::Conversation {
 public:
  SocksConversation(std::string host_id, std::weak_ptr<SshConnectionPool> pool)
      : host_id_(std::move(host_id)), pool_(std::move(pool)) {}

  stream_server::Step received(std::string_view bytes) override {
    using Next = stream_server::Step::Next;
    const SocksStep step = greeted_ ? socks_read_request(bytes) : socks_read_greeting(bytes);
    switch (step.outcome) {
      case SocksStep::Outcome::NeedMore:
        return {Next::Read, 0, {}};
      case SocksStep::Outcome::Greeted:
        greeted_ = true;
        return {Next::Read, step.consumed, step.reply};
      case SocksStep::Outcome::Refused:
        log::debug(kSocksLog, "[socks] " + host_id_ + " 连接处理结束: " + step.error);
        return {Next::Close, 0, step.reply};
      case SocksStep::Outcome::Request:
        break;
    }
    // Data behind the request would be lost on the way to the channel.
    if (step.consumed != bytes.size()) {
      log::debug(kSocksLog, "[socks] " + host_id_ + " 连接处理结束: 请求后带有多余数据");
      return {Next::Close, 0, socks_reply(kSocksGeneralFailure)};
    }
    host_ = step.host;
    port_ = step.port;
    return {Next::Hand, step.consumed, {}};
  }

  void take(int fd) override {
    auto pool = pool_.lock();
    ++carried_pipes();
    auto carried = pool ? pool->carry_direct_tcpip(
                              host_id_, host_, port_, fd, [fd] { send_all(fd, socks_reply(kSocksSucceeded)); },
                              [] { --carried_pipes(); })
                        : err("连接池已关闭");
    // Once carried, the pool's pump owns the socket and closes it at the end.
    if (carried) return;
    --carried_pipes();
    send_all(fd, socks_reply(kSocksGeneralFailure));
    ::close(fd);
    log::debug(kSocksLog, "[socks] " + host_id_ + " 连接处理结束: 远端连接 " + host_ + ":" + std::to_string(port_) +
                              " 失败: " + carried.error().text());
  }

 private:
  const std::string host_id_;
  const std::weak_ptr<SshConnectionPool> pool_;
  bool greeted_ = false;
  std::string host_;
  std::uint16_t port_ = 0;

 public:
  // At the cap the request is answered as a failure and the client closed.
  std::string refusal() override { return socks_reply(kSocksGeneralFailure); }
};

}  // namespace

Result<std::uint16_t> socks_ensure_listener(const std::shared_ptr<SshConnectionPool>& pool,
                                            const std::string& host_id) {
  std::lock_guard lk(listeners().mu);
  auto& servers = listeners().servers;
  if (auto it = servers.find(host_id); it != servers.end()) return it->second->port();
  stream_server::Options options;
  options.handshake_timeout = kSocksHandshakeLimit;
  options.carried = [] { return carried_pipes().load(); };
  std::weak_ptr<SshConnectionPool> weak = pool;
  auto started = stream_server::Server::start(
      options, [host_id, weak] { return std::make_unique<SocksConversation>(host_id, weak); });
  if (!started) return err("绑定本地 SOCKS 端口失败: " + started.error().text());
  const auto port = (*started)->port();
  servers.emplace(host_id, std::move(*started));
  log::info(kSocksLog, "[socks] " + host_id + " 本地 SOCKS5 已启动：127.0.0.1:" + std::to_string(port));
  return port;
}

std::optional<std::uint16_t> socks_listener_port(const std::string& host_id) {
  std::lock_guard lk(listeners().mu);
  if (auto it = listeners().servers.find(host_id); it != listeners().servers.end()) return it->second->port();
  return std::nullopt;
}

std::map<std::string, std::string> proxy_env_for_url(const std::string& url) {
  std::map<std::string, std::string> env;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env[name] = url;
  return env;
}

Result<std::map<std::string, std::string>> get_remote_proxy_env(const db::Database& db, SshConnectionPool& pool,
                                                               const std::string& host_id) {
  TRY_ASSIGN(auto row, db_get_remote_host(db, host_id));
  if (!row) return std::map<std::string, std::string>{};
  if (row->proxy_url) {
    std::string url(text::trim(*row->proxy_url));
    if (!url.empty()) return proxy_env_for_url(url);
  }
  if (!row->use_local_proxy) return std::map<std::string, std::string>{};
  if (auto port = pool.proxy_tunnel_port(host_id)) return proxy_env_for_url("http://127.0.0.1:" + std::to_string(*port));
  log::warn("brinvel_lib::commands::remote_host",
            "[remote-proxy] " + host_id + " 启用了本地代理但反向隧道未就绪，本次远程直连");
  return std::map<std::string, std::string>{};
}

}  // namespace brinvel::ssh
