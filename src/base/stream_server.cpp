/*
 * Walks each accepted connection through its opening exchange on a single event-loop thread. A
 * socket goes from accept_next to take, then round read and advance until its conversation asks to
 * close or to be handed over; end and hand_over are the two exits, and both remove it from the
 * waiting list. That list belongs to the loop and has no lock, so stop() posts its teardown there
 * and then joins the thread. The open count comes from atomics, so other threads may ask for it.
 */
#include "base/stream_server.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "base/task_owner.h"
#include "base/http_server.h"
#include "base/runtime.h"
#include "base/tcp_listen.h"

namespace brinvel::stream_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Held by the waiting list and by the handlers of its timer, read and write, so it can outlive its
// place in the list. A handler that runs late finds closed set and leaves it alone.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  tcp::socket socket;
  net::steady_timer deadline;
  std::unique_ptr<Conversation> conversation;
  std::string received;
  std::array<char, 512> chunk{};
  bool closed = false;
  // Its own place in the waiting list, valid until closed is set; other entries coming and going
  // do not disturb it.
  std::list<std::shared_ptr<Connection>>::iterator where;
};

bool loopback_peer(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return false;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

}  // namespace

// Everything but the count of hand-overs runs on the event loop's one thread.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options options;
  Begin begin;
  std::size_t cap = 0;
  net::io_context ioc{1};
  // Without this the loop would return as soon as no handler is pending.
  net::executor_work_guard<net::io_context::executor_type> keep_running{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  tasks::Thread loop_thread;
  std::uint16_t port = 0;
  std::list<std::shared_ptr<Connection>> waiting;  // oldest first
  std::atomic<std::size_t> waiting_count{0};
  std::atomic<std::size_t> handing{0};
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  std::size_t open() const { return waiting_count.load() + handing.load(); }

  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || stopping) return;
      if (ec) {
        // Most likely no descriptor left: free one that only waits, and try
        // again later instead of at once (as the HTTP core does).
        evict_one();
        backoff = tcp_listen::next_backoff(backoff);
        retry.expires_after(backoff);
        retry.async_wait([this](boost::system::error_code e) {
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
    boost::system::error_code ignored;
    // The peer test comes first, so a foreign peer never costs a waiting connection its place.
    // With a cap of 8, 5 waiting and 3 being handed over, the oldest waiting one goes; with all 8
    // being handed over, the new one does.
    if ((options.loopback_only && !loopback_peer(s)) || (open() >= cap && !evict_one())) {
      s.close(ignored);
      return;
    }
    s.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(s));
    c->conversation = begin();
    waiting.push_back(c);
    // Set before the timer and the read start, since end erases through it.
    c->where = std::prev(waiting.end());
    waiting_count = waiting.size();
    // Set once for the whole exchange: later reads do not extend it.
    c->deadline.expires_after(options.handshake_timeout);
    c->deadline.async_wait([this, c](boost::system::error_code e) {
      if (!e) end(c);
    });
    read(c);
  }

  bool evict_one() {
    if (waiting.empty()) return false;
    end(waiting.front());
    return true;
  }

  // Leaves the loop's list; closes the socket unless it was handed over.
  void end(const std::shared_ptr<Connection>& c) {
    // The timer, a failed read and an eviction can all reach the same connection; a second erase
    // through where would be undefined.
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ignored;
    c->deadline.cancel();
    if (c->socket.is_open()) c->socket.close(ignored);
    // The argument may be the list's own entry (evict_one and stop pass front()), so it must not
    // be used after this erase.
    waiting.erase(c->where);
    waiting_count = waiting.size();
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(net::buffer(c->chunk), [this, c](boost::system::error_code ec, std::size_t n) {
      if (c->closed) return;
      if (ec) return end(c);
      c->received.append(c->chunk.data(), n);
      // Checked before the conversation sees the bytes: at a limit of 1024, 1000 held plus 100 new
      // closes the connection, while exactly 1024 passes.
      if (c->received.size() > options.read_limit) return end(c);
      advance(c);
    });
  }

  // Handed over and still carried: what a new hand-over would add to.
  std::size_t beyond_the_loop() const { return handing.load() + (options.carried ? options.carried() : 0); }

  void advance(const std::shared_ptr<Connection>& c) {
    Step step = c->conversation->received(c->received);
    // Decided before any reply is sent, so the refusal replaces the reply that would have
    // announced success.
    if (step.next == Step::Next::Hand && beyond_the_loop() >= cap) {
      step.next = Step::Next::Close;
      step.reply = c->conversation->refusal();
    }
    const std::size_t consumed = std::min(step.consumed, c->received.size());
    c->received.erase(0, consumed);
    auto then = [this, c, next = step.next, consumed] {
      if (c->closed) return;
      switch (next) {
        case Step::Next::Close:
          return end(c);
        case Step::Next::Hand:
          return hand_over(c);
        case Step::Next::Read:
          // Two messages may arrive in one chunk, so the rest is looked at without waiting for the
          // socket. Without progress the same bytes would only bring the same answer, so more are
          // read first.
          if (consumed > 0 && !c->received.empty()) return advance(c);
          return read(c);
      }
    };
    if (step.reply.empty()) return then();
    // The write only points at these bytes; its handler keeps the string alive until it completes.
    auto reply = std::make_shared<std::string>(std::move(step.reply));
    net::async_write(c->socket, net::buffer(*reply), [this, c, reply, then](boost::system::error_code ec, std::size_t) {
      if (c->closed) return;
      if (ec) return end(c);
      then();
    });
  }

  void hand_over(const std::shared_ptr<Connection>& c) {
    boost::system::error_code ignored;
    c->deadline.cancel();
    // The descriptor leaves the socket object here, so destroying the connection no longer closes
    // it.
    const int fd = c->socket.release(ignored);
    c->closed = true;
    waiting.erase(c->where);
    waiting_count = waiting.size();
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Raised before the job is queued, so a connection waiting for a pool thread still counts
    // against the cap.
    ++handing;
    std::shared_ptr<Conversation> conversation(std::move(c->conversation));
    // The job holds the Impl because it may outlast the Server: stop() does not wait for it.
    Runtime::global().spawn_blocking([self = shared_from_this(), conversation, fd] {
      conversation->take(fd);
      --self->handing;
    });
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(const Options& options, Begin begin) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->begin = std::move(begin);
  impl->cap = options.max_connections ? options.max_connections : http_server::default_max_connections();
  TRY(tcp_listen::open(impl->acceptor, options.bind_address, options.port));
  // Read back from the socket, since a requested port of 0 is only settled by the bind.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept_next();
  TRY(tcp_listen::run_loop(impl->loop_thread, impl->ioc));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::open_connections() const { return impl_->open(); }

void Server::stop() {
  auto& s = *impl_;
  std::call_once(s.stopped, [&s] {
    // Set before the post, so an accept or retry handler that runs ahead of the teardown does not
    // start another accept.
    s.stopping = true;
    net::post(s.ioc, [&s] {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
      s.retry.cancel();
      while (!s.waiting.empty()) s.end(s.waiting.front());
      // With the guard gone the loop returns once the cancelled handlers have run, which lets the
      // join below finish.
      s.keep_running.reset();
    });
    if (s.loop_thread.joinable()) s.loop_thread.join();
  });
}

}  // namespace brinvel::stream_server
