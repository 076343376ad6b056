// The proxies' kept-alive upstream client against stand-in upstreams: a
// plain one on the server core, and a hand-written one that breaks the rules
// (closes mid-answer, never ends its head, answers late).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/http_server.h"
#include "base/http_upstream.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;

// One server-sent event of 15 bytes: 13 in the data line, then its line break and the empty line
// that ends the event. Sent through RawUpstream::chunk it gets the hexadecimal size line "f".
const std::string kEvent = "data: {\"n\":1}\n\n";

// An upstream on the server core: a streamed answer of `events` events,
// or a whole one for a body without "stream".
struct PlainUpstream {
  // `events` and `hold` are plain ints that the request handler reads without a lock, so a test
  // changes them only while no request is in flight: before its callers start or after they are
  // joined.
  int events = 5;
  std::atomic<int> requests{0};
  // With `hold`, every answer waits until `held` answers have begun.
  int hold = 0;
  // Guards `held`. The wait gives it up while it sleeps, so the other handlers can get in and
  // count themselves.
  std::mutex mu;
  std::condition_variable cv;
  // Counts up and is never reset, so once `hold` has been reached, later answers pass the wait at
  // once.
  int held = 0;
  std::unique_ptr<http_server::Server> server;
  // The handler captures `this` and uses the mutex and the counters, so the object has to stay
  // where it was built. `server` is declared last and is therefore destroyed first, while the
  // members its handler uses still exist.
  PlainUpstream() {
    auto s = http_server::Server::start({}, [this](const http_server::Request& r, http_server::Responder& w) {
      ++requests;
      if (hold > 0) {
        std::unique_lock lock(mu);
        ++held;
        cv.notify_all();
        // The predicate is checked before sleeping, so the last arrival, which brings `held` up to
        // `hold`, does not wait at all. If too few requests come, each answer goes out after 10
        // seconds anyway, and the test fails on its counts instead of hanging.
        cv.wait_for(lock, 10s, [&] { return held >= hold; });
      }
      // The default body of call() contains "stream" and gets the event stream; the body "{}" gets
      // this whole answer.
      if (r.body.find("stream") == std::string::npos) return w.reply(200, "application/json", "{\"whole\":true}");
      w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < events; ++i) w.write(kEvent);
    });
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/chat/completions"; }
};

