// The loopback server core for protocols other than HTTP, through a small
// line protocol: "hi" is answered and read on from, "bye" closes, any other
// line hands the connection over, whose new owner writes "taken:" and the line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/stream_server.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;
using stream_server::Step;
using testing::connect_loopback;

class Lines final : public stream_server::Conversation {
 public:
  Step received(std::string_view bytes) override {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) return {};
    line_ = std::string(bytes.substr(0, end));
    if (line_ == "hi") return {Step::Next::Read, end + 1, "hello\n"};
    if (line_ == "bye") return {Step::Next::Close, end + 1, "bye\n"};
    return {Step::Next::Hand, end + 1, ""};
  }
  void take(int fd) override {
    const std::string out = "taken:" + line_ + "\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

 private:
  std::string line_;
};

std::unique_ptr<stream_server::Server> serve_lines(stream_server::Options o = {}) {
  auto s = stream_server::Server::start(o, [] { return std::make_unique<Lines>(); });
  EXPECT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
  return std::move(*s);
}

// What the server sends until it closes (or 10 s pass).
std::string read_to_end(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[256];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string exchange(std::uint16_t port, std::initializer_list<std::string_view> pieces) {
  int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  for (auto p : pieces) (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
  auto got = read_to_end(fd);
  ::close(fd);
  return got;
}

TEST(StreamServer, ExchangesByCase) {
  auto server = serve_lines();
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::string expected;
  } cases[] = {
      {"handed over", {"go\n"}, "taken:go\n"},
      {"answered, then handed over", {"hi\ngo\n"}, "hello\ntaken:go\n"},
      {"a line in pieces", {"h", "i\ng", "o\n"}, "hello\ntaken:go\n"},
      {"closed by the protocol", {"hi\nbye\n"}, "hello\nbye\n"},
  };
  for (const auto& c : cases) {
    int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    for (auto p : c.pieces) ASSERT_GT(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), 0);
    EXPECT_EQ(read_to_end(fd), c.expected) << c.name;
    ::close(fd);
  }
  EXPECT_TRUE(testing::wait_until([&] { return server->open_connections() == 0; }));
}

TEST(StreamServer, UnansweredBytesOverTheLimitClose) {
  stream_server::Options o;
  o.read_limit = 64;
  auto server = serve_lines(o);
  EXPECT_EQ(exchange(server->port(), {std::string(65, 'x')}), "");
  EXPECT_EQ(exchange(server->port(), {std::string(60, 'x') + "\n"}), "taken:" + std::string(60, 'x') + "\n");
}

// At the cap the connection that waited longest makes room for the new one.
TEST(StreamServer, CapClosesTheOldestWaiting) {
  stream_server::Options o;
  o.max_connections = 4;
  auto server = serve_lines(o);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_loopback(server->port()));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() == 4; }));
  EXPECT_EQ(exchange(server->port(), {"go\n"}), "taken:go\n");
  EXPECT_EQ(read_to_end(idle[0]), "") << "the oldest was closed";
  EXPECT_LE(server->open_connections(), 4u);
  // The others still wait and are served.
  ASSERT_GT(::send(idle[3], "go\n", 3, MSG_NOSIGNAL), 0);
  EXPECT_EQ(read_to_end(idle[3]), "taken:go\n");
  for (int fd : idle) ::close(fd);
}

// An exchange not done in time is closed; the time limit is the behaviour.
TEST(StreamServer, HandshakeTimeLimit) {
  stream_server::Options o;
  o.handshake_timeout = 300ms;
  auto server = serve_lines(o);
  int fd = connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_GT(::send(fd, "hi\n", 3, MSG_NOSIGNAL), 0);  // answered, yet the limit runs from the accept
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd), "hello\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(fd);
  EXPECT_TRUE(testing::wait_until([&] { return server->open_connections() == 0; }));
}

TEST(StreamServer, StopClosesTheWaitingAndIsIdempotent) {
  auto server = serve_lines();
  int fd = connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() == 1; }));
  server->stop();
  server->stop();
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_LT(connect_loopback(server->port()), 0);
}

}  // namespace
}  // namespace brinvel
