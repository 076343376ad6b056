// Opening a TCP connection within limits: what a caller gets back for a name
// that does not resolve, a port nobody listens on, and a listener.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "base/tcp_connect.h"
#include "base/testing.h"

namespace brinvel {
namespace {

// A loopback listener.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() { ::close(fd); }
};

TEST(TcpConnect, EachOutcomeSaysWhatHappened) {
  Listener open;
  const auto closed_port = testing::closed_loopback_port();
  struct Case {
    const char* name;
    std::string host, port;
    bool numeric;
    bool connected, resolved;
    std::string error;
  };
  const Case cases[] = {
      {"listener", "127.0.0.1", std::to_string(open.port), true, true, true, ""},
      {"listener by name", "localhost", std::to_string(open.port), false, true, true, ""},
      {"nobody listens", "127.0.0.1", std::to_string(closed_port), true, false, true, "Connection refused (os error 111)"},
      {"name does not resolve", "no-such-host.invalid", "80", true, false, false, ""},
      {"service name refused when the port must be a number", "127.0.0.1", "http", true, false, false,
       "Name or service not known (resolver error -2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::TcpConnectLimits limits;
    limits.per_address = std::chrono::milliseconds(2000);
    limits.numeric_port = c.numeric;
    auto made = sockets::connect_tcp(c.host, c.port, limits);
    EXPECT_EQ(made.fd >= 0, c.connected);
    EXPECT_EQ(made.resolved, c.resolved);
    const std::string& said = made.error.shown(words_for_test());
    if (!c.error.empty()) {
      EXPECT_EQ(said, c.error);
    }
    if (!c.resolved) {
      // The resolver's code with its locale-free description, which the
      // interface words by the code.
      EXPECT_TRUE(said.ends_with(")") && said.find(" (resolver error -") != std::string::npos) << said;
    }
    if (made.fd >= 0) {
      EXPECT_TRUE(::fcntl(made.fd, F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(::fcntl(made.fd, F_GETFD) & FD_CLOEXEC);
      ::close(made.fd);
    }
  }
}

// The window's toolkit sets the locale from the system's: the resolver's
// words must not follow it, or a Chinese system puts them into an English view.
TEST(TcpConnect, TheResolversFailureIsFreeOfTheLocale) {
  ::setenv("LANGUAGE", "zh_CN", 1);
  const char* was = std::setlocale(LC_ALL, "C.UTF-8");
  ASSERT_NE(was, nullptr) << "C.UTF-8 is needed to read a catalogue";
  sockets::TcpConnectLimits limits;
  limits.numeric_port = true;
  auto made = sockets::connect_tcp("127.0.0.1", "http", limits);
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LANGUAGE");
  EXPECT_FALSE(made.resolved);
  EXPECT_EQ(made.error.shown(words_for_test()), "Name or service not known (resolver error -2)");
  EXPECT_EQ(sockets::resolver_message(-99), "Unknown resolver error (resolver error -99)");
}

}  // namespace
}  // namespace brinvel
