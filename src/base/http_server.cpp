#include "base/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/tcp_listen.h"
#include "base/task_owner.h"

namespace brinvel {
// A refusal's words go out as the body of the refused answer, written by the
// server on the session that asked.
template <>
struct FailureSink<http_server::RefusalBody> {
  template <class Server, class Session>
  static void write(Server& server, const Session& s, unsigned version, const http_server::Refusal& r) {
    server.refuse(s, version, r.status, r.body.shown(FailureText::Key()), r.content_type, r.headers);
  }
};
}  // namespace brinvel

namespace brinvel::http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// Sets a field, replacing one of the same name.
void set_field(Headers& fields, std::string_view name, std::string value) {
  for (auto& [k, v] : fields)
    if (same_name(k, name)) {
      v = std::move(value);
      return;
    }
  fields.emplace_back(std::string(name), std::move(value));
}

// The status line and fields of an answer. A field whose name or value holds
// a line break is left out: it would add fields of its own.
std::string head_text(unsigned version, int status, const Headers& fields) {
  std::string h = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  for (const auto& [k, v] : fields) {
    if (k.empty() || k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      continue;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  h += "\r\n";
  return h;
}

void set_connection(Headers& fields, unsigned version, bool keep_alive) {
  if (version == 10 && keep_alive) set_field(fields, "Connection", "keep-alive");
  if (version != 10 && !keep_alive) set_field(fields, "Connection", "close");
}

// Writes every byte of the pieces in as few sends as the socket takes (one
// segment for a small answer), waiting at most `stall` for room each time.
bool write_all(int fd, std::initializer_list<std::string_view> pieces, std::chrono::milliseconds stall) {
  iovec iov[4];
  std::size_t n = 0;
  for (auto p : pieces)
    if (!p.empty() && n < 4) iov[n++] = {const_cast<char*>(p.data()), p.size()};
  std::size_t first = 0;
  while (first < n) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(stall.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::string whole_answer(unsigned version, bool keep_alive, int status, std::string_view content_type,
                         std::size_t length, const Headers& extra) {
  Headers fields;
  if (!content_type.empty()) fields.emplace_back("Content-Type", std::string(content_type));
  for (const auto& [k, v] : extra) set_field(fields, k, v);
  set_field(fields, "Content-Length", std::to_string(length));
  set_connection(fields, version, keep_alive);
  return head_text(version, status, fields);
}

// The size line of a chunk, for a chunked answer.
std::string_view chunk_size_line(char (&buf)[24], std::size_t size) {
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
  return {buf, static_cast<std::size_t>(len)};
}

class ResponderImpl final : public Responder {
 public:
  // `unread`: how many bytes the client sent after this request that the
  // server has already read.
  ResponderImpl(int fd, unsigned version, bool keep_alive, std::chrono::milliseconds stall, std::size_t unread)
      : fd_(fd), version_(version), keep_alive_(keep_alive), stall_(stall), unread_(unread) {}

  void reply(int status, std::string_view content_type, std::string_view body, const Headers& extra) override {
    if (answered_) return;
    answered_ = true;
    auto head = whole_answer(version_, keep_alive_, status, content_type, body.size(), extra);
    if (!write_all(fd_, {head, body}, stall_)) broken_ = true;
  }

  bool begin_stream(int status, const Headers& headers) override {
    if (answered_) return !broken_;
    auto head = stream_head(status, headers);
    if (!write_all(fd_, {head}, stall_)) broken_ = true;
    return !broken_;
  }

  bool begin_stream_with(int status, const Headers& headers, std::string_view first, bool last) override {
    if (answered_) return last ? write_last(first) : write(first);
    auto head = stream_head(status, headers);
    send_chunk(head, first, last);
    return !broken_;
  }

  bool write(std::string_view chunk) override {
    if (!streaming_ || ended_ || broken_) return false;
    // An empty chunk would read as the end of the body.
    if (chunk.empty()) return true;
    send_chunk({}, chunk, false);
    return !broken_;
  }

  bool write_last(std::string_view chunk) override {
    if (!streaming_ || ended_ || broken_) {
      end();
      return false;
    }
    send_chunk({}, chunk, true);
    return !broken_;
  }

  void end() override {
    if (!streaming_ || ended_) return;
    ended_ = true;
    if (broken_) return;
    if (!write_all(fd_, {"0\r\n\r\n"}, stall_)) broken_ = true;
  }

  bool client_gone() override {
    if (broken_) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return broken_ = true;
    if (p.revents & POLLIN) {
      char c;
      if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return broken_ = true;
    }
    return false;
  }

  bool answered() const override { return answered_; }

  int take_connection() override {
    if (answered_ || broken_) return -1;
    // A client speaks the new protocol only once it has the answer: bytes
    // already sent after the request (another request, early frames) would
    // be lost with this server's buffer, or read as what they are not.
    if (unread_ > 0) {
      reply(400, "text/plain; charset=utf-8", "bytes came after the upgrade request before it was answered", {});
      return -1;
    }
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    answered_ = handed_ = true;
    return fd;
  }

  bool handed() const { return handed_; }

  // Marks the answer as a stream and gives its head.
  std::string stream_head(int status, const Headers& headers) {
    answered_ = streaming_ = true;
    Headers fields = headers;
    set_field(fields, "Transfer-Encoding", "chunked");
    set_connection(fields, version_, keep_alive_);
    return head_text(version_, status, fields);
  }

  // The head (if any), the chunk (if not empty) and with `last` the end of
  // the body, in one write.
  void send_chunk(std::string_view head, std::string_view chunk, bool last) {
    char size[24];
    std::string_view size_line = chunk.empty() ? std::string_view() : chunk_size_line(size, chunk.size());
    std::string_view after = chunk.empty() ? std::string_view() : std::string_view("\r\n");
    if (last) {
      ended_ = true;
      after = chunk.empty() ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n");
    }
    if (!write_all(fd_, {head, size_line, chunk, after}, stall_)) broken_ = true;
  }
  bool broken() const { return broken_; }
  bool streaming_unfinished() const { return streaming_ && !ended_; }

 private:
  int fd_;
  unsigned version_;
  bool keep_alive_;
  std::chrono::milliseconds stall_;
  std::size_t unread_;
  bool answered_ = false, streaming_ = false, ended_ = false, broken_ = false, handed_ = false;
};

// Threads for handlers: one per request in progress, kept for a while once
// idle so a busy server does not create one per request. Never more than
// `max`; a thread that cannot be created refuses the request instead.
class Workers {
 public:
  explicit Workers(std::size_t max) : max_(max) {}

  bool submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    if (threads_ < max_) {
      try {
        tasks::spawn("http server loop", tasks::kNoWait, [this] { loop(); });
        ++threads_;
        return true;
      } catch (const std::system_error&) {
      }
    }
    if (threads_ > 0 && threads_ >= max_) return true;  // runs once a worker is free
    jobs_.pop_back();
    return false;
  }

  // Waits for every worker to end; the jobs must all have run.
  void shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = cv_.wait_for(lock, 30s, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_ || !woken) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --threads_;
    done_.notify_all();
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0, threads_ = 0;
  bool stopping_ = false;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

Request request_of(const Parser::value_type& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = req.target.substr(0, req.target.find('?'));
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

// Whether a request asks to switch protocols (a Connection that lists
// "upgrade", or an Upgrade field). Its connection carries no request after
// it: one upgraded belongs to its new owner, and after one refused or
// ignored, a proxy in front that took the upgrade for granted would pass the
// client's next bytes through as a tunnel, past its own checks.
bool asks_upgrade(const Parser::value_type& msg) {
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::upgrade) return true;
    if (f.name() != bhttp::field::connection) continue;
    for (const auto& token : bhttp::token_list(f.value()))
      if (beast::iequals(token, "upgrade")) return true;
  }
  return false;
}

// Whether the connection may carry another request after this one.
bool keeps_connection(const Parser::value_type& msg) { return msg.keep_alive() && !asks_upgrade(msg); }

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

std::size_t default_max_connections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 8, 16, 4096);
}

struct Session {
  explicit Session(tcp::socket s) : fd(s.native_handle()), stream(std::move(s)) {}
  const int fd;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  bool busy = false;    // a handler runs on a worker
  bool closed = false;  // the descriptor is closed
  std::string peer;       // the TCP peer's address
  std::string principal;  // what `admit` said of the request in progress
  std::list<std::shared_ptr<Session>>::iterator where;
};

// Everything but the busy bookkeeping runs on the event loop's one thread.
struct Server::Impl {
  Options options;
  Handler handler;
  std::size_t cap = 0;
  net::io_context ioc{1};
  // Handlers on workers post back to the loop: it must not run out of work
  // while a request runs with nothing else pending (stop() ends it).
  net::executor_work_guard<net::io_context::executor_type> keep_running{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  tasks::Thread loop_thread;
  std::uint16_t port = 0;
  std::unique_ptr<Workers> workers;
  std::list<std::shared_ptr<Session>> sessions;  // least recently active first
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};

  // Sessions whose handler runs, by descriptor: stop() may shut them.
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  std::set<int> busy_fds;
  bool stopped = false;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || stopping) return;
      if (ec) {
        // Most likely no descriptor left: free one if a connection only
        // waits, and try again later instead of at once.
        evict_one();
        backoff = tcp_listen::next_backoff(backoff);
        retry.expires_after(backoff);
        retry.async_wait([this](beast::error_code e) {
          if (!e && !stopping) accept_next();
        });
        return;
      }
      backoff = 0ms;
      take(std::move(s));
      accept_next();
    });
  }

  void take(tcp::socket s) {
    if (sessions.size() >= cap && !evict_one()) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
          "Connection: close\r\n\r\ntoo many open connections\n";
      write_all(s.native_handle(), {kBusy}, 0ms);
      beast::error_code ignored;
      s.close(ignored);
      return;
    }
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    std::string peer;
    if (auto ep = s.remote_endpoint(ignored); !ignored) peer = ep.address().to_string();
    auto session = std::make_shared<Session>(std::move(s));
    session->peer = std::move(peer);
    sessions.push_back(session);
    session->where = std::prev(sessions.end());
    open = sessions.size();
    wait_for_request(session);
  }

  // Closes the connection that has waited longest for its next request or
  // for the rest of one; false when every connection runs a handler.
  bool evict_one() {
    for (auto& s : sessions)
      if (!s->busy) {
        end(s);
        return true;
      }
    return false;
  }

  void end(std::shared_ptr<Session> s, bool handed_over = false) {
    if (s->closed) return;
    s->closed = true;
    beast::error_code ignored;
    // A connection handed over lives on in its new owner's descriptor.
    if (!handed_over) s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s->stream.socket().close(ignored);
    sessions.erase(s->where);
    open = sessions.size();
  }

  void wait_for_request(const std::shared_ptr<Session>& s) {
    s->parser.emplace();
    s->parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
    s->parser->body_limit(options.body_limit);
    if (s->buffer.size() > 0) return read_head(s);
    // A connection between requests holds no more than a small buffer.
    if (s->buffer.capacity() > 4096) s->buffer = beast::flat_buffer();
    s->stream.expires_after(options.idle_timeout);
    s->stream.async_read_some(s->buffer.prepare(512), [this, s](beast::error_code ec, std::size_t n) {
      if (s->closed) return;
      if (ec) return end(s);
      s->buffer.commit(n);
      read_head(s);
    });
  }

  void read_head(const std::shared_ptr<Session>& s) {
    s->stream.expires_after(options.header_timeout);
    bhttp::async_read_header(s->stream, s->buffer, *s->parser, [this, s](beast::error_code ec, std::size_t) {
      if (s->closed) return;
      if (ec == bhttp::error::body_limit) return refuse(s, 11, 413, options.too_large_text);
      if (ec == bhttp::error::header_limit) return refuse(s, 11, 431, "request header fields too large");
      if (ec && is_http_error(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return refuse(s, 11, 400, "malformed request");
      if (ec) return end(s);
      on_head(s);
    });
  }

  void on_head(const std::shared_ptr<Session>& s) {
    const auto& msg = s->parser->get();
    const unsigned version = msg.version();
    Request head = request_of(msg);
    head.peer = s->peer;
    if (auto refused = judge(head)) return FailureSink<RefusalBody>::write(*this, s, version, *refused);
    s->principal = std::move(head.principal);
    if (s->parser->is_done()) return dispatch(s);
    if (auto expect = head.header("expect"); expect && same_name(*expect, "100-continue"))
      write_all(s->fd, {"HTTP/1.1 100 Continue\r\n\r\n"}, 0ms);
    s->stream.expires_after(options.body_timeout);
    bhttp::async_read(s->stream, s->buffer, *s->parser, [this, s](beast::error_code ec, std::size_t) {
      if (s->closed) return;
      if (ec == bhttp::error::body_limit) return refuse(s, 11, 413, options.too_large_text);
      if (ec) return end(s);
      dispatch(s);
    });
  }

  // The loopback guard and `admit` on a request's head: the refusal to
  // answer, or none (then `principal` is what admit said).
  std::optional<Refusal> judge(Request& head) {
    if (!options.network_facing) {
      auto host = head.header("host");
      if (!host || !loopback_host(*host, options.any_port_in_host ? std::nullopt : std::optional(port)))
        return Refusal{403, "text/plain; charset=utf-8", "only requests to 127.0.0.1 or localhost are served", {}};
      if (head.header("origin"))
        return Refusal{403, "text/plain; charset=utf-8", "requests from web pages (with an Origin header) are refused", {}};
    }
    if (!options.admit) return std::nullopt;
    try {
      return options.admit(head);
    } catch (const std::exception& e) {
      return Refusal{500, "text/plain; charset=utf-8", e.what(), {}};
    }
  }

  // Answers at once and closes the connection. Whatever else the client sent
  // is read and dropped for a moment first: closing with unread bytes would
  // reset the connection and could lose the answer on the client's side.
  void refuse(const std::shared_ptr<Session>& s, unsigned version, int status, std::string_view body,
              std::string_view content_type = "text/plain; charset=utf-8", const Headers& extra = {}) {
    auto text = std::make_shared<std::string>(whole_answer(version, false, status, content_type, body.size(), extra));
    text->append(body);
    s->stream.expires_after(5s);
    net::async_write(s->stream, net::buffer(*text), [this, s, text](beast::error_code ec, std::size_t) {
      if (s->closed) return;
      if (ec) return end(s);
      beast::error_code ignored;
      s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      s->stream.expires_after(1s);
      drain(s, 1 << 20);
    });
  }

  void drain(const std::shared_ptr<Session>& s, std::size_t left) {
    s->buffer.consume(s->buffer.size());
    if (left == 0) return end(s);
    s->stream.async_read_some(s->buffer.prepare(std::min<std::size_t>(left, 4096)),
                              [this, s, left](beast::error_code ec, std::size_t n) {
                                if (s->closed) return;
                                if (ec) return end(s);
                                drain(s, left > n ? left - n : 0);
                              });
  }

  void dispatch(const std::shared_ptr<Session>& s) {
    auto msg = s->parser->release();
    s->parser.reset();
    s->stream.expires_never();
    auto req = std::make_shared<Request>(request_of(msg));
    req->body = std::move(msg.body());
    req->peer = s->peer;
    req->principal = std::move(s->principal);
    const unsigned version = msg.version();
    const bool keep_alive = keeps_connection(msg);
    {
      std::lock_guard lock(busy_mu);
      busy_fds.insert(s->fd);
    }
    s->busy = true;
    bool queued = workers->submit([this, s, req, version, keep_alive] { serve(s, req, version, keep_alive); });
    if (!queued) {
      unmark_busy(s);
      refuse(s, version, 503, "server busy");
    }
  }

  // On a worker: answers the request, then goes on with the connection's
  // next request while the client sends it at once (a client calling in a
  // loop, an agent's next turn after a streamed answer), instead of giving
  // the connection back to the event loop, which would read that request
  // only to hand it to a worker again: two thread hand-offs per request.
  void serve(const std::shared_ptr<Session>& s, std::shared_ptr<Request> req, unsigned version, bool keep_alive) {
    for (;;) {
      ResponderImpl w(s->fd, version, keep_alive, options.write_timeout, s->buffer.size());
      try {
        handler(*req, w);
      } catch (const std::exception& e) {
        if (!w.answered()) w.reply(500, "text/plain; charset=utf-8", e.what(), {});
      }
      if (!w.answered()) w.reply(500, "text/plain; charset=utf-8", "no answer", {});
      if (w.streaming_unfinished()) w.end();
      const bool handed = w.handed();
      const bool again = keep_alive && !w.broken() && !handed;
      if (again && !stopping) {
        Next next = next_request(*s);
        if (next.req) {
          req = std::move(next.req);
          version = next.version;
          keep_alive = next.keep_alive;
          continue;
        }
        if (next.refusal) {
          net::post(ioc, [this, s, version = next.version, r = std::move(*next.refusal)] {
            unmark_busy(s);
            if (!s->closed) FailureSink<RefusalBody>::write(*this, s, version, r);
          });
          return;
        }
      }
      net::post(ioc, [this, s, again, handed] { finished(s, again, handed); });
      return;
    }
  }

  // How long a worker waits for the next request of its connection before
  // giving the connection back to the event loop.
  static constexpr int kLingerMs = 2;

  struct Next {
    std::shared_ptr<Request> req;    // the next request, whole: run it
    std::optional<Refusal> refusal;  // its head was refused: answer that
    unsigned version = 11;
    bool keep_alive = false;
  };

  // The connection's next request when it is whole in what the client sent
  // within kLingerMs (one read) and its head passes `judge`. Anything else (no
  // request yet, a part of one, one the parser refuses) is left in the
  // buffer for the event loop, which reads on and answers as for any request,
  // its time and size limits included.
  Next next_request(Session& s) {
    Next next;
    if (s.buffer.size() == 0) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, kLingerMs) != 1 || p.revents != POLLIN) return next;
      auto room = s.buffer.prepare(16 * 1024);
      ssize_t n = ::recv(s.fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n <= 0) return next;
      s.buffer.commit(static_cast<std::size_t>(n));
    }
    Parser trial;
    trial.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
    trial.body_limit(options.body_limit);
    trial.eager(true);
    const auto bytes = s.buffer.data();
    std::size_t used = 0;
    while (!trial.is_done()) {
      beast::error_code ec;
      std::size_t n = trial.put(net::buffer(static_cast<const char*>(bytes.data()) + used, bytes.size() - used), ec);
      used += n;
      if (ec || n == 0) return next;
    }
    auto msg = trial.release();
    next.version = msg.version();
    next.keep_alive = keeps_connection(msg);
    Request head = request_of(msg);
    head.peer = s.peer;
    s.buffer.consume(used);
    if (auto refused = judge(head)) {
      next.refusal = std::move(refused);
      return next;
    }
    next.req = std::make_shared<Request>(std::move(head));
    next.req->body = std::move(msg.body());
    return next;
  }

  void unmark_busy(const std::shared_ptr<Session>& s) {
    s->busy = false;
    std::lock_guard lock(busy_mu);
    busy_fds.erase(s->fd);
    busy_cv.notify_all();
  }

  void finished(const std::shared_ptr<Session>& s, bool again, bool handed) {
    unmark_busy(s);
    if (s->closed) return;
    if (handed) return end(s, true);
    if (!again || stopping) return end(s);
    sessions.splice(sessions.end(), sessions, s->where);
    wait_for_request(s);
  }
};

