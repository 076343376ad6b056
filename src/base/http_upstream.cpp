#include "base/http_upstream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/task_owner.h"
#include "base/tcp_connect.h"

namespace brinvel::http {

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait on the upstream wakes to ask `cancelled` and the time limits.
constexpr milliseconds kTick{50};

// Where a plain-http request goes, or none when libcurl takes it.
struct Target {
  std::string host;       // as resolved ("::1" without brackets)
  std::string port;       // digits
  std::string authority;  // the Host header
  std::string path;       // path and query
  std::string key() const { return host + " " + port; }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Target> plain_target(const StreamRequest& request) {
  if (request.proxy) return std::nullopt;  // libcurl speaks to the proxy
  std::string_view url = request.url;
  // Blanks, control bytes and anything past ASCII are libcurl's to refuse or
  // encode: here they would go into the request line as they are.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  if (url.size() < 7 || lower(url.substr(0, 7)) != "http://") return std::nullopt;
  url.remove_prefix(7);
  url = url.substr(0, url.find('#'));
  const auto end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  t.authority = std::string(authority);
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  t.port = port.empty() ? "80" : std::string(port);
  if (std::stoi(t.port) < 1 || std::stoi(t.port) > 65535) return std::nullopt;
  t.host = lower(t.host);
  t.path = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (lower(k) == name) return true;
  return false;
}

std::string request_text(const StreamRequest& request, const Target& t) {
  std::string out = request.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  // What libcurl sends unasked, so an upstream sees the same request either way.
  if (!has_header(request.headers, "accept")) out += "Accept: */*\r\n";
  for (const auto& [k, v] : request.headers) {
    if (lower(k) == "content-length" || lower(k) == "host") continue;
    out += k + ": " + v + "\r\n";
  }
  if (request.body) out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

struct Connection {
  int fd = -1;
  Clock::time_point idle_since;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// A connection to one of the host's addresses within the time left.
Result<int, Failure> connect_to(const Target& t, milliseconds timeout) {
  sockets::TcpConnectLimits limits;
  limits.per_address = timeout;
  limits.deadline = Clock::now() + timeout;
  limits.numeric_port = true;
  auto made = sockets::connect_tcp(t.host, t.port, limits);
  if (!made.resolved)
    return Failure{FailureKind::Connect, "could not resolve host " + t.host + ": " + made.error, {}};
  if (made.fd < 0) return Failure{FailureKind::Connect, "could not connect to " + t.authority + ": " + made.error, {}};
  const int fd = made.fd;
  // Blocking from here on: a read waits at most one tick, so a wait can ask
  // `cancelled` and the time limits; events go out at once.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tick{0, static_cast<suseconds_t>(kTick.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer, handing its head and body to the caller's callbacks.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  AnswerParser(const StreamCallbacks& callbacks, StreamHead& head) : cb_(callbacks), head_(head) {
    header_limit(static_cast<std::uint32_t>(UpstreamPool::kHeadLimit));
    // The caller bounds what it keeps. (No limit at all is not an option:
    // Boost 1.74 compares a known length against an empty limit as larger.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }
  bool stopped = false;    // a callback stopped the answer
  bool delivered = false;  // a callback ran since the last flush
  bool interim = false;    // a 1xx answer: the final one follows
  bool final_head = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override {
    status_ = code;
    head_.headers.clear();
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    head_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    if (status_ >= 100 && status_ < 200) {
      interim = true;
      return;
    }
    head_.status = status_;
    final_head = true;
    delivered = true;
    if (cb_.on_head && !cb_.on_head(head_)) stop(ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    piece(body, ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    piece(body, ec);
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  void piece(boost::beast::string_view body, boost::beast::error_code& ec) {
    if (body.empty() || interim) return;
    delivered = true;
    if (cb_.on_body && !cb_.on_body(std::string_view(body.data(), body.size()))) stop(ec);
  }
  void stop(boost::beast::error_code& ec) {
    stopped = true;
    ec = boost::asio::error::operation_aborted;
  }

  const StreamCallbacks& cb_;
  StreamHead& head_;
  int status_ = 0;
};

// How one exchange on a connection ended.
struct Outcome {
  std::optional<Result<StreamEnd, Failure>> result;
  bool reusable = false;  // complete, kept alive, nothing left over
  bool stale = false;     // nothing of an answer came: a kept connection the upstream had closed
  // The answer's last pieces still to hand on: they leave once the connection
  // is back in the pool, so a caller's next request finds it there.
  bool flush_left = false;
};

Outcome exchange(int fd, const std::string& wire, const StreamRequest& request, const StreamCallbacks& cb,
                 Clock::time_point started) {
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - started); };
  auto asked = started;
  // Whether the caller gave up; asked at most once per tick.
  auto cancelled = [&] {
    if (!cb.cancelled) return false;
    const auto now = Clock::now();
    if (now - asked < kTick) return false;
    asked = now;
    return cb.cancelled();
  };
  auto head_late = [&] { return Clock::now() - started >= request.head_timeout; };
  Outcome out;
  auto fail = [&](FailureKind kind, std::string text) {
    out.result = Failure{kind, std::move(text), elapsed()};
    return std::move(out);
  };
  auto stopped = [&] {
    out.result = StreamEnd::Stopped;
    return std::move(out);
  };

  for (std::string_view left = wire; !left.empty();) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (cancelled()) return stopped();
      if (head_late()) return fail(FailureKind::TimedOut, "no answer head in time");
      continue;
    }
    out.stale = left.size() == wire.size() || errno == EPIPE || errno == ECONNRESET;
    // A person reads it inside a proxy's failure: the program's own words,
    // which the interface words in its language.
    const std::string why = "向上游发送请求失败: " + errno_text(errno);
    return fail(FailureKind::Send, why);
  }

  StreamHead head;
  std::optional<AnswerParser> parser;
  parser.emplace(cb, head);
  if (request.method == "HEAD") parser->skip(true);
  std::string pending;
  bool got_any = false;
  char room[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, room, sizeof room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (cancelled()) return stopped();
        if (!parser->final_head && head_late()) return fail(FailureKind::TimedOut, "no answer head in time");
        continue;
      }
      out.stale = !got_any;
      return fail(FailureKind::Other, "the upstream connection broke: " + errno_text(errno));
    }
    if (n == 0) {
      if (!got_any) {
        out.stale = true;
        return fail(FailureKind::Other, "the upstream closed the connection without an answer");
      }
      boost::beast::error_code ec;
      parser->put_eof(ec);
      if (parser->stopped) return stopped();
      if (ec || !parser->is_done() || !parser->final_head)
        return fail(FailureKind::Other, "the upstream closed the connection before the answer ended");
      if (parser->delivered && cb.on_flush && !cb.on_flush()) return stopped();
      out.result = StreamEnd::Complete;
      return out;
    }
    got_any = true;
    pending.append(room, static_cast<std::size_t>(n));
    std::size_t used = 0;
    bool done = false;
    while (used < pending.size()) {
      boost::beast::error_code ec;
      used += parser->put(boost::asio::buffer(pending.data() + used, pending.size() - used), ec);
      if (parser->stopped) return stopped();
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::header_limit)
        return fail(FailureKind::TooLarge, "the answer's head is larger than " +
                                            std::to_string(UpstreamPool::kHeadLimit / 1024) + " KiB");
      if (ec) return fail(FailureKind::Other, "the upstream's answer is not valid HTTP: " + ec.message());
      if (parser->is_done()) {
        if (!parser->interim) {
          done = true;
          break;
        }
        parser.emplace(cb, head);  // the final answer follows the interim one
      }
    }
    pending.erase(0, used);
    if (done) {
      out.reusable = parser->keep_alive() && pending.empty();
      out.flush_left = parser->delivered;
      out.result = StreamEnd::Complete;
      return out;
    }
    if (parser->delivered) {
      parser->delivered = false;
      if (cb.on_flush && !cb.on_flush()) return stopped();
    }
    if (cancelled()) return stopped();
    if (!parser->final_head && head_late()) return fail(FailureKind::TimedOut, "no answer head in time");
  }
}

}  // namespace