// A hand-written upstream: every connection runs `serve(fd, nth connection)`
// on a thread of its own.
class RawUpstream {
 public:
  using Serve = std::function<void(int fd, int connection)>;
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even before the acceptor thread has reached its first accept.
  explicit RawUpstream(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 128), 0);
    // The address was bound with port 0, which lets the kernel choose a free port. getsockname
    // writes the chosen one back into `a`, and url() is built from it.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      // `n` numbers the connections from 0 in the order they are accepted. Tests use it to make
      // one connection behave differently from the next.
      for (int n = 0;; ++n) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: the destructor shuts the listener down, which makes the blocked
        // accept fail.
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        // The worker owns `fd` and closes it when `serve_` returns, so returning from the serve
        // function is how a test makes the upstream hang up. `fd` and `n` are copied because the
        // loop goes on to the next connection.
        workers_.emplace_back([this, fd, n] {
          serve_(fd, n);
          ::close(fd);
        });
      }
    });
  }
  ~RawUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The acceptor is joined before the workers, so no new worker can be added while they are
    // being joined.
    acceptor_.join();
    std::lock_guard lock(mu_);
    // Waits for every serve function to return. One that sits in read_request returns only when
    // its client closes, so the tests declare the pool after the upstream: the pool is then
    // destroyed first. In the other order this join could wait forever.
    for (auto& t : workers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }

  // Reads one request (head and Content-Length body); false at the end.
  static bool read_request(int fd) {
    // Local to one call, so bytes received beyond the current request are lost. That suits a
    // client that sends its next request only after the answer to the last.
    std::string in;
    char b[4096];
    std::size_t end;
    // `end` is where the blank line after the head begins; the body starts 4 bytes later. A head
    // may arrive in several pieces, so the search runs over everything received so far.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      in.append(b, static_cast<std::size_t>(n));
    }
    // The field name is matched in exactly this spelling; without it the request counts as having
    // no body. The 16 skipped below is the length of "Content-Length: ", and stoul stops at the
    // line break after the digits.
    auto at = in.find("Content-Length: ");
    std::size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
    // Part of the body may have come with the head. With the blank line at 100 and the 15-byte
    // body {"stream":true}, reading goes on until `in` holds 119 bytes. The subtraction cannot
    // wrap, as `in` holds at least end + 4 bytes here.
    while (in.size() - end - 4 < want) {
      auto n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      in.append(b, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Returns false once the client has gone, which is what ends the endless answers in the tests
  // below. MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
  // would end the whole test process.
  static bool send_text(int fd, std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // send may take only part of the text, so the loop goes on with what is left.
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Frames `s` as one HTTP chunk with its size in hexadecimal: 4096 bytes get the size line
  // "1000". An empty `s` would give "0" and a blank line, which ends the whole body, so data
  // chunks must not be empty.
  static std::string chunk(std::string_view s) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return size + std::string(s) + "\r\n";
  }
  // Ends with the blank line of the head, so chunks can follow directly. The body is over only
  // when a test adds the zero chunk itself.
  static constexpr std::string_view kStreamHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

 private:
  // Shared by all workers and called from several threads at once when connections overlap, so
  // whatever it captures must bear that; the tests count with atomics.
  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// What one call brought back. After call() exactly one of `end` and `failure` is set. `status`
// stays 0 if on_head never ran, and `body` keeps the pieces that arrived before a failure or a
// stop.
struct Got {
  int status = 0;
  std::string body;
  std::optional<http::StreamEnd> end;
  std::optional<http::Failure> failure;
};

// Runs one request through the pool and collects its answer. The callbacks write into the local
// `got` by reference, and the result is read only after stream() has returned. An empty
// `keep_going` takes the answer to its end.
Got call(http::UpstreamPool& pool, const std::string& url, std::string body = "{\"stream\":true}",
         std::function<bool(std::string_view, const std::string&)> keep_going = {},
         std::chrono::milliseconds head_timeout = 5s, std::function<bool()> cancelled = {}) {
  Got got;
  http::StreamRequest r;
  r.url = url;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  r.head_timeout = head_timeout;
  auto res = pool.stream(r, {.on_head =
                                 [&](const http::StreamHead& h) {
                                   got.status = static_cast<int>(h.status);
                                   return true;
                                 },
                             .on_body =
                                 [&](std::string_view p) {
                                   got.body.append(p);
                                   // The piece is appended before the question is asked, so a
                                   // stopped answer still contains the piece that crossed the
                                   // bound. The test for an empty function comes first because
                                   // calling one would throw.
                                   return !keep_going || keep_going(p, got.body);
                                 },
                             .cancelled = std::move(cancelled),
                             .on_flush = {}});
  if (res.ok()) got.end = *res;
  else got.failure = res.error();
  return got;
}

// The body expected after `n` events: the pieces joined without a trace of the chunk framing.
std::string events(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kEvent;
  return out;
}

TEST(UpstreamPool, AnswersComeWholeOverOneKeptConnection) {
  PlainUpstream up;
  http::UpstreamPool pool;
  for (int i = 0; i < 5; ++i) {
    auto streamed = call(pool, up.url());
    ASSERT_EQ(streamed.end, http::StreamEnd::Complete) << (streamed.failure ? streamed.failure->message : "");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.body, events(5));
    auto whole = call(pool, up.url(), "{}");
    ASSERT_EQ(whole.end, http::StreamEnd::Complete);
    EXPECT_EQ(whole.body, "{\"whole\":true}");
  }
  EXPECT_EQ(up.requests.load(), 10);
  // Ten requests ran one after another, streamed and whole in turn, so a single connection is
  // enough if each answer is read exactly to its end.
  EXPECT_EQ(pool.opened(), 1u);
  EXPECT_EQ(pool.idle(), 1u);
}

// The caller hands an answer's last pieces on to its own client, who may ask
// again at once: by then the finished connection must be back in the pool, or
// that next request opens a second one. The upstream sends each answer's last
// pieces and its end together, in one write: an end that comes later, alone,
// can only be seen after the pieces have gone.
TEST(UpstreamPool, TheLastPiecesLeaveOnceTheConnectionIsBackInThePool) {
  RawUpstream up([](int fd, int) {
    // `n` counts the requests on this connection: the first gets the stream, later ones the whole
    // answer. A second connection would start at 0 again and stream once more.
    for (int n = 0; RawUpstream::read_request(fd); ++n) {
      const std::string whole = "{\"whole\":true}";
      RawUpstream::send_text(fd, n == 0 ? std::string(RawUpstream::kStreamHead) + RawUpstream::chunk(kEvent) +
                                              RawUpstream::chunk(kEvent) + "0\r\n\r\n"
                                        : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(whole.size()) + "\r\n\r\n" + whole);
    }
  });
  http::UpstreamPool pool;
  for (const char* body : {"{\"stream\":true}", "{}"}) {
    // The number of idle connections seen at each flush. Only the last entry is checked, since
    // earlier flushes may come while the answer is still running and the connection is in use.
    std::vector<std::size_t> idle_at_flush;
    http::StreamRequest r;
    r.url = up.url();
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    std::string got;
    auto res = pool.stream(r, {.on_head = [](const http::StreamHead&) { return true; },
                               .on_body =
                                   [&](std::string_view p) {
                                     got.append(p);
                                     return true;
                                   },
                               .cancelled = {},
                               .on_flush =
                                   [&] {
                                     idle_at_flush.push_back(pool.idle());
                                     return true;
                                   }});
    ASSERT_TRUE(res.ok()) << res.error().message;
    ASSERT_FALSE(idle_at_flush.empty()) << body;
    EXPECT_EQ(idle_at_flush.back(), 1u) << body << ": the last flush came before the connection was kept";
  }
  EXPECT_EQ(pool.opened(), 1u);
}

TEST(UpstreamPool, AnUpstreamThatCannotBeReachedFailsToConnectInWords) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  struct Case {
    std::string url, message_start;
  };
  // The name in the second case ends in .invalid, a top-level domain reserved so that it never
  // resolves.
  const Case cases[] = {
      {"http://" + closed + "/v1", "could not connect to " + closed + ": Connection refused"},
      {"http://no-such-host.invalid:80/v1", "could not resolve host no-such-host.invalid: "},
  };
  http::UpstreamPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = call(pool, c.url);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, http::FailureKind::Connect);
    // rfind with position 0 tests whether the message starts with the text. The resolver's own
    // wording after the colon differs between systems and is left out of the comparison.
    EXPECT_EQ(got.failure->message.shown(words_for_test()).rfind(c.message_start, 0), 0u) << got.failure->message;
  }
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(UpstreamPool, AnUpstreamThatBreaksOffMidAnswerFailsAndTheNextRequestGetsAFreshConnection) {
  RawUpstream up([](int fd, int connection) {
    while (RawUpstream::read_request(fd)) {
      std::string answer = std::string(RawUpstream::kStreamHead) + RawUpstream::chunk(kEvent);
      // Head and one event go out without the zero chunk, so the close that follows cannot pass
      // for the end of the body.
      if (connection == 0) return (void)RawUpstream::send_text(fd, answer);  // and closes mid-answer
      RawUpstream::send_text(fd, answer + RawUpstream::chunk(kEvent) + "0\r\n\r\n");
    }
  });
  http::UpstreamPool pool;
  auto broken = call(pool, up.url());
  ASSERT_TRUE(broken.failure);
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, kEvent);
  EXPECT_NE(broken.failure->message.shown(words_for_test()).find("before the answer ended"), std::string::npos)
      << broken.failure->message;
  EXPECT_EQ(pool.idle(), 0u);
  for (int i = 0; i < 2; ++i) {
    auto next = call(pool, up.url());
    ASSERT_EQ(next.end, http::StreamEnd::Complete) << (next.failure ? next.failure->message : "");
    EXPECT_EQ(next.body, events(2));
  }
  // The broken connection and one fresh one, which then carried both later requests.
  EXPECT_EQ(pool.opened(), 2u);
}

