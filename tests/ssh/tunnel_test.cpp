// Reverse tunnels. The routing of a forwarded channel is checked on its own;
// the rest runs against the real sshd that tests/scripts/remote_mcp_real.sh
// starts (it runs these cases with the server's port, pid, user and the
// client key in the environment): ScriptDrivenTunnel with forwarding
// allowed, ScriptDrivenRefusingSshd against a server that refuses it.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "ssh/remote_host.h"
#include "ssh/tunnel.h"

namespace brinvel::ssh {
namespace {

TEST(TunnelRouting, PortMatchThenTheOnlyEntryElseNothing) {
  using Table = std::map<std::uint32_t, std::string>;
  struct Case {
    const char* name;
    Table forwards;
    std::uint32_t port;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"exact port", {{4000, "127.0.0.1:1"}, {4001, "127.0.0.1:2"}}, 4001, "127.0.0.1:2"},
      {"one entry, other port", {{4000, "127.0.0.1:1"}}, 5555, "127.0.0.1:1"},
      {"empty table", {}, 4000, std::nullopt},
      {"two entries, no match", {{4000, "127.0.0.1:1"}, {4001, "127.0.0.1:2"}}, 5555, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_forwarded_port(c.forwards, c.port), c.target);
  }
}

TEST(TunnelRouting, LocalTargetFailuresAreTexts) {
  auto unresolvable = connect_tcp_target("no-such-host.invalid:80", 2000);
  EXPECT_EQ(unresolvable.fd, -1);
  EXPECT_EQ(unresolvable.error.shown(words_for_test()), "could not resolve to any address");
  auto refused = connect_tcp_target("127.0.0.1:" + std::to_string(testing::closed_loopback_port()), 2000);
  EXPECT_EQ(refused.fd, -1);
  EXPECT_EQ(refused.error.shown(words_for_test()), "Connection refused (os error 111)");
}

TEST(TunnelRouting, TheLocalProxyTargetFallsBackPerField) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt host, port;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:7890"},
      {" 10.0.0.5 ", " 8080 ", "10.0.0.5:8080"},
      {"  ", "0", "127.0.0.1:7890"},
      {"proxy.lan", "abc", "proxy.lan:7890"},
      {"proxy.lan", "70000", "proxy.lan:7890"},
      {"proxy.lan", "-1", "proxy.lan:7890"},
      {"proxy.lan", "65535", "proxy.lan:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(local_proxy_target(c.host, c.port), c.target);
  }
}