bool Responder::begin_stream_with(int status, const Headers& headers, std::string_view first, bool last) {
  if (!begin_stream(status, headers) || !write(first)) {
    if (last) end();
    return false;
  }
  if (last) end();
  return true;
}

bool Responder::write_last(std::string_view chunk) {
  bool written = write(chunk);
  end();
  return written;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

bool loopback_host(std::string_view host, std::optional<std::uint16_t> port) {
  std::string h;
  for (char ch : host) h.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  auto colon = h.rfind(':');
  std::string_view name = h;
  if (colon != std::string::npos) {
    if (port && h.substr(colon + 1) != std::to_string(*port)) return false;
    name = std::string_view(h).substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(const Options& options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  impl->cap = options.max_connections ? options.max_connections : default_max_connections();
  impl->workers = std::make_unique<Workers>(impl->cap);
  TRY(tcp_listen::open(impl->acceptor, options.bind_address, options.port));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept_next();
  TRY(tcp_listen::run_loop(impl->loop_thread, impl->ioc));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::open_connections() const { return impl_->open.load(); }

void Server::stop() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.busy_mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.stopping = true;
  // No new connection; the waiting ones close now.
  net::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      auto session = *it++;
      if (!session->busy) s.end(session);
    }
  });
  {
    std::unique_lock lock(s.busy_mu);
    s.busy_cv.wait_for(lock, s.options.grace, [&] { return s.busy_fds.empty(); });
    // Requests still running past the grace lose their connection; their
    // handlers see failed writes and a gone client.
    for (int fd : s.busy_fds) ::shutdown(fd, SHUT_RDWR);
    s.busy_cv.wait(lock, [&] { return s.busy_fds.empty(); });
  }
  net::post(s.ioc, [&s] {
    while (!s.sessions.empty()) s.end(s.sessions.front());
    s.keep_running.reset();
  });
  if (s.loop_thread.joinable()) s.loop_thread.join();
  s.workers->shutdown();
}

}  // namespace brinvel::http_server
