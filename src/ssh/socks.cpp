#include "ssh/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "ssh/hosts.h"
#include "ssh/pool.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kSocksLog = "brinvel_lib::ssh::socks";

enum Rep : unsigned char { kSucceeded = 0x00, kGeneralFailure = 0x01, kNotSupported = 0x07, kBadAddressType = 0x08 };

// Host id -> port of its listener, from the bind until the accept loop ends.
// Never destroyed: listener threads outlive every owner.
struct Listeners {
  std::mutex mu;
  std::map<std::string, std::uint16_t> ports;
};
Listeners& listeners() {
  static auto* l = new Listeners;
  return *l;
}

std::string errno_text(int e) { return std::strerror(e); }

Status<> read_exact(int fd, unsigned char* buf, std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return err("SOCKS 握手超时");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return err("读取失败: " + errno_text(errno));
    if (rc == 0) return err("SOCKS 握手超时");
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r == 0) return err("读取失败: early eof");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return err("读取失败: " + errno_text(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return ok_unit();
}

bool write_all(int fd, const unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void send_reply(int fd, unsigned char rep) {
  const unsigned char reply[10] = {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  (void)write_all(fd, reply, sizeof reply);
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

std::string peer_text(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, buf, sizeof buf);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, buf, sizeof buf);
  return buf;
}

void server_run(std::string host_id, std::uint16_t port, int listen_fd, std::weak_ptr<SshConnectionPool> pool) {
  log::info(kSocksLog, "[socks] " + host_id + " 本地 SOCKS5 已启动：127.0.0.1:" + std::to_string(port));
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log::warn(kSocksLog, "[socks] " + host_id + " accept 失败，监听器退出: " + errno_text(errno));
      {
        std::lock_guard lk(listeners().mu);
        listeners().ports.erase(host_id);
      }
      ::close(listen_fd);
      return;
    }
    if (!is_loopback(peer)) {
      log::warn(kSocksLog, "[socks] " + host_id + " 拒绝非回环来源 " + peer_text(peer));
      ::close(fd);
      continue;
    }
    std::thread([fd, host_id, pool] {
      auto p = pool.lock();
      auto done = p ? socks_handle_client(fd, host_id, p) : err("连接池已关闭");
      if (!p) ::close(fd);
      if (!done) log::debug(kSocksLog, "[socks] " + host_id + " 连接处理结束: " + done.error().text());
    }).detach();
  }
}

// The client conversation up to the channel's opening; the socket is the
// caller's throughout.
Status<> handshake(int fd, const std::string& host_id, SshConnectionPool& pool, std::chrono::milliseconds limit) {
  unsigned char head[4];
  TRY(read_exact(fd, head, 2, limit));
  if (head[0] != 5) return err("不是 SOCKS5（VER=" + std::to_string(head[0]) + "）");
  unsigned char methods[255];
  TRY(read_exact(fd, methods, head[1], limit));
  if (std::memchr(methods, 0x00, head[1]) == nullptr) {
    const unsigned char refuse[2] = {0x05, 0xFF};
    (void)write_all(fd, refuse, 2);
    return err("客户端不支持无认证方式");
  }
  const unsigned char accept[2] = {0x05, 0x00};
  if (!write_all(fd, accept, 2)) return err("写握手应答失败: " + errno_text(errno));
  TRY(read_exact(fd, head, 4, limit));
  if (head[0] != 5) return err("请求 VER 非法（" + std::to_string(head[0]) + "）");
  if (head[1] != 1) {
    send_reply(fd, kNotSupported);
    return err("仅支持 CONNECT（CMD=" + std::to_string(head[1]) + "）");
  }
  std::string host;
  unsigned char addr[255];
  char text[INET6_ADDRSTRLEN] = {};
  switch (head[3]) {
    case 0x01: {
      TRY(read_exact(fd, addr, 4, limit));
      host = ::inet_ntop(AF_INET, addr, text, sizeof text);
      break;
    }
    case 0x03: {
      unsigned char n = 0;
      TRY(read_exact(fd, &n, 1, limit));
      TRY(read_exact(fd, addr, n, limit));
      host.assign(reinterpret_cast<const char*>(addr), n);
      if (!text::is_valid_utf8(host)) return err("域名不是合法 UTF-8");
      break;
    }
    case 0x04: {
      TRY(read_exact(fd, addr, 16, limit));
      host = ::inet_ntop(AF_INET6, addr, text, sizeof text);
      break;
    }
    default:
      send_reply(fd, kBadAddressType);
      return err("不支持的地址类型 ATYP=" + std::to_string(head[3]));
  }
  unsigned char port_bytes[2];
  TRY(read_exact(fd, port_bytes, 2, limit));
  const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  auto carried =
      pool.carry_direct_tcpip(host_id, host, port, fd, [fd] { send_reply(fd, kSucceeded); });
  if (!carried) {
    send_reply(fd, kGeneralFailure);
    return err("远端连接 " + host + ":" + std::to_string(port) + " 失败: " + carried.error().text());
  }
  return ok_unit();
}

}  // namespace

Status<> socks_handle_client(int fd, const std::string& host_id, const std::shared_ptr<SshConnectionPool>& pool,
                             std::chrono::milliseconds read_limit) {
  auto done = handshake(fd, host_id, *pool, read_limit);
  // Once carried, the pool's pump owns the socket and closes it at the end.
  if (!done) ::close(fd);
  return done;
}

Result<std::uint16_t> socks_ensure_listener(const std::shared_ptr<SshConnectionPool>& pool,
                                            const std::string& host_id) {
  if (auto port = socks_listener_port(host_id)) return *port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("绑定本地 SOCKS 端口失败: " + errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    return err("绑定本地 SOCKS 端口失败: " + errno_text(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return err("读取本地 SOCKS 端口失败: " + errno_text(e));
  }
  const auto port = ntohs(addr.sin_port);
  {
    std::lock_guard lk(listeners().mu);
    // A concurrent first call registered its listener meanwhile: that one wins.
    if (auto it = listeners().ports.find(host_id); it != listeners().ports.end()) {
      ::close(fd);
      return it->second;
    }
    listeners().ports[host_id] = port;
  }
  std::thread(server_run, host_id, port, fd, std::weak_ptr<SshConnectionPool>(pool)).detach();
  return port;
}

std::optional<std::uint16_t> socks_listener_port(const std::string& host_id) {
  std::lock_guard lk(listeners().mu);
  if (auto it = listeners().ports.find(host_id); it != listeners().ports.end()) return it->second;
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