struct UpstreamPool::Impl {
  Options options;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Connection>> idle;
  std::size_t idle_count = 0;
  std::size_t opened = 0;

  // Closes connections idle too long; under mu.
  void sweep(Clock::time_point now) {
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](Connection& c) {
        if (now - c.idle_since < options.idle_for) return false;
        close_fd(c.fd);
        --idle_count;
        return true;
      });
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  // A kept connection to the upstream that is still open, or -1.
  int take(const std::string& key) {
    for (;;) {
      Connection c;
      {
        std::lock_guard lock(mu);
        sweep(Clock::now());
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return -1;
        c = it->second.back();  // the most recently used: least likely closed by the upstream
        it->second.pop_back();
        --idle_count;
      }
      // Between answers nothing may be readable: a byte or the end means the
      // upstream closed it or sent something no request asked for.
      char probe;
      const ssize_t n = ::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c.fd;
      close_fd(c.fd);
    }
  }

  void give(const std::string& key, int fd) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    sweep(now);
    auto& list = idle[key];
    if (list.size() >= options.idle_per_upstream) {
      ::close(fd);
      return;
    }
    list.push_back({fd, now});
    ++idle_count;
    start_sweeper();
  }

  // While connections are idle a thread closes each one when its time is up,
  // so a pool nobody calls any more holds no descriptor (nor a connection of
  // the upstream's) for long; it ends once none is left. Under mu.
  void start_sweeper() {
    if (sweeping || stopping) return;
    if (sweeper.joinable()) sweeper.join();  // it has ended: sweeping is false
    try {
      sweeper = tasks::Thread("upstream sweeper", [this] { sweep_until_empty(); });
      sweeping = true;
    } catch (const std::system_error&) {
      // No thread: connections are still closed at the pool's next use.
    }
  }

  void sweep_until_empty() {
    std::unique_lock lock(mu);
    while (!stopping) {
      sweep(Clock::now());
      if (idle_count == 0) break;
      auto next = Clock::time_point::max();
      for (const auto& [key, list] : idle)
        for (const auto& c : list) next = std::min(next, c.idle_since + options.idle_for);
      wake.wait_until(lock, next);
    }
    sweeping = false;
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (sweeper.joinable()) sweeper.join();
    for (auto& [key, list] : idle)
      for (auto& c : list) close_fd(c.fd);
  }

  std::condition_variable wake;
  tasks::Thread sweeper;
  bool sweeping = false, stopping = false;
};

