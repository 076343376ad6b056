// The local SOCKS5 proxy's side of the conversation (a host that is not
// connected, so every CONNECT ends at the pool) and the proxy variables for
// programs on a host. The CONNECT through a real sshd is in the script
// ssh_socks_real.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "database/database.h"
#include "ssh/hosts.h"
#include "ssh/pool.h"
#include "ssh/socks.h"
#include "ssh/socks_handshake.h"

namespace brinvel::ssh {
namespace {

// Connects to the proxy on the loopback address; the caller closes the descriptor.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A proxy that neither answers nor closes would block recv for good; after five seconds it fails
  // instead and the test goes on.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the proxy sends until it closes the connection.
std::string talk(std::uint16_t port, const std::string& sent) {
  int fd = dial(port);
  // The whole conversation is sent before any answer is read, so greeting and request may reach
  // the proxy in one piece and it must keep what follows the greeting. MSG_NOSIGNAL turns a write
  // to a closed connection into an error instead of a signal that ends the test program.
  EXPECT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  std::string got;
  char buf[64];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the proxy's close and a negative value an error or the timeout; each ends the
    // conversation with what has come so far.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Takes ints so that values such as 0xFF need no cast at the call, and appends one by one so that
// zeros are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A SOCKS5 reply of ten bytes: version, result code, a reserved zero, address type 1 (IPv4), then
// an address and port of zeros. The codes used below are 1 for a general failure, 7 for an
// unsupported command and 8 for an unsupported address type.
std::string reply(int rep) { return bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

TEST(SshSocks, HandshakeRepliesByCase) {
  auto pool = SshConnectionPool::create(false);
  auto port = socks_ensure_listener(pool, "socks-cases");
  ASSERT_TRUE(port.ok()) << port.error().text().shown(words_for_test());
  // The hello offers one method, 0 for no authentication, and ok is the proxy choosing it. An
  // expected text of ok alone means that the greeting passed and the request was then dropped
  // without a reply.
  const std::string hello = bytes({5, 1, 0}), ok = bytes({5, 0});
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  } cases[] = {
      {"a SOCKS4 client gets nothing", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
      {"only username/password is refused", bytes({5, 1, 2}), bytes({5, 0xFF})},
      {"BIND is not supported", hello + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), ok + reply(7)},
      {"UDP ASSOCIATE is not supported", hello + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), ok + reply(7)},
      {"an unknown address type", hello + bytes({5, 1, 0, 9, 0, 80}), ok + reply(8)},
      {"a bad request version gets nothing", hello + bytes({4, 1, 0, 1}), ok},
      {"a domain name that is not UTF-8", hello + bytes({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}), ok},
      {"CONNECT by name while disconnected", hello + bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0, 80}),
       ok + reply(1)},
      {"CONNECT by IPv6 while disconnected", hello + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           1, 0x1F, 0x90}),
       ok + reply(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(talk(*port, c.sent), c.expected) << c.name;
  // The listener survived every one of them.
  EXPECT_EQ(talk(*port, hello + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})), ok + reply(1));
}

// Listeners are found by host id: asking again for the same host returns the port it already has,
// and looking up a port opens nothing. The lookup takes no pool, so the tests here use ids of
// their own.
TEST(SshSocks, OneListenerPerHost) {
  auto pool = SshConnectionPool::create(false);
  auto a = socks_ensure_listener(pool, "socks-a");
  auto again = socks_ensure_listener(pool, "socks-a");
  auto b = socks_ensure_listener(pool, "socks-b");
  ASSERT_TRUE(a.ok() && again.ok() && b.ok());
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(socks_listener_port("socks-a"), *a);
  EXPECT_EQ(socks_listener_port("socks-none"), std::nullopt);
}

