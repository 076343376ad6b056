#pragma once
// The upstream call of the local translation proxies. An agent runs one
// streamed answer after another against the same upstream, so a plain-http
// upstream (a model server on this machine or the local network) is called
// over connections kept open between requests, with a client of our own that
// reads straight into the caller's callbacks: one system call per piece that
// arrives, no transfer set-up per request. Everything else (https, a network
// proxy configured for the upstream, a URL with user information) goes
// through http::stream (libcurl), whose callbacks and results these are.
//
// The limits are those of http::stream: http only here, header names and
// values with a line break refused before anything is sent, the connection
// made within connect_timeout, the answer's head whole within head_timeout
// of sending (and at most kHeadLimit bytes), the body as long as the caller
// takes it; `cancelled` is asked about every 50 ms while waiting.
//
// The pool: connections are kept per upstream (host and port), at most
// `idle_per_upstream` of them idle at once (more parallel requests open more,
// which are closed when they end), each closed once idle for `idle_for` (by a
// thread that runs only while connections are idle). A
// connection goes back only after a complete answer that lets it stay open
// and with nothing more to read; a stopped, broken or timed-out one is
// closed. A kept connection the upstream closed meanwhile (no byte of the
// answer came) is replaced by a fresh one once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/http.h"

namespace brinvel::http {

class UpstreamPool {
 public:
  static constexpr std::size_t kHeadLimit = 64 * 1024;
  struct Options {
    std::size_t idle_per_upstream = 32;
    std::chrono::milliseconds idle_for{30000};
  };
  UpstreamPool();
  explicit UpstreamPool(Options options);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // As http::stream; a request this client does not take (see above) goes
  // to http::stream.
  Result<StreamEnd, Failure> stream(const StreamRequest& request, const StreamCallbacks& callbacks);

  // For tests and benchmarks: connections opened so far, idle now.
  std::size_t opened() const;
  std::size_t idle() const;
  // Idle now to the upstream `url` names (its host and port).
  std::size_t idle(const std::string& url) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The pool the proxies share for the life of the program.
UpstreamPool& upstream_pool();

}  // namespace brinvel::http
