/*
 * Each accepted connection joins one shared event loop, which completes the WebSocket handshake
 * and then starts a pump thread that posts terminal output back to the loop as frames. A session
 * is listed from before its handshake until that fails or its pump ends, so the list also counts
 * connections still opening. Closing is cooperative: the hub only sets flags under its mutex, and
 * the pump notices them, sends the notice, closes the socket and leaves the list. That departure
 * signals the condition variable close_all waits on, and the loop must keep running until then.
 */
#include "gateway/streams.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/log_target.h"
#include "gateway/stream_socket.h"
#include "base/task_owner.h"

namespace brinvel::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How long one frame may take to reach the phone before the stream is dropped.
constexpr auto kWriteStall = 30s;
// How often the output wait looks for an end asked from outside.
constexpr auto kStopPoll = 100ms;

// Control messages travel as text frames like the output itself: notice("lagged", "skipped", 3)
// gives an object with "skipped" 3 and "type" "lagged".
std::string notice(const char* type, const char* key, std::uint64_t value) {
  Json j = Json::object();
  j[key] = value;
  j["type"] = type;
  return j.dump();
}

}  // namespace

// Shared by the hub's list, the pump thread and every pending handler. Each handler captures a
// shared pointer, so the socket and buffers outlive the operation using them.
struct Session : std::enable_shared_from_this<Session> {
  Session(net::io_context& ioc, std::uint32_t id, std::optional<std::string> device,
          TerminalOutput rx)
      : ws(ioc), pty_id(id), device_id(std::move(device)), output(std::move(rx)) {}

  websocket::stream<tcp::socket> ws;
  const std::uint32_t pty_id;
  const std::optional<std::string> device_id;
  TerminalOutput output;
  beast::flat_buffer inbox;
  std::atomic<bool> stop{false};
  // Must be set before stop: the pump tests stop first and reads this once, so the reverse order
  // could end a stream without its "closed" notice.
  std::atomic<bool> notify_closed{false};

