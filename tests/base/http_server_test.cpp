// The loopback HTTP server and the streaming client, each against the other
// and against raw sockets where the client library would hide the fault.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "base/http_server.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;
using http_server::Request;
using http_server::Responder;
using http_server::Server;

using testing::connect_loopback;

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends raw bytes and reads until the server closes or the head and the
// announced body are in.
std::string raw_exchange(std::uint16_t port, const std::string& text) {
  int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  send_all(fd, text);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& answer) {
  if (answer.size() < 12 || answer.rfind("HTTP/1.", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::unique_ptr<Server> serve(http_server::Handler h, http_server::Options o = {}) {
  auto s = Server::start(o, std::move(h));
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

void echo(const Request& r, Responder& w) { w.reply(200, "text/plain", r.method + " " + r.path + " " + std::to_string(r.body.size())); }

TEST(HttpServer, GuardServesOnlyLoopbackHostsAndRefusesWebPages) {
  auto server = serve(echo);
  auto forwarded = serve(echo, {.any_port_in_host = true});
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string headers;
    int status;
    int forwarded_status;  // the same request to a server reached through forwarded ports
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200, 200},
      {"Host: localhost:" + port + "\r\n", 200, 200},
      {"Host: LOCALHOST\r\n", 200, 200},
      {"Host: 127.0.0.1\r\n", 200, 200},
      // another port: a rebinding name would carry its own; a forwarded port is another one too
      {"Host: 127.0.0.1:1\r\n", 403, 200},
      {"Host: evil.example:" + port + "\r\n", 403, 403},  // DNS rebinding to 127.0.0.1
      {"Host: 127.0.0.1.evil.example\r\n", 403, 403},
      {"Host: evil.example:1\r\n", 403, 403},
      {"", 403, 403},  // no Host at all
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 403, 403},
      {"Host: localhost\r\nOrigin: null\r\n", 403, 403},
  };
  for (const auto& c : cases) {
    for (auto [srv, status] : {std::pair{server.get(), c.status}, std::pair{forwarded.get(), c.forwarded_status}}) {
      auto answer = raw_exchange(srv->port(), "GET /health HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
      EXPECT_EQ(status_of(answer), status) << c.headers << "\n" << answer;
      if (status == 200) {
        EXPECT_NE(answer.find("GET /health 0"), std::string::npos) << answer;
      }
    }
  }
}

TEST(HttpServer, BodyLimitRefusesLargerBodiesWith413BeforeTheHandler) {
  std::atomic<int> handled{0};
  http_server::Options o;
  o.body_limit = 1024;
  auto server = serve(
      [&](const Request& r, Responder& w) {
        ++handled;
        echo(r, w);
      },
      o);
  auto at_limit = raw_exchange(server->port(), "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1024\r\n"
                                               "Connection: close\r\n\r\n" + std::string(1024, 'a'));
  EXPECT_EQ(status_of(at_limit), 200) << at_limit;
  EXPECT_NE(at_limit.find("POST /x 1024"), std::string::npos);
  // Announced too large: refused on the head, no body needed.
  auto over = raw_exchange(server->port(), "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_EQ(status_of(over), 413) << over;
  // Chunked without a length: refused once the chunks pass the limit.
  std::string chunked = "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(status_of(raw_exchange(server->port(), chunked)), 413);
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, DefaultBodyLimitIsTwoMebibytes) {
  auto server = serve(echo);
  auto over = raw_exchange(server->port(), "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_EQ(status_of(over), 413);
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/x";
  req.body = std::string(2097152, 'c');
  auto r = http::send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /x 2097152");
}

TEST(HttpServer, StreamsChunksThatTheStreamingClientReceivesInOrder) {
  auto server = serve([](const Request&, Responder& w) {
    ASSERT_TRUE(w.begin_stream(200, {{"Content-Type", "text/event-stream"}}));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(w.write("piece" + std::to_string(i) + ";"));
      std::this_thread::sleep_for(5ms);
    }
    w.end();
  });
  http::StreamRequest req;
  req.url = "http://localhost:" + std::to_string(server->port()) + "/s";
  req.body = "{}";
  std::string body;
  long status = 0;
  std::optional<std::string> type;
  auto r = http::stream(req, {.on_head =
                                  [&](const http::StreamHead& h) {
                                    status = h.status;
                                    type = h.header("content-type");
                                    return true;
                                  },
                              .on_body =
                                  [&](std::string_view piece) {
                                    body.append(piece);
                                    return true;
                                  },
                              .cancelled = {}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, http::StreamEnd::Complete);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type.value_or(""), "text/event-stream");
  EXPECT_EQ(body, "piece0;piece1;piece2;piece3;piece4;");
}

// A server that streams until its client goes away, recording that it noticed.
struct EndlessStream {
  std::atomic<bool> noticed{false};
  std::atomic<int> written{0};
  http_server::Handler handler() {
    return [this](const Request&, Responder& w) {
      w.begin_stream(200, {{"Content-Type", "text/plain"}});
      for (int i = 0; i < 100000; ++i) {
        if (!w.write(std::string(64, 'x')) || w.client_gone()) {
          noticed = true;
          return;
        }
        ++written;
        std::this_thread::sleep_for(2ms);
      }
    };
  }
};

TEST(HttpServer, ClientThatHangsUpIsNoticedByTheStreamingHandler) {
  EndlessStream s;
  auto server = serve(s.handler());
  int fd = connect_loopback(server->port());
  send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  char buf[256];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(testing::wait_until([&] { return s.noticed.load(); }, 5s));
  EXPECT_TRUE(testing::wait_until([&] { return server->open_connections() == 0; }, 5s));
}

TEST(HttpStream, CancelFromTheBodyCallbackDropsTheUpstreamConnection) {
  EndlessStream s;
  auto server = serve(s.handler());
  http::StreamRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  int pieces = 0;
  auto r = http::stream(req, {.on_head = {}, .on_body = [&](std::string_view) { return ++pieces < 3; }, .cancelled = {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, http::StreamEnd::Stopped);
  EXPECT_TRUE(testing::wait_until([&] { return s.noticed.load(); }, 5s));

  // The same through the polled predicate, as a proxy does when its own client left.
  EndlessStream s2;
  auto server2 = serve(s2.handler());
  req.url = "http://127.0.0.1:" + std::to_string(server2->port()) + "/";
  auto r2 = http::stream(req, {.on_head = {}, .on_body = {}, .cancelled = [&] { return s2.written.load() >= 3; }});
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, http::StreamEnd::Stopped);
  EXPECT_TRUE(testing::wait_until([&] { return s2.noticed.load(); }, 5s));
}

TEST(HttpStream, SlowHeadIsTimedOutButASlowBodyIsNot) {
  auto slow_head = serve([](const Request&, Responder& w) {
    for (int i = 0; i < 300 && !w.client_gone(); ++i) std::this_thread::sleep_for(10ms);
    w.reply(200, "text/plain", "late");
  });
  http::StreamRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(slow_head->port()) + "/";
  req.head_timeout = 150ms;
  auto r = http::stream(req, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::TimedOut);

  auto slow_body = serve([](const Request&, Responder& w) {
    w.begin_stream(200, {});
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      w.write("b");
    }
  });
  req.url = "http://127.0.0.1:" + std::to_string(slow_body->port()) + "/";
  std::string body;
  auto ok = http::stream(req, {.on_head = {}, .on_body = [&](std::string_view p) { body.append(p); return true; }, .cancelled = {}});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(body, "bbbb");
}

TEST(HttpStream, RefusedConnectionIsAConnectFailure) {
  std::uint16_t port;
  {
    auto s = serve(echo);
    port = s->port();
  }
  http::StreamRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = http::stream(req, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::FailureKind::Connect);
  EXPECT_FALSE(r.error().message.shown(words_for_test()).empty());
}

TEST(HttpServer, StopClosesIdleConnectionsLetsARunningRequestFinishAndRefusesNewOnes) {
  std::atomic<bool> entered{false};
  auto server = serve([&](const Request& r, Responder& w) {
    if (r.path == "/slow") {
      entered = true;
      std::this_thread::sleep_for(300ms);
    }
    echo(r, w);
  });
  const auto port = server->port();
  // An idle keep-alive connection must not hold the stop up.
  int idle = connect_loopback(port);
  send_all(idle, "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
  char buf[512];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);

  std::string slow_answer;
  std::thread slow([&] { slow_answer = raw_exchange(port, "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"); });
  ASSERT_TRUE(testing::wait_until([&] { return entered.load(); }, 5s));
  server->stop();
  slow.join();
  EXPECT_EQ(status_of(slow_answer), 200) << slow_answer;
  EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0);  // closed by the server
  ::close(idle);
  EXPECT_EQ(connect_loopback(port), -1);
  server->stop();  // twice is fine
}

// What a local process can do to the server with connections alone: hold
// many open, send heads slowly or never finish them, or hang up.
TEST(HttpServerUnderLoad, ConnectionsPastTheCapPushOutTheIdlestAndANormalRequestIsStillServed) {
  http_server::Options o;
  o.max_connections = 8;
  auto server = serve(echo, o);
  const auto port = server->port();
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Half of them begin a head and never finish it.
    if (i % 2) send_all(fd, "GET /slow HTTP/1.1\r\nHost: local");
    held.push_back(fd);
  }
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() <= 8; }, 5s));
  auto started = std::chrono::steady_clock::now();
  auto answer = raw_exchange(port, "GET /fine HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_LE(server->open_connections(), 8u);
  for (int fd : held) ::close(fd);
}

