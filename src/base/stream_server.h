#pragma once
// The loopback server core for protocols other than HTTP (the SOCKS5 proxy of
// an SSH host), on the rules of the HTTP core (base/http_server.h), since any
// local process can reach it too:
// - one event loop reads every connection's opening exchange, so a client that
//   sends nothing costs a descriptor and a little memory, never a thread;
// - the open connections are capped (by default as the HTTP core caps its
//   own): at the cap the connection that has waited longest in its exchange is
//   closed for the new one; with none waiting the new one is closed at once;
// - the exchange must be done within handshake_timeout of the accept, and its
//   unanswered bytes stay below read_limit;
// - a failing accept (no descriptor left) frees a waiting connection and backs
//   off before trying again: the loop never ends before stop().
// Once the exchange is done the connection leaves the loop: its socket goes to
// the conversation's `take` on the run time's blocking pool (a bounded pool),
// which owns it from then on and may block (open a channel, say). What the
// conversations carry on after that counts against the cap too (`carried`):
// at the cap a hand-over is refused with the conversation's `refusal()`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::stream_server {

// What a conversation makes of the bytes received so far.
struct Step {
  enum class Next {
    Read,   // send `reply`, drop `consumed` bytes and wait for more
    Close,  // send `reply`, then close the connection
    Hand,   // send `reply`, then hand the socket to `take`
  };
  Next next = Next::Read;
  std::size_t consumed = 0;
  std::string reply;
};

// One connection's opening exchange.
class Conversation {
 public:
  virtual ~Conversation() = default;
  // Everything received and not yet consumed. Runs on the event loop: it must
  // not block. Asked again at once while it consumes bytes and some remain.
  virtual Step received(std::string_view bytes) = 0;
  // After Next::Hand, on a thread of the blocking pool: the socket in blocking
  // mode, now the conversation's to close or pass on.
  virtual void take(int fd) = 0;
  // The bytes that refuse a hand-over at the cap, before the connection closes.
  virtual std::string refusal() { return {}; }
};

struct Options {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Open connections at most (those in their exchange and those being handed
  // over); 0: the HTTP core's default.
  std::size_t max_connections = 0;
  std::chrono::milliseconds handshake_timeout{10000};
  std::size_t read_limit = 1024;
  // Peers that are not this machine's loopback are closed at once.
  bool loopback_only = true;
  // Connections handed over and still open, as their owner counts them: with
  // those being handed over they may not pass the cap.
  std::function<std::size_t()> carried;
};

// One conversation per accepted connection (on the event loop).
using Begin = std::function<std::unique_ptr<Conversation>()>;

class Server {
 public:
  // Binds and starts serving; the failure's text is the operating system's.
  static Result<std::unique_ptr<Server>> start(const Options& options, Begin begin);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Connections in their exchange or being handed over.
  std::size_t open_connections() const;
  // Stops accepting and closes the connections still in their exchange; the
  // ones already handed over are their conversation's. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brinvel::stream_server