std::string tunnel_need(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A local service: each connection gets back its own bytes, prefixed with the
// service's tag once, and the service closes its side after the peer's end.
class EchoServer {
 public:
  explicit EchoServer(std::string tag) : tag_(std::move(tag)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        std::lock_guard lk(mu_);
        served_.emplace_back([this, c] {
          ::send(c, tag_.data(), tag_.size(), MSG_NOSIGNAL);
          char buf[8192];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& t : served_) t.join();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  std::string tag_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> served_;
};

// Sends `data` to 127.0.0.1:port (from "the host's side"), ends its sending,
// and returns everything that came back until the far end closed.
std::string round_trip(std::uint16_t port, const std::string& data) {
  int s = testing::connect_loopback(port);
  if (s < 0) return "<connect failed>";
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // Reads meanwhile: the tunnel's buffers are bounded, so a sender that never
  // reads would stall a large transfer.
  std::thread reader([&] {
    char buf[16384];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  for (std::size_t at = 0; at < data.size();) {
    ssize_t n = ::send(s, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  reader.join();
  ::close(s);
  return got;
}

class ScriptDrivenTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    port = tunnel_need("BRINVEL_SSH_PORT");
    ASSERT_FALSE(port.empty()) << "run by tests/scripts/remote_mcp_real.sh (it starts the sshd)";
    pool = SshConnectionPool::create(true);
    pool->set_timing({std::chrono::milliseconds(300), std::chrono::milliseconds(200), std::chrono::milliseconds(400), 6});
    pool->set_emitter([this](const shell::Event<std::string>& event, const std::string& host) {
      std::lock_guard lk(mu);
      events.push_back(std::string(event.name) + ":" + host);
    });
    connect("h", std::nullopt);
  }
  void connect(const std::string& id, std::optional<std::string> proxy_target) {
    SshAuth auth;
    auth.kind = SshAuth::Kind::Key;
    auth.path = tunnel_need("BRINVEL_SSH_KEY");
    ConnectRequest req{id, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), tunnel_need("BRINVEL_SSH_USER"),
                       auth};
    req.proxy_target = std::move(proxy_target);
    auto c = pool->connect(req);
    ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
  }
  void TearDown() override {
    if (pool) pool->shutdown();
  }
  bool seen(const std::string& event) {
    std::lock_guard lk(mu);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::string port;
  std::shared_ptr<SshConnectionPool> pool;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(ScriptDrivenTunnel, TwoForwardsReachTheirOwnTargets) {
  EchoServer a("A:"), b("B:");
  auto pa = pool->request_reverse_forward("h", a.target(), "测试");
  auto pb = pool->request_reverse_forward("h", b.target(), "测试");
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  auto table = pool->forwards_of("h");
  EXPECT_EQ(table, (std::map<std::uint32_t, std::string>{{*pa, a.target()}, {*pb, b.target()}}));
  EXPECT_EQ(round_trip(*pa, "hello"), "A:hello");
  EXPECT_EQ(round_trip(*pb, "world"), "B:world");
  // A megabyte each way, twice at once: bounded buffers, nothing lost or reordered.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string got_a, got_b;
  std::thread ta([&] { got_a = round_trip(*pa, big); });
  std::thread tb([&] { got_b = round_trip(*pb, big); });
  ta.join();
  tb.join();
  EXPECT_TRUE(got_a == "A:" + big) << got_a.size();
  EXPECT_TRUE(got_b == "B:" + big) << got_b.size();
}

TEST_F(ScriptDrivenTunnel, AnExecOnTheSameConnectionCanUseTheTunnel) {
  EchoServer local("L:");
  auto port = pool->ensure_mcp_forward("h", local.target());
  ASSERT_TRUE(port.ok()) << port.error().text().shown(words_for_test());
  // The command holds the connection for its whole run while it talks
  // through the tunnel of that same connection.
  const std::string script = "python3 -c 'import socket; s = socket.create_connection((\"127.0.0.1\", " +
                             std::to_string(*port) +
                             ")); s.sendall(b\"via exec\"); s.shutdown(1); print(s.makefile().read())'";
  auto r = ssh_exec_collect(*pool, "h", script);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->stdout_text, "L:via exec\n") << r->stderr_text;
}

TEST_F(ScriptDrivenTunnel, TheMcpForwardIsMadeOncePerConnectionAndAgainAfterAReconnect) {
  EchoServer local("M:");
  // A second host uses the local proxy: its tunnel comes with the connection.
  EchoServer proxy("P:");
  connect("p", proxy.target());
  auto proxy_port = pool->proxy_tunnel_port("p");
  ASSERT_TRUE(proxy_port);
  EXPECT_EQ(round_trip(*proxy_port, "via proxy"), "P:via proxy");
  EXPECT_FALSE(pool->proxy_tunnel_port("h")) << "a host without the proxy gets no tunnel";
  auto p_mcp = pool->ensure_mcp_forward("p", local.target());
  ASSERT_TRUE(p_mcp.ok()) << p_mcp.error().text().shown(words_for_test());
  EXPECT_EQ(pool->forwards_of("p").size(), 2u);

  std::vector<Result<std::uint16_t>> got(4, err("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { got[i] = pool->ensure_mcp_forward("h", local.target()); });
  for (auto& t : callers) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().text().shown(words_for_test());
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_EQ(pool->forwards_of("h").size(), 1u) << "concurrent first calls make one request";
  // A later call with another target changes nothing.
  auto again = pool->ensure_mcp_forward("h", "127.0.0.1:1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *got[0]);
  EXPECT_EQ(pool->forwards_of("h").begin()->second, local.target());
  EXPECT_EQ(round_trip(*got[0], "one"), "M:one");

  // The server's child for this connection ends; the pool reconnects and asks
  // for the MCP forward again on the new connection.
  const std::string server_pid = tunnel_need("BRINVEL_SSH_SERVER_PID");
  std::ifstream children("/proc/" + server_pid + "/task/" + server_pid + "/children");
  std::vector<pid_t> pids;
  for (pid_t p; children >> p;) pids.push_back(p);
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) ::kill(p, SIGTERM);
  ASSERT_TRUE(testing::wait_until([&] { return seen("remote-host-reconnected:h") && seen("remote-host-reconnected:p"); },
                                  std::chrono::seconds(30)));
  // Both tunnels of the proxy host again, on new ports of the new connection.
  auto p_table = pool->forwards_of("p");
  ASSERT_EQ(p_table.size(), 2u);
  auto new_proxy = pool->proxy_tunnel_port("p");
  ASSERT_TRUE(new_proxy);
  EXPECT_EQ(p_table[*new_proxy], proxy.target());
  EXPECT_EQ(round_trip(*new_proxy, "again"), "P:again");
  auto table = pool->forwards_of("h");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second, local.target());
  auto after = pool->ensure_mcp_forward("h", local.target());
  ASSERT_TRUE(after.ok()) << after.error().text().shown(words_for_test());
  EXPECT_EQ(*after, table.begin()->first);
  EXPECT_EQ(round_trip(*after, "two"), "M:two");
}

TEST_F(ScriptDrivenTunnel, AnUnreachableTargetDropsTheChannelAndKeepsTheForward) {
  std::uint16_t dead_port = 0;
  {
    EchoServer gone("G:");
    dead_port = static_cast<std::uint16_t>(std::stoi(gone.target().substr(10)));
  }
  auto p = pool->request_reverse_forward("h", "127.0.0.1:" + std::to_string(dead_port), "测试");
  ASSERT_TRUE(p);
  EXPECT_EQ(round_trip(*p, "x"), "");
  EXPECT_EQ(round_trip(*p, "y"), "");
  EXPECT_EQ(pool->forwards_of("h").size(), 1u);
  // The connection itself is unharmed.
  auto r = ssh_exec_collect(*pool, "h", "echo fine");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->stdout_text, "fine\n");
}

// The same fixture against a server run with AllowTcpForwarding no.
using ScriptDrivenRefusingSshd = ScriptDrivenTunnel;

TEST_F(ScriptDrivenRefusingSshd, ARefusedForwardLeavesNothingBehind) {
  EXPECT_FALSE(pool->request_reverse_forward("h", "127.0.0.1:9", "测试"));
  EXPECT_TRUE(pool->forwards_of("h").empty());
  auto r = pool->ensure_mcp_forward("h", "127.0.0.1:9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()),
            "远程主机 h 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP");
  // A host that uses the local proxy still connects, without the tunnel.
  connect("p", "127.0.0.1:9");
  EXPECT_FALSE(pool->proxy_tunnel_port("p"));
  EXPECT_TRUE(pool->forwards_of("p").empty());
  auto gone = pool->ensure_mcp_forward("other", "127.0.0.1:9");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text().shown(words_for_test()), "远程主机 other 尚未连接");
  // The connection still serves exec channels.
  auto e = ssh_exec_collect(*pool, "h", "echo fine");
  ASSERT_TRUE(e.ok()) << e.error().text().shown(words_for_test());
  EXPECT_EQ(e->stdout_text, "fine\n");
}

}  // namespace
}  // namespace brinvel::ssh
