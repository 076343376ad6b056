#include "base/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brinvel::http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {


struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  bool busy = false;  // under Impl::mu
  bool done = false;  // under Impl::mu
};

// Shuts the socket down without closing its descriptor, so another thread may
// do it while the connection's own thread still uses the socket.
void shut(Conn& c) { ::shutdown(c.socket.native_handle(), SHUT_RDWR); }

class ResponderImpl final : public Responder {
 public:
  ResponderImpl(tcp::socket& s, unsigned version, bool keep_alive)
      : socket_(s), version_(version), keep_alive_(keep_alive) {}

  void reply(int status, std::string_view content_type, std::string_view body, const Headers& extra) override {
    if (answered_) return;
    answered_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version_};
    if (!content_type.empty()) res.set(bhttp::field::content_type, std::string(content_type));
    for (const auto& [k, v] : extra) res.set(k, v);
    res.body() = std::string(body);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket_, res, ec);
    if (ec) broken_ = true;
  }

  bool begin_stream(int status, const Headers& headers) override {
    if (answered_) return !broken_;
    answered_ = streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    for (const auto& [k, v] : headers) res.set(k, v);
    res.keep_alive(keep_alive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(socket_, sr, ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  bool write(std::string_view chunk) override {
    if (!streaming_ || ended_ || broken_) return false;
    // An empty chunk would read as the end of the body.
    if (chunk.empty()) return true;
    beast::error_code ec;
    net::write(socket_, bhttp::make_chunk(net::const_buffer(chunk.data(), chunk.size())), ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  void end() override {
    if (!streaming_ || ended_) return;
    ended_ = true;
    if (broken_) return;
    beast::error_code ec;
    net::write(socket_, bhttp::make_chunk_last(), ec);
    if (ec) broken_ = true;
  }

  bool client_gone() override {
    if (broken_) return true;
    pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return broken_ = true;
    if (p.revents & POLLIN) {
      char c;
      if (::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return broken_ = true;
    }
    return false;
  }

  bool answered() const override { return answered_; }
  bool broken() const { return broken_; }
  bool streaming_unfinished() const { return streaming_ && !ended_; }

 private:
  tcp::socket& socket_;
  unsigned version_;
  bool keep_alive_;
  bool answered_ = false, streaming_ = false, ended_ = false, broken_ = false;
};

void refuse(tcp::socket& s, unsigned version, int status, std::string_view text) {
  ResponderImpl r(s, version, false);
  r.reply(status, "text/plain; charset=utf-8", text, {});
}

}  // namespace

struct Server::Impl {
  Options options;
  Handler handler;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Conn>> conns;
  bool stopping = false;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      std::lock_guard lock(mu);
      if (stopping) return;
      if (!ec) {
        reap_locked();
        auto c = std::make_shared<Conn>(std::move(s));
        conns.push_back(c);
        c->thread = std::thread([this, c] { serve(*c); });
      }
      accept_next();
    });
  }

  // Joins the threads of finished connections and drops them.
  void reap_locked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(Conn& c) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      beast::error_code ec;
      bhttp::read(c.socket, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        refuse(c.socket, 11, 413, "request body too large");
        break;
      }
      if (ec) break;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        c.busy = true;
      }
      auto msg = parser.release();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      const unsigned version = msg.version();
      const bool keep_alive = msg.keep_alive();

      auto host = req.header("host");
      if (!host || !loopback_host(*host, options.any_port_in_host ? std::nullopt : std::optional(port))) {
        refuse(c.socket, version, 403, "only requests to 127.0.0.1 or localhost are served");
        break;
      }
      if (req.header("origin")) {
        refuse(c.socket, version, 403, "requests from web pages (with an Origin header) are refused");
        break;
      }

      ResponderImpl responder(c.socket, version, keep_alive);
      try {
        handler(req, responder);
      } catch (const std::exception& e) {
        if (!responder.answered()) responder.reply(500, "text/plain; charset=utf-8", e.what(), {});
      }
      if (!responder.answered()) responder.reply(500, "text/plain; charset=utf-8", "no answer", {});
      if (responder.streaming_unfinished()) responder.end();
      if (responder.broken() || !keep_alive) break;
      std::lock_guard lock(mu);
      c.busy = false;
      if (stopping) break;
    }
    beast::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(mu);
    c.done = true;
    cv.notify_all();
  }
};

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(beast::string_view(k.data(), k.size()), {name.data(), name.size()})) return v;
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
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return AppError(ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept_next();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->conns)
    if (!c->done) ++n;
  return n;
}

void Server::stop() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    for (auto& c : s.conns)
      if (!c->busy && !c->done) shut(*c);
  }
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, s.options.grace, [&] {
      for (auto& c : s.conns)
        if (!c->done) return false;
      return true;
    });
    for (auto& c : s.conns)
      if (!c->done) shut(*c);
    all = s.conns;
  }
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
  std::lock_guard lock(s.mu);
  s.conns.clear();
}

}  // namespace brinvel::http_server