TEST(HttpServerUnderLoad, DescriptorsAreReleasedWhenClientsHangUpAndSlowOrSilentClientsAreTimedOut) {
  http_server::Options o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  auto server = serve(echo, o);
  const auto port = server->port();
  // Hung up: released at once, with no later accept needed.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(connect_loopback(port));
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() == 5; }, 5s));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(testing::wait_until([&] { return server->open_connections() == 0; }, 2s));
  // A head sent a byte at a time ends at the header time-out; a silent
  // connection (new, or kept alive after an answer) at the idle time-out.
  int slow = connect_loopback(port);
  int silent = connect_loopback(port);
  int kept = connect_loopback(port);
  send_all(kept, "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
  char buf[512];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  const std::string head = "GET /drip HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 100 && std::chrono::steady_clock::now() - started < 3s; ++i) {
    if (::send(slow, head.data() + (i % head.size()), 1, MSG_NOSIGNAL) <= 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "a dripping head outlived the header time-out";
  for (int fd : {slow, silent, kept}) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "still open after the time-outs";
    ::close(fd);
  }
  EXPECT_TRUE(testing::wait_until([&] { return server->open_connections() == 0; }, 2s));
}

TEST(HttpServerUnderLoad, WithEveryConnectionBusyANewOneIsRefusedWith503AndNothingAborts) {
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  http_server::Options o;
  o.max_connections = 2;
  auto server = serve(
      [&](const Request& r, Responder& w) {
        ++running;
        while (!release) std::this_thread::sleep_for(5ms);
        echo(r, w);
      },
      o);
  const auto port = server->port();
  std::vector<std::thread> busy;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&, i] { answers[i] = raw_exchange(port, "GET /busy HTTP/1.1\r\nHost: localhost\r\n\r\n"); });
  ASSERT_TRUE(testing::wait_until([&] { return running.load() == 2; }, 5s));
  auto refused = raw_exchange(port, "GET /more HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_of(refused), 503) << refused;
  release = true;
  for (auto& t : busy) t.join();
  for (const auto& a : answers) EXPECT_EQ(status_of(a), 200) << a;
  EXPECT_EQ(status_of(raw_exchange(port, "GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n")), 200);
}