TEST(UpstreamPool, AKeptConnectionTheUpstreamClosedIsReplacedWithoutAFailure) {
  // Every connection answers one request; the next one it reads and closes
  // without a word, as an upstream whose keep-alive time ran out just then.
  RawUpstream up([](int fd, int) {
    if (!RawUpstream::read_request(fd)) return;
    RawUpstream::send_text(fd, std::string(RawUpstream::kStreamHead) + RawUpstream::chunk(kEvent) + "0\r\n\r\n");
    // Waits for the second request and returns without an answer, so the worker closes the
    // connection after the client has already sent on it.
    RawUpstream::read_request(fd);
  });
  http::UpstreamPool pool;
  for (int i = 0; i < 3; ++i) {
    auto got = call(pool, up.url());
    ASSERT_EQ(got.end, http::StreamEnd::Complete) << (got.failure ? got.failure->message : "");
    EXPECT_EQ(got.body, kEvent);
  }
  // The first call opens a connection; the second and third each find the kept one closed on them
  // and end on a new one. The caller sees only complete answers.
  EXPECT_EQ(pool.opened(), 3u);
}

TEST(UpstreamPool, AnswersOfEveryFramingAreReadAndOnlyWholeKeptAliveOnesKeepTheirConnection) {
  // Where the status is 0 the answer is refused before on_head, as with two differing lengths. A
  // fault in the body comes after the status was handed on: "a" promises 10 bytes and only 3
  // follow, so the caller has 200, "abc" and a failure. In "okEXTRA" the answer is complete after
  // 2 bytes, but the 5 left over would be read as the start of the next answer, so that connection
  // is not kept.
  struct Case {
    const char* name;
    std::string answer;  // sent as is; the connection then stays open until the client closes it
    bool close_after;    // the upstream closes right after the answer
    int head;            // the status handed to on_head; 0: none
    bool whole;          // the answer ended complete (else a failure)
    std::string body;
    bool kept;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, true, "hello", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, 200, true,
       "abcde", true},
      {"chunk extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", false, 200, true,
       "abc", true},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, 201, true, "ok", true},
      {"error status with a body", "HTTP/1.1 429 Too Many\r\nContent-Length: 4\r\n\r\nslow", false, 429, true, "slow", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 200, true, "ok", false},
      {"http/1.0 body until the end", "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: x\n\n", true, 200, true,
       "data: x\n\n", false},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, true, "", true},
      {"more bytes than the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 200, true, "ok", false},
      {"shorter than the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, 200, false, "short", false},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", true, 200, false, "abc", false},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, 200, false, "", false},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n", true, 0, false, "", false},
      {"a bad status line", "HTTP/1.1 abc OK\r\n\r\n", false, 0, false, "", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, 0, false, "", false},
  };
  for (const auto& c : cases) {
    // Declared before the upstream, whose worker threads count in it, so it outlives them. Each
    // case has its own upstream and pool, which keeps the counts below free of other cases.
    std::atomic<int> served{0};
    RawUpstream up([&](int fd, int) {
      while (RawUpstream::read_request(fd)) {
        ++served;
        RawUpstream::send_text(fd, c.answer);
        // Without the close the worker waits for another request, so the client has to find the
        // end of the answer from its framing alone.
        if (c.close_after) return;
      }
    });
    http::UpstreamPool pool;
    auto got = call(pool, up.url());
    EXPECT_EQ(got.status, c.head) << c.name;
    if (c.whole) {
      EXPECT_EQ(got.end, http::StreamEnd::Complete) << c.name << ": " << (got.failure ? got.failure->message : "");
    } else {
      EXPECT_TRUE(got.failure) << c.name;
    }
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(pool.idle(), c.kept ? 1u : 0u) << c.name;
    // A kept connection carries the next request; any other is replaced.
    if (c.kept) {
      auto next = call(pool, up.url());
      EXPECT_EQ(next.body, c.body) << c.name;
      EXPECT_EQ(pool.opened(), 1u) << c.name;
      // The same single connection delivered both requests, and the upstream read them both.
      EXPECT_EQ(served.load(), 2) << c.name;
    }
  }
}