UpstreamPool::UpstreamPool() : UpstreamPool(Options{}) {}
UpstreamPool::UpstreamPool(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }
UpstreamPool::~UpstreamPool() = default;

std::size_t UpstreamPool::opened() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

std::size_t UpstreamPool::idle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle_count;
}

std::size_t UpstreamPool::idle(const std::string& url) const {
  StreamRequest r;
  r.url = url;
  const auto target = plain_target(r);
  if (!target) return 0;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->idle.find(target->key());
  return it == impl_->idle.end() ? 0 : it->second.size();
}

Result<StreamEnd, Failure> UpstreamPool::stream(const StreamRequest& request, const StreamCallbacks& callbacks) {
  const auto target = plain_target(request);
  if (!target) return http::stream(request, callbacks);
  if (auto refused = refuse_request(request.url, request.headers)) return Failure{FailureKind::Send, *refused, {}};
  const auto started = Clock::now();
  const std::string wire = request_text(request, *target);
  const std::string key = target->key();
  for (bool first = true;; first = false) {
    int fd = first ? impl_->take(key) : -1;
    const bool kept = fd >= 0;
    if (!kept) {
      auto made = connect_to(*target, request.connect_timeout);
      if (!made.ok()) {
        auto failure = made.error();
        failure.latency = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        return failure;
      }
      fd = *made;
      std::lock_guard lock(impl_->mu);
      ++impl_->opened;
    }
    Outcome out = exchange(fd, wire, request, callbacks, started);
    if (out.reusable) {
      impl_->give(key, fd);
    } else {
      close_fd(fd);
    }
    // A kept connection the upstream had closed meanwhile: once more on a fresh one.
    if (kept && out.stale) continue;
    if (out.flush_left && callbacks.on_flush && !callbacks.on_flush()) return StreamEnd::Stopped;
    return std::move(*out.result);
  }
}

UpstreamPool& upstream_pool() {
  // Never destroyed: a proxy's worker may still be calling at exit.
  static auto* pool = new UpstreamPool();
  return *pool;
}

}  // namespace brinvel::http
