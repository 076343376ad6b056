#pragma once
// What the three translation proxies share around their handlers: the
// loopback server they start and stop, their request routing and the limits
// on what they read back from an upstream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_server.h"
#include "base/result.h"

namespace brinvel::proxies {

// Only the first 800 characters of an upstream error body are quoted; reading
// more of it would only cost memory.
inline constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// A whole (not streamed) upstream answer is read up to this size: past it the
// request fails instead of the program's memory growing with the upstream.
inline constexpr std::size_t kWholeBodyBytes = 32 * 1024 * 1024;
inline constexpr const char* kWholeBodyTooLarge = "上游响应超过 32 MiB，已中止";

// The headers of a live event stream answered to an agent.
const http_server::Headers& event_stream_headers();

// Whether a Content-Type names an event stream (case and blanks ignored).
bool is_event_stream(const std::optional<std::string>& type);

// Appends an upstream error body piece, keeping at most kErrorBodyBytes.
void keep_error_body(std::string& body, std::string_view piece);

// Appends a piece of a whole upstream answer; false (nothing appended) once
// the body would pass kWholeBodyBytes.
bool keep_whole_body(std::string& body, std::string_view piece);

// The agent's side of a live translation. Events translated from the
// upstream pieces that arrived together gather in `pending` and leave in one
// write (flush). At the upstream's "[DONE]" the agent's answer is whole and
// ends at once, while the rest of the upstream body (its closing chunk,
// normally already on the way) is still read so that its connection stays
// open for the next request instead of costing a new connection to the
// upstream each time; an upstream that keeps its body open past a moment
// after "[DONE]" is dropped (cancelled).
class LiveAnswer {
 public:
  static constexpr std::chrono::milliseconds kGrace{1000};
  explicit LiveAnswer(http_server::Responder& w) : w_(w) {}
  std::string pending;  // translated events not yet written
  bool left = false;    // the agent is gone
  // Opens the event stream: its head leaves with the first events (flush),
  // and a short answer with its end too, in one write.
  // `extra` joins the event stream's own headers.
  void begin(http_server::Headers extra = {}) {
    head_held_ = true;
    extra_ = std::move(extra);
  }
  // Opens the event stream with its head at once instead (`extra` joins its
  // headers); false when the agent is gone.
  bool open(const http_server::Headers& extra);
  // Writes the pending events; with `last` the answer ends there. False
  // once the agent is gone.
  bool flush(bool last);
  // The upstream call's `cancelled`: the agent hung up, or the upstream has
  // had its moment to end its body after the answer ended.
  bool cancelled();
  bool ended() const { return ended_at_.has_value(); }

 private:
  http_server::Responder& w_;
  bool head_held_ = false;
  http_server::Headers extra_;
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
};

// One loopback HTTP server slot, started on demand and stopped at will.
class LocalServer {
 public:
  // `port`: 0 takes any free port (tests). `title` opens the bind error
  // ("Codex 代理"), `tag` the log lines ("codex-proxy").
  LocalServer(std::uint16_t port, const char* log_target, std::string title, std::string tag);
  ~LocalServer();

  // The configured port, or the bound one while running on "any".
  std::uint16_t port() const;
  // Both read at one moment.
  struct State {
    bool running = false;
    std::uint16_t port = 0;
  };
  State state() const;
  // Starts serving through `handler` unless running; answers the port.
  // `admit` judges each request's head (the client's key) before its body is
  // read, so a caller without the key never has its body read or parsed.
  Result<std::uint16_t> start(http_server::Handler handler, http_server::Admit admit = {});
  // Stops serving (idempotent).
  void stop();

 private:
  const std::uint16_t port_;
  const char* const log_target_;
  const std::string title_;
  const std::string tag_;
  mutable std::mutex mu_;
  std::unique_ptr<http_server::Server> server_;
};

// One path a proxy answers, with the one method it takes there.
struct Route {
  const char* path;
  const char* method;
  std::function<void()> answer;
};

// GET /health answers "ok"; a listed path with another method answers 405;
// any other path 404.
void route(const http_server::Request& req, http_server::Responder& w, std::initializer_list<Route> routes);

}  // namespace brinvel::proxies