// The exchange read from what has arrived so far: a message cut anywhere
// needs more, a whole one is taken exactly, a wrong one is refused with why.
TEST(SshSocks, HandshakeReaderByCase) {
  using O = SocksStep::Outcome;
  // The request flag picks the reader. The last field holds the reason for a refused message and
  // the host for a whole request; for the other outcomes it is not compared.
  struct Case {
    const char* name;
    bool request;
    std::string in;
    O outcome;
    std::string error_or_host;
  } cases[] = {
      {"empty greeting", false, "", O::NeedMore, ""},
      {"greeting cut in its methods", false, bytes({5, 2, 0}), O::NeedMore, ""},
      {"not SOCKS5", false, bytes({4, 1}), O::Refused, "不是 SOCKS5（VER=4）"},
      {"no 'no authentication'", false, bytes({5, 1, 2}), O::Refused, "客户端不支持无认证方式"},
      {"greeting", false, bytes({5, 2, 2, 0}) + "rest", O::Greeted, ""},
      {"request cut in its address", true, bytes({5, 1, 0, 1, 10, 0}), O::NeedMore, ""},
      {"BIND", true, bytes({5, 2}), O::Refused, "仅支持 CONNECT（CMD=2）"},
      {"bad request version", true, bytes({4}), O::Refused, "请求 VER 非法（4）"},
      {"unknown address type", true, bytes({5, 1, 0, 7}), O::Refused, "不支持的地址类型 ATYP=7"},
      {"empty name", true, bytes({5, 1, 0, 3, 0, 0, 80}), O::Refused, "域名为空"},
      {"name with a NUL", true, bytes({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), O::Refused, "域名不是合法 UTF-8"},
      {"IPv4", true, bytes({5, 1, 0, 1, 10, 0, 0, 1, 1, 0xBB}), O::Request, "10.0.0.1"},
      {"name", true, bytes({5, 1, 0, 3, 4}) + "host" + bytes({0, 80}), O::Request, "host"},
      {"IPv6", true, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}), O::Request,
       "::1"},
  };
  for (const auto& c : cases) {
    // A wrong byte is refused as soon as it is there: the BIND row has two bytes and the bad
    // version one, and neither waits for the rest of its message.
    const auto step = c.request ? socks_read_request(c.in) : socks_read_greeting(c.in);
    EXPECT_EQ(step.outcome, c.outcome) << c.name;
    if (c.outcome == O::Refused) {
      EXPECT_EQ(step.error.shown(words_for_test()), c.error_or_host) << c.name;
    } else if (c.outcome == O::Request) {
      EXPECT_EQ(step.host, c.error_or_host) << c.name;
    } else if (c.outcome == O::NeedMore) {
      // Nothing is consumed while a message is incomplete, so the caller can add what arrives next
      // and read again from the start.
      EXPECT_EQ(step.consumed, 0u) << c.name;
    }
  }
  // The greeting is the version, a count of 2 and two methods, four bytes; "rest" is left for the
  // request reader.
  EXPECT_EQ(socks_read_greeting(bytes({5, 2, 2, 0}) + "rest").consumed, 4u);
  const auto v6 = socks_read_request(bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}));
  EXPECT_EQ(v6.port, 8080);
  // Four bytes of header, sixteen of address and two of port make 22; the port bytes 0x1F and 0x90
  // are 31 * 256 + 144 = 8080.
  EXPECT_EQ(v6.consumed, 22u);
}

// Gives each test a database of its own holding one host, and a pool with no connection. A failed
// ASSERT in SetUp keeps the test body from running, so the body can rely on id. The directory is
// declared before the database, so the database is destroyed first.
class SshProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    db = std::move(*opened);
    CreateRemoteHostInput in;
    in.alias = "h";
    in.hostname = "example.test";
    in.username = "dev";
    in.authMethod = "key";
    auto created = create_remote_host(db, in);
    ASSERT_TRUE(created.ok());
    id = *created;
  }
  testing::TempDir dir;
  db::Database db;
  std::string id;
  std::shared_ptr<SshConnectionPool> pool = SshConnectionPool::create(false);
};

TEST_F(SshProxyEnvTest, ByTheHostsProxyMode) {
  // Both spellings are set because programs differ in which one they read.
  const auto six = proxy_env_for_url("socks5://p:1080");
  ASSERT_EQ(six.size(), 6u);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_EQ(six.at(name), "socks5://p:1080") << name;

  // A host just created is in direct mode, which gives no variables.
  auto env = get_remote_proxy_env(db, *pool, id);
  ASSERT_TRUE(env.ok());
  EXPECT_TRUE(env->empty()) << "direct";
  // The spaces around the address are trimmed, or the variables would differ from those in six.
  ASSERT_TRUE(set_remote_host_proxy_mode(db, id, "url", " socks5://p:1080 ").ok());
  EXPECT_EQ(*get_remote_proxy_env(db, *pool, id), six);
  // Local mode without a connection (so without its reverse tunnel): nothing.
  ASSERT_TRUE(set_remote_host_proxy_mode(db, id, "local", std::nullopt).ok());
  EXPECT_TRUE(get_remote_proxy_env(db, *pool, id)->empty());
  // An unknown host is not an error here: the result is ok and empty, as in direct mode.
  auto unknown = get_remote_proxy_env(db, *pool, "no-such-host");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

}  // namespace
}  // namespace brinvel::ssh
