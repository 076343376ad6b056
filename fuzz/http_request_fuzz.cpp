// libFuzzer target for the loopback server's request reader: any bytes, up
// to a mebibyte, are sent on a connection to a running server (with its token
// check on the head and a small body bound) and the write side is closed.
// The server must answer with an HTTP status line or close the connection,
// never crash, and then still serve a normal request.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/json.h"
#include "base/tcp_connect.h"

using namespace brinvel;

namespace {

http_server::Server& server() {
  static std::unique_ptr<http_server::Server> s = [] {
    http_server::Options o;
    o.body_limit = 64 * 1024;
    o.header_limit = 8 * 1024;
    o.header_timeout = std::chrono::milliseconds(500);
    o.idle_timeout = std::chrono::milliseconds(500);
    o.body_timeout = std::chrono::milliseconds(500);
    o.admit = [](const http_server::Request& head) -> std::optional<http_server::Refusal> {
      if (head.path == "/private" && head.header("authorization") != "Bearer t") return http_server::Refusal{401, "", ""};
      return std::nullopt;
    };
    auto started = http_server::Server::start(o, [](const http_server::Request& r, http_server::Responder& w) {
      // The body as JSON, the way the routes read theirs.
      auto parsed = parse_json(r.body);
      if (!parsed.ok()) return w.reply(400, "text/plain", parsed.error().text().shown(words_for_test()));
      if (r.path == "/stream") {
        w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
        w.write(parsed->dump());
        return;
      }
      w.reply(200, "application/json", parsed->dump());
    });
    if (!started.ok()) std::abort();
    return std::move(*started);
  }();
  return *s;
}

// The fuzzer's own timer signal may land in any of these calls (its handler
// does not restart them): a call it cut short is made again.
std::string exchange(std::string_view bytes) {
  sockets::TcpConnectLimits limits;
  limits.numeric_port = true;
  auto made = sockets::connect_tcp("127.0.0.1", std::to_string(server().port()), limits);
  if (made.fd < 0) std::abort();
  const int fd = made.fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may refuse and close before reading all
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answer = exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    auto normal = exchange("GET /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    if (normal.rfind("HTTP/1.1 200", 0) != 0) std::abort();
  }
  return 0;
}