TEST(HttpServerUnderLoad, AdmitRefusesOnTheHeadBeforeAnyBodyIsReadAndBadHeadsGet4xx) {
  std::atomic<int> handled{0};
  http_server::Options o;
  o.header_limit = 4096;
  o.admit = [](const Request& head) -> std::optional<http_server::Refusal> {
    if (head.header("authorization") == "Bearer yes") return std::nullopt;
    return http_server::Refusal{401, "application/json", R"({"error":"token"})"};
  };
  auto server = serve(
      [&](const Request& r, Responder& w) {
        ++handled;
        echo(r, w);
      },
      o);
  const auto port = server->port();
  // The body is announced and never sent: the refusal cannot have waited for it.
  int fd = connect_loopback(port);
  send_all(fd, "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n[[[[");
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  std::string refused(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(status_of(refused), 401) << refused;
  EXPECT_NE(refused.find(R"({"error":"token"})"), std::string::npos);
  auto admitted = raw_exchange(port, "POST /x HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer yes\r\n"
                                     "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(status_of(admitted), 200) << admitted;
  EXPECT_EQ(handled.load(), 1);
  struct Case {
    std::string what, text;
    int status;
  } cases[] = {
      {"huge header", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "\x01\x02garbage\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(raw_exchange(port, c.text)), c.status) << c.what;
  EXPECT_EQ(handled.load(), 1);
}

// One answer (head and Content-Length body) off a kept-alive connection; the
// bytes after it stay in `pending`. Empty when the server closed first.
std::string read_answer(int fd, std::string& pending) {
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = pending.find("Content-Length: ");
      std::size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
      if (pending.size() >= end + 4 + length) {
        std::string answer = pending.substr(0, end + 4 + length);
        pending.erase(0, answer.size());
        return answer;
      }
    }
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A kept-alive connection's requests are each judged and run once, in order,
// whether the next one comes at once (a worker takes it straight after the
// answer), together with the one before (pipelined), in pieces over a while
// (the event loop gathers it), or refused on its head.
TEST(HttpServer, KeptAliveRequestsAreEachJudgedAndRunOnceInOrderHoweverTheyArrive) {
  std::atomic<int> admitted{0}, handled{0};
  http_server::Options o;
  o.body_limit = 64;
  o.admit = [&](const Request& head) -> std::optional<http_server::Refusal> {
    ++admitted;
    if (head.header("authorization") == "Bearer yes") return std::nullopt;
    return http_server::Refusal{401, "text/plain", "token"};
  };
  auto server = serve(
      [&](const Request& r, Responder& w) {
        ++handled;
        echo(r, w);
      },
      o);
  const auto port = server->port();
  auto request = [](const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer yes\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  int fd = connect_loopback(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string pending;
  // Each sent as soon as the answer before it is in.
  for (int i = 0; i < 30; ++i) {
    send_all(fd, request("/at-once/" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'b')));
    auto answer = read_answer(fd, pending);
    ASSERT_EQ(status_of(answer), 200) << answer;
    EXPECT_TRUE(answer.ends_with("POST /at-once/" + std::to_string(i) + " " + std::to_string(i))) << answer;
  }
  // Three in one write.
  send_all(fd, request("/p/1", "x") + request("/p/2", "yy") + request("/p/3", ""));
  for (const char* want : {"POST /p/1 1", "POST /p/2 2", "POST /p/3 0"}) {
    auto answer = read_answer(fd, pending);
    EXPECT_TRUE(answer.ends_with(want)) << answer;
  }
  // In pieces, the last well after the answer before it.
  const std::string slow = request("/slow", "abcdef");
  send_all(fd, slow.substr(0, 20));
  std::this_thread::sleep_for(50ms);
  send_all(fd, slow.substr(20, slow.size() - 23));
  std::this_thread::sleep_for(50ms);
  send_all(fd, slow.substr(slow.size() - 3));
  EXPECT_TRUE(read_answer(fd, pending).ends_with("POST /slow 6"));
  EXPECT_EQ(admitted.load(), 34);
  EXPECT_EQ(handled.load(), 34);
  ::close(fd);

  // Refused heads right after an answer: the refusal, once, and the connection closes.
  struct Case {
    std::string what, next;
    int status;
    int admits;
  } cases[] = {
      {"no token", "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n", 401, 1},
      {"foreign host", "GET /x HTTP/1.1\r\nHost: example.test\r\n\r\n", 403, 0},
      {"web page", "GET /x HTTP/1.1\r\nHost: localhost\r\nOrigin: http://example.test\r\n\r\n", 403, 0},
      {"body too large", request("/big", std::string(100, 'z')), 413, 0},
  };
  for (const auto& c : cases) {
    int conn = connect_loopback(port);
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string rest;
    send_all(conn, request("/first", ""));
    EXPECT_EQ(status_of(read_answer(conn, rest)), 200) << c.what;
    const int admits_before = admitted.load(), handled_before = handled.load();
    send_all(conn, c.next);
    auto refused = read_answer(conn, rest);
    EXPECT_EQ(status_of(refused), c.status) << c.what << ": " << refused;
    EXPECT_EQ(read_answer(conn, rest), "") << c.what << ": the connection stays open";
    EXPECT_EQ(admitted.load() - admits_before, c.admits) << c.what;
    EXPECT_EQ(handled.load(), handled_before) << c.what;
    ::close(conn);
  }
}

// A request that asks to switch protocols ends its connection, whatever its
// route makes of it: refused, ignored or taken, no request after it is read
// from the connection (a proxy in front that took the upgrade for granted
// would tunnel it past its checks), and one taken with bytes already sent
// after its head is refused rather than handed over without them.
TEST(HttpServer, AnUpgradeRequestsConnectionCarriesNoRequestAfterIt) {
  std::atomic<int> smuggled{0};
  auto server = serve([&](const Request& r, Responder& w) {
    if (r.path == "/smuggled") ++smuggled;
    if (r.path != "/up") return echo(r, w);
    if (!r.header("x-take")) return w.reply(400, "text/plain", "not this upgrade");
    int fd = w.take_connection();
    if (fd < 0) return;
    send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nhanded");
    ::close(fd);
  });
  const std::string after = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto head = [](const std::string& path, const std::string& fields) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
  };
  const std::string ws = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    std::string what, sent;
    int status;
    std::string says;
  } cases[] = {
      {"a refused upgrade", head("/up", ws) + after, 400, "not this upgrade"},
      {"an upgrade to h2c the route ignores", head("/echo", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n") + after,
       200, "GET /echo 0"},
      {"an Upgrade field alone", head("/echo", "Upgrade: websocket\r\n") + after, 200, "GET /echo 0"},
      {"the token in a second Connection field", head("/echo", "Connection: keep-alive\r\nconnection: UPGRADE\r\n") + after,
       200, "GET /echo 0"},
      {"a taken upgrade with a request after its head", head("/up", ws + "x-take: 1\r\n") + after, 400,
       "bytes came after the upgrade request"},
      {"a taken upgrade", head("/up", ws + "x-take: 1\r\n"), 101, "handed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = raw_exchange(server->port(), c.sent);
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << answer;
    if (c.status != 101) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(smuggled.load(), 0) << "no request after an upgrade's is served";
  // Without an upgrade, the request after is served on the same connection.
  auto kept = raw_exchange(server->port(), head("/echo", "Connection: keep-alive\r\n") + after);
  EXPECT_NE(kept.find("GET /smuggled 0"), std::string::npos) << kept;
  EXPECT_EQ(smuggled.load(), 1);
}

TEST(HttpServer, BindingATakenPortFailsWithTheSystemReason) {
  auto first = serve(echo);
  http_server::Options o;
  o.port = first->port();
  auto second = Server::start(o, echo);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().shown(words_for_test()).find("in use"), std::string::npos) << second.error().text().shown(words_for_test());
}

}  // namespace
}  // namespace brinvel

namespace brinvel {
namespace {

// Forwards only what every responder must have, so the shared ways of
// begin_stream_with and write_last run (as for a wrapping responder).
class Forwarding final : public Responder {
 public:
  explicit Forwarding(Responder& inner) : inner_(inner) {}
  void reply(int s, std::string_view t, std::string_view b, const http_server::Headers& e) override { inner_.reply(s, t, b, e); }
  bool begin_stream(int s, const http_server::Headers& h) override { return inner_.begin_stream(s, h); }
  bool write(std::string_view c) override { return inner_.write(c); }
  void end() override { inner_.end(); }
  bool client_gone() override { return inner_.client_gone(); }
  bool answered() const override { return inner_.answered(); }

 private:
  Responder& inner_;
};

// The body of a chunked answer as sent (size lines included) off a
// kept-alive connection; the bytes after it stay in `pending`.
std::string read_chunked_body(int fd, std::string& pending) {
  auto fill = [&] {
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return "no head";
  if (pending.find("Transfer-Encoding: chunked") > end) return "not chunked";
  pending.erase(0, end + 4);
  std::string raw;
  for (;;) {
    std::size_t eol;
    while ((eol = pending.find("\r\n")) == std::string::npos)
      if (!fill()) return "cut: " + raw;
    std::size_t n = std::stoul(pending.substr(0, eol), nullptr, 16);
    while (pending.size() < eol + 2 + n + 2)
      if (!fill()) return "cut: " + raw;
    raw += pending.substr(0, eol + 2 + n + 2);
    pending.erase(0, eol + 2 + n + 2);
    if (n == 0) return raw;
  }
}

// The head with the first chunk, and the last chunk with the end, each in
// one write, make the same chunked body as the separate calls, whether the
// server's responder or the shared way (a wrapping responder) writes them;
// the connection stays usable for the next request after each.
TEST(HttpServer, StreamsOpenedWithTheirFirstChunkOrEndedWithTheLastAreWellFormed) {
  struct Case {
    const char* what;
    std::function<void(Responder&)> run;
    std::string raw;  // the chunked body as sent
  };
  const http_server::Headers sse = {{"Content-Type", "text/event-stream"}};
  const std::vector<Case> cases = {
      {"head, one chunk and the end at once", [&](Responder& w) { w.begin_stream_with(200, sse, "ab", true); },
       "2\r\nab\r\n0\r\n\r\n"},
      {"head and an empty first chunk, ended at once", [&](Responder& w) { w.begin_stream_with(200, sse, "", true); },
       "0\r\n\r\n"},
      {"head and a first chunk, more, the last with the end",
       [&](Responder& w) {
         w.begin_stream_with(200, sse, "one;", false);
         w.write("two;");
         w.write_last("three;");
       },
       "4\r\none;\r\n4\r\ntwo;\r\n6\r\nthree;\r\n0\r\n\r\n"},
      {"head and an empty first chunk, then an empty last one",
       [&](Responder& w) {
         w.begin_stream_with(200, sse, "", false);
         w.write_last("");
       },
       "0\r\n\r\n"},
      {"a stream begun alone, its first chunk given again with the head",
       [&](Responder& w) {
         w.begin_stream(200, sse);
         w.begin_stream_with(200, sse, "x", false);
         w.end();
       },
       "1\r\nx\r\n0\r\n\r\n"},
      {"nothing more after the end",
       [&](Responder& w) {
         w.begin_stream_with(200, sse, "a", true);
         EXPECT_FALSE(w.write("late"));
         EXPECT_FALSE(w.write_last("later"));
       },
       "1\r\na\r\n0\r\n\r\n"},
  };
  std::atomic<std::size_t> which{0};
  std::atomic<bool> wrapped{false};
  auto server = serve([&](const Request& r, Responder& w) {
    if (r.path == "/plain") return echo(r, w);
    Forwarding f(w);
    cases[which].run(wrapped ? static_cast<Responder&>(f) : w);
  });
  int fd = connect_loopback(server->port());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string pending;
  for (bool wrap : {false, true})
    for (std::size_t i = 0; i < cases.size(); ++i) {
      which = i;
      wrapped = wrap;
      send_all(fd, "GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(read_chunked_body(fd, pending), cases[i].raw) << cases[i].what << (wrap ? " (wrapped)" : "");
      send_all(fd, "GET /plain HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(status_of(read_answer(fd, pending)), 200) << cases[i].what << (wrap ? " (wrapped)" : "");
    }
  ::close(fd);
}

}  // namespace
}  // namespace brinvel