TEST(UpstreamPool, EndlessHeadsAndBodiesAndLateHeadsEndWithoutKeepingTheConnection) {
  RawUpstream up([](int fd, int connection) {
    if (!RawUpstream::read_request(fd)) return;
    // The connection number picks the behaviour, which matches the order of the three calls only
    // because none of them leaves a connection to reuse.
    if (connection == 0) {  // a head that never ends
      RawUpstream::send_text(fd, "HTTP/1.1 200 OK\r\n");
      // Each field is 1012 bytes long, so with the 17-byte status line the 65th one takes the head
      // past 64 KiB, which is 65536 bytes.
      const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
      while (RawUpstream::send_text(fd, field)) {
      }
    } else if (connection == 1) {  // a body that never ends
      RawUpstream::send_text(fd, RawUpstream::kStreamHead);
      while (RawUpstream::send_text(fd, RawUpstream::chunk(std::string(4096, 'b')))) {
      }
    } else {  // no head at all for a long while
      // Longer than both the 300 ms head timeout and the 1200 ms upper bound checked below, so the
      // upstream's own close cannot be what ends the call in time.
      std::this_thread::sleep_for(1500ms);
    }
  });
  http::UpstreamPool pool;

  auto head = call(pool, up.url());
  ASSERT_TRUE(head.failure);
  EXPECT_NE(head.failure->message.shown(words_for_test()).find("head is larger than 64 KiB"), std::string::npos)
      << head.failure->message;
  // The head never ended, so on_head was not called.
  EXPECT_EQ(head.status, 0);

  // The caller bounds what it keeps: past its bound it stops the answer.
  auto body = call(pool, up.url(), "{\"stream\":true}",
                   [](std::string_view, const std::string& all) { return all.size() < 4 * 1024 * 1024; });
  EXPECT_EQ(body.end, http::StreamEnd::Stopped);
  EXPECT_GE(body.body.size(), 4u * 1024 * 1024);
  // The stop comes with the piece that crosses 4 MiB, so the body may be somewhat larger; the
  // extra 1 MiB leaves room for that piece.
  EXPECT_LT(body.body.size(), 5u * 1024 * 1024);

  const auto started = std::chrono::steady_clock::now();
  auto late = call(pool, up.url(), "{\"stream\":true}", {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(late.failure);
  EXPECT_EQ(late.failure->kind, http::FailureKind::TimedOut);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1200ms);

  // All three calls ended before their answers did. Bytes of the old answer could still arrive on
  // such a connection and be taken for the next one.
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(pool.opened(), 3u);
}

TEST(UpstreamPool, ACallerThatGivesUpStopsAWaitWithinATick) {
  RawUpstream up([](int fd, int) {
    if (RawUpstream::read_request(fd)) std::this_thread::sleep_for(1500ms);
  });
  http::UpstreamPool pool;
  std::atomic<bool> gone{false};
  std::thread leaver([&] {
    std::this_thread::sleep_for(200ms);
    gone = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // The upstream stays silent for 1500 ms and the head timeout is 5 seconds, so only the cancel
  // check, true after about 200 ms, can end the call within the 600 ms allowed.
  auto got = call(pool, up.url(), "{\"stream\":true}", {}, 5s, [&] { return gone.load(); });
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the thread object goes out of scope; destroying a thread that is still joinable
  // ends the program.
  leaver.join();
  EXPECT_EQ(got.end, http::StreamEnd::Stopped);
  EXPECT_LT(took, 600ms);
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(UpstreamPool, SixtyFourParallelStreamsAllEndWholeAndAtMostTheBoundStaysOpen) {
  PlainUpstream up;
  up.events = 20;
  up.hold = 64;  // every answer begins only once all 64 requests are in
  // The 30 seconds keep idle connections from expiring during the test, so only the bound of 8
  // decides how many stay.
  http::UpstreamPool pool({.idle_per_upstream = 8, .idle_for = 30s});
  std::atomic<int> whole{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i)
    callers.emplace_back([&] {
      auto got = call(pool, up.url());
      // The threads only count good answers; the checks run on the test's own thread after all
      // have been joined.
      if (got.end == http::StreamEnd::Complete && got.body == events(20)) ++whole;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(whole.load(), 64);
  // No answer begins before all 64 requests are in, so no connection comes free early enough to be
  // used twice.
  EXPECT_EQ(pool.opened(), 64u);
  // All 64 connections finish whole, 8 are kept and the other 56 are closed.
  EXPECT_EQ(pool.idle(), 8u);
  up.hold = 0;
  auto again = call(pool, up.url());
  EXPECT_EQ(again.end, http::StreamEnd::Complete);
  // Still 64: the extra call took one of the 8 idle connections.
  EXPECT_EQ(pool.opened(), 64u);
}

TEST(UpstreamPool, ConnectionsIdleTooLongAreClosed) {
  PlainUpstream up;
  http::UpstreamPool pool({.idle_per_upstream = 8, .idle_for = 100ms});
  ASSERT_EQ(call(pool, up.url()).end, http::StreamEnd::Complete);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(up.server->open_connections(), 1u);
  // Closed without another call: the upstream sees it go (a hang's bound).
  ASSERT_TRUE(testing::wait_until([&] { return up.server->open_connections() == 0; }, 120s));
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(up.server->open_connections(), 0u);
  ASSERT_EQ(call(pool, up.url()).end, http::StreamEnd::Complete);
  // The first connection expired, so the second call had to open another.
  EXPECT_EQ(pool.opened(), 2u);
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(UpstreamPool, WhatItDoesNotTakeGoesThroughTheLibcurlPathWithItsRules) {
  PlainUpstream up;
  http::UpstreamPool pool;
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> proxy;
    http::FailureKind kind;
  } cases[] = {
      // A line break in a header value would add headers of its own.
      {up.url(), {{"Authorization", "Bearer k\r\nX-Evil: 1"}}, std::nullopt, http::FailureKind::Send},
      {"file:///etc/hostname", {}, std::nullopt, http::FailureKind::Send},
      // A line break in the address would end the request line early.
      {up.url() + "\r\nX-Evil: 1\r\n", {}, std::nullopt, http::FailureKind::Send},
      // A network proxy configured for the upstream: libcurl speaks to it.
      {up.url(), {}, "http://127.0.0.1:1", http::FailureKind::Connect},
      // Nothing listens there.
      {"http://127.0.0.1:1/v1", {}, std::nullopt, http::FailureKind::Connect},
  };
  for (const auto& c : cases) {
    http::StreamRequest r;
    r.url = c.url;
    r.headers = c.headers;
    r.proxy = c.proxy;
    r.body = "{\"stream\":true}";
    r.connect_timeout = 2s;
    // No callbacks are given, as each of these requests must fail before there is an answer to
    // hand on.
    auto res = pool.stream(r, {});
    ASSERT_FALSE(res.ok()) << c.url;
    // The kind tells the two groups apart: Send for a request refused for what it contains,
    // Connect where nothing answers at the address. The proxy case names a reachable upstream, so
    // its Connect failure shows that the proxy was tried.
    EXPECT_EQ(res.error().kind, c.kind) << c.url << ": " << res.error().message;
  }
  // Three of the cases carry this upstream's address, yet none of their requests reached it.
  EXPECT_EQ(up.requests.load(), 0);
  EXPECT_EQ(pool.idle(), 0u);
}

}  // namespace
}  // namespace brinvel