  // Writes one text frame through the loop and waits for it.
  bool send(std::string text) {
    // The promise and the text are shared because the write handler may still run after this call
    // has timed out and returned.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto buf = std::make_shared<std::string>(std::move(text));
    auto self = shared_from_this();
    // The WebSocket stream is not thread-safe, so the pump posts the write to the loop. Calling
    // send from the loop thread would block the very thread that has to finish the write.
    net::post(ws.get_executor(), [self, buf, done] {
      self->ws.text(true);
      self->ws.async_write(net::buffer(*buf),
                           [buf, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    // Waiting here also keeps at most one write outstanding, as the WebSocket layer requires. On a
    // timeout, closing the socket makes the stuck write complete with an error.
    if (result.wait_for(kWriteStall) != std::future_status::ready) {
      close_socket();
      return false;
    }
    return result.get();
  }

  void close_socket() {
    auto self = shared_from_this();
    net::post(ws.get_executor(), [self] {
      // This closes the TCP socket directly, without a WebSocket close handshake. A pending read
      // then ends with operation_aborted, and closing a second time does no harm.
      beast::error_code ignored;
      self->ws.next_layer().close(ignored);
    });
  }

  // Keeps one read pending for the life of the stream, which is how a departing client is noticed
  // even while the terminal is silent.
  void read_next() {
    auto self = shared_from_this();
    ws.async_read(inbox, [self](beast::error_code ec, std::size_t) {
      // Text, binary and pong frames carry nothing for the desktop; pings
      // are answered by the stream itself while a read is pending.
      self->inbox.consume(self->inbox.size());
      if (!ec) return self->read_next();
      // An aborted read, or one failing after stop was set, follows from an end already under way,
      // so it is not logged as a client error.
      if (ec == net::error::operation_aborted || self->stop) {
        self->stop = true;
        return;
      }
      self->stop = true;
      if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset)
        log::info(kLogTarget, "[remote-ws] pty " + std::to_string(self->pty_id) + " 客户端主动关闭");
      else
        log::warn(kLogTarget, "[remote-ws] pty " + std::to_string(self->pty_id) + " 接收错误: " + ec.message());
    });
  }

  // The stream's own thread: hello, then every output item in order.
  void pump() {
    const std::string id = std::to_string(pty_id);
    if (!send(notice("hello", "pty_id", pty_id))) return close_socket();
    log::info(kLogTarget, "[remote-ws] pty " + id + " 客户端已连接");
    for (;;) {
      // Checked before each wait, so a quiet stream sees an end request within about 100 ms; a
      // send in progress has to return first.
      if (stop) {
        if (notify_closed) {
          (void)send(notice("closed", "pty_id", pty_id));
          log::info(kLogTarget, "[remote-ws] pty " + id + " 已关闭，断开 WS");
        }
        break;
      }
      auto got = output.recv(kStopPoll);
      using K = decltype(got)::Kind;
      if (got.kind == K::Timeout) continue;
      if (got.kind == K::Item) {
        // A text frame must hold valid UTF-8, which raw terminal bytes need not be, hence the
        // conversion.
        if (!send(text::lossy_utf8(got.item))) {
          if (!stop) log::info(kLogTarget, "[remote-ws] pty " + id + " 客户端断开（写失败）");
          break;
        }
      } else if (got.kind == K::Lagged) {
        (void)send(notice("lagged", "skipped", got.skipped));
      } else {
        (void)send(notice("closed", "pty_id", pty_id));
        log::info(kLogTarget, "[remote-ws] pty " + id + " 已关闭，断开 WS");
        break;
      }
    }
    stop = true;
    // Gives up the terminal subscription now, instead of when the last handler releases the
    // session.
    output = {};
    close_socket();
  }
};

struct StreamHub::Impl {
  net::io_context ioc{1};
  // Without this guard, run() would return as soon as no stream had work, and later streams would
  // never be served.
  net::executor_work_guard<net::io_context::executor_type> keep{ioc.get_executor()};
  tasks::Thread loop;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Session>> sessions;
  // Pump threads not yet finished, guarded by mu. Counted apart from sessions because a pump
  // leaves the list before it drops its last reference to the socket.
  std::size_t pumps = 0;
};

StreamHub::StreamHub() : impl_(std::make_shared<Impl>()) {
  // The thread gets a raw pointer because Impl owns the thread; the destructor joins it while
  // impl_ still holds the object.
  Impl* raw = impl_.get();
  impl_->loop = tasks::Thread("phone terminal streams", [raw] { raw->ioc.run(); });
}

StreamHub::~StreamHub() {
  // Comes first because the pumps send their last notices through the running loop. The stop below
  // then ends the loop even if handlers remain.
  close_all();
  impl_->keep.reset();
  impl_->ioc.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

std::size_t StreamHub::open_streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void StreamHub::open(int fd, const http_server::Request& request, TerminalOutput output,
                     std::uint32_t pty_id, std::optional<std::string> device_id) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Adopting a raw descriptor needs its protocol, so the address family is read from the socket.
  // Until assign succeeds, the descriptor has to be closed by hand.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  auto session = std::make_shared<Session>(impl_->ioc, pty_id, std::move(device_id), std::move(output));
  beast::error_code ec;
  session->ws.next_layer().assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  {
    // The limit check and the insertion share one lock, so two calls cannot both take the last
    // place. With 64 sessions listed, the next connection is closed before any handshake.
    std::lock_guard lock(impl_->mu);
    if (impl_->sessions.size() >= kMaxStreams) {
      beast::error_code ignored;
      session->ws.next_layer().close(ignored);
      return;
    }
    impl_->sessions.push_back(session);
  }
  // async_accept reads the request by reference, so the handler holds this copy until the
  // handshake completes.
  auto shared = std::make_shared<bhttp::request<bhttp::empty_body>>(stream_handshake(request));
  auto impl = impl_;
  net::post(impl_->ioc, [session, shared, impl] {
    configure_stream(session->ws);
    session->ws.async_accept(*shared, [session, shared, impl](beast::error_code ec) {
      auto forget = [impl](const std::shared_ptr<Session>& s) {
        std::lock_guard lock(impl->mu);
        impl->sessions.remove(s);
        impl->cv.notify_all();
      };
      if (ec) {
        // No pump exists yet after a failed handshake, so the handler does the pump's cleanup
        // itself.
        session->stop = true;
        session->output = {};
        beast::error_code ignored;
        session->ws.next_layer().close(ignored);
        return forget(session);
      }
      session->read_next();
      {
        std::lock_guard lock(impl->mu);
        // Counted before the thread starts: a pump that ended quickly could otherwise decrement
        // first and wrap the unsigned count.
        ++impl->pumps;
      }
      try {
        tasks::spawn("gateway stream pump", tasks::kNoWait, [session, impl, forget]() mutable {
          session->pump();
          forget(session);
          // The session's socket belongs to the hub's loop: it must go before
          // the hub may finish closing and drop the loop, not when this
          // thread's captures happen to be destroyed.
          session.reset();
          std::lock_guard lock(impl->mu);
          --impl->pumps;
          impl->cv.notify_all();
        });
      } catch (const std::system_error&) {
        std::lock_guard lock(impl->mu);
        --impl->pumps;
        session->stop = true;
        beast::error_code ignored;
        session->ws.next_layer().close(ignored);
        impl->sessions.remove(session);
      }
    });
  });
}

void StreamHub::close_device(const std::string& device_id) {
  // Only flags are set here, without waiting for the pumps. A session without a device id never
  // equals the given one and is left alone.
  std::lock_guard lock(impl_->mu);
  for (auto& s : impl_->sessions)
    if (s->device_id == device_id) {
      s->notify_closed = true;
      s->stop = true;
    }
}

void StreamHub::close_all() {
  // The wait releases this lock, which the pumps need to take their sessions off the list.
  std::unique_lock lock(impl_->mu);
  for (auto& s : impl_->sessions) {
    s->notify_closed = true;
    s->stop = true;
  }
  // A stream still in its handshake ends when the handshake does.
  impl_->cv.wait_for(lock, 5s, [&] { return impl_->sessions.empty() && impl_->pumps == 0; });
}

}  // namespace brinvel::gateway
