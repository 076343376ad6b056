#pragma once
// The loopback HTTP/1.1 server core for the local translation proxies, the
// MCP host and anything else that serves agents on this machine.
//
// One event loop reads every request: idle keep-alive connections and
// requests still arriving cost a little memory and no thread. Once a request
// is whole (head and bounded body) its handler runs on a worker thread with
// blocking writes, so a handler simply writes: a whole answer with reply(), or
// a streamed one with begin_stream() + write() + end(). A write returns only
// once the bytes are in the socket, which is the backpressure a streaming
// handler needs: a client that reads slowly slows the handler (and whatever
// upstream it reads) down instead of growing a buffer; a client that reads
// nothing for write_timeout is dropped. client_gone() tells a handler that
// waits on something else (an upstream) that the client hung up.
//
// Any local process can reach the server, so none of them can wedge it: the
// open connections are capped (at the cap the connection idle longest is
// closed for a new one; with none idle the new one is refused with 503, never
// an abort); a head must arrive within header_timeout and a kept-alive
// connection is closed after idle_timeout; a descriptor is closed as soon as
// its connection ends; a failing accept (no descriptor left) backs off instead
// of spinning; bodies are bounded before any handler runs; `admit` judges the
// head (a token) before the body is read; accepted sockets send small writes
// at once (TCP_NODELAY), which event streams need.
//
// Guard, on unless the server is network-facing: only requests whose Host names this machine's loopback
// ("127.0.0.1" or "localhost", with or without this server's port) are served,
// and any request carrying an Origin header is refused, so a web page in a
// browser cannot reach a local proxy (DNS rebinding, cross-site POST).
// Bodies larger than the limit (default 2 MiB) are refused with 413 before the
// handler runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brinvel::http_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Headers headers;
  std::string body;
  // The IP address of the TCP peer in its standard text form (an IPv4 peer of
  // a dual-stack listener shows as ::ffff:a.b.c.d).
  std::string peer;
  // Set by `admit` for the handler: who the request was admitted as.
  std::string principal;
  // The value of a header, its name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// How a handler answers. Used on the connection's own thread only.
class Responder {
 public:
  virtual ~Responder() = default;
  // A whole answer with Content-Length. Only the first answer counts.
  virtual void reply(int status, std::string_view content_type, std::string_view body, const Headers& extra = {}) = 0;
  // The head of a chunked answer. False when the client is gone.
  virtual bool begin_stream(int status, const Headers& headers) = 0;
  // One chunk; blocks until it is written. False when the client is gone
  // (the handler should stop and drop its upstream).
  virtual bool write(std::string_view chunk) = 0;
  // The last chunk. Implied when the handler returns mid-stream.
  virtual void end() = 0;
  // begin_stream(), write(first) and, with `last`, end(), in one write (one
  // segment for a short answer instead of three). False when the client is
  // gone.
  virtual bool begin_stream_with(int status, const Headers& headers, std::string_view first, bool last);
  // write(chunk) and end() in one write. False when the client is gone.
  virtual bool write_last(std::string_view chunk);
  // Whether the client closed its side (checked without blocking).
  virtual bool client_gone() = 0;
  // Whether an answer (whole or head of a stream) has gone out.
  virtual bool answered() const = 0;
  // Hands the connection over to the caller (a protocol upgrade): gives a
  // descriptor of its own for the socket, which the server then neither
  // answers on nor closes, or -1 when the connection is gone, or when the
  // client already sent bytes after the request (then the request is
  // answered 400). A request that asks for an upgrade is the last of its
  // connection either way: taken, refused or ignored.
  virtual int take_connection() { return -1; }
};

using Handler = std::function<void(const Request&, Responder&)>;

// An answer given instead of reading a request's body.
struct Refusal {
  int status = 401;
  std::string content_type;  // not words: the answer's media type, empty for a bodiless answer
  // Why the request is refused, as the client reads it (a line of text or a
  // JSON body), written as it is by the server (the FailureSink below).
  FailureText body = "";
  Headers headers;
};
// Judges a request on its head alone (its body is still empty); a refusal is
// answered at once and the body is never read, let alone parsed. It may set
// the head's `principal`, which the handler then finds in its request.
using Admit = std::function<std::optional<Refusal>(Request& head)>;

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  std::size_t body_limit = 2 * 1024 * 1024;
  // stop(): how long requests in progress may take before their sockets are shut.
  std::chrono::milliseconds grace{3000};
  // A server reached through a forwarded port (an SSH reverse tunnel) sees
  // that port in the Host header; the name must still be the loopback.
  bool any_port_in_host = false;
  // Header fields (request line included) larger than this are refused (431).
  std::size_t header_limit = 64 * 1024;
  // A request's head must be whole this long after its first byte.
  std::chrono::milliseconds header_timeout{15000};
  // A connection waiting for its next request is closed after this long.
  std::chrono::milliseconds idle_timeout{65000};
  // The whole body must be in this long after the head.
  std::chrono::milliseconds body_timeout{60000};
  // A write that makes no progress for this long drops the connection.
  std::chrono::milliseconds write_timeout{120000};
  // Open connections at most; 0: an eighth of the process's open-file limit
  // (between 16 and 4096), so several servers together leave the program
  // room for its files.
  std::size_t max_connections = 0;
  Admit admit;
  // The address to listen on (IPv4 or IPv6 text form). An IPv6 listener also
  // accepts IPv4 peers.
  std::string bind_address = "127.0.0.1";
  // A server meant for other machines (the phone gateway): the loopback Host
  // and Origin guard is off, so the server's own checks must judge every
  // request (its `admit`).
  bool network_facing = false;
  // The plain-text body of the 413 answer to a body over the limit.
  std::string too_large_text = "request body too large";
};

// The cap a server with max_connections 0 applies.
std::size_t default_max_connections();

class Server {
 public:
  // Binds bind_address:port and starts serving. The failure's text is the
  // operating system's reason (the caller names the port and itself).
  static Result<std::unique_ptr<Server>> start(const Options& options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Stops accepting at once, closes idle connections, lets requests in
  // progress finish within the grace time, then shuts the rest. Idempotent;
  // never call it from a handler.
  void stop();
  // Connections currently open (for tests and benchmarks).
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// True when a Host header value names the loopback at this port (or no port);
// with no port given, at any port.
bool loopback_host(std::string_view host, std::optional<std::uint16_t> port);

// The place a refusal's words leave: the body of the answer the server
// writes to a refused head (its FailureSink is the server's own).
struct RefusalBody;

}  // namespace brinvel::http_server
