#pragma once
// One HTTP request through libcurl, with a time limit per request and an
// optional proxy. Redirects are never followed: the caller sees the 3xx answer,
// so headers such as Authorization never reach a host the caller did not name.
// URLs come from people, files, settings and imports, so only http:// and
// https:// are fetched (never file:// or the other schemes libcurl knows); a
// header name or value holding a line break is refused before anything is
// sent (it would add headers of its own); a collected answer body stops at a
// limit with a clear failure instead of taking all memory.
// Failures come back as a class the caller can tell apart (time-out,
// connection, sending, other) with libcurl's description; proxy credentials
// never appear in those descriptions.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brinvel::http {

inline constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Whole exchange, connection included.
  std::chrono::milliseconds timeout{15000};
  // "http://user:pass@host:port" with the user information percent-encoded; none: no proxy
  // at all (the process environment's proxy variables are ignored too).
  std::optional<std::string> proxy;
  // Skips the server certificate check. Only a caller whose user asked for it
  // (a self-signed server of their own) sets this.
  bool insecure_tls = false;
  // The answer body is collected up to this many bytes; a longer one fails.
  std::size_t body_limit = kDefaultBodyLimit;
};

struct Response {
  long status = 0;
  std::string body;
  // From just before sending until the first byte of the answer arrived.
  std::chrono::milliseconds latency{0};
};

// TooLarge: the answer (its head or body) was over the request's limit.
enum class FailureKind { TimedOut, Connect, Send, TooLarge, Other };

struct Failure {
  FailureKind kind = FailureKind::Other;
  // What went wrong, for a person, naming hosts without their user
  // information; a caller tells failures apart by `kind`.
  FailureText message = "";
  std::chrono::milliseconds latency{0};
};

Result<Response, Failure> send(const Request& request);

// A request whose answer is handed over piece by piece as it arrives (server-
// sent events, long model answers). Only connecting and the wait for the
// status line and headers are limited; the body may take as long as it needs.
struct StreamRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> proxy;  // as Request::proxy
  std::chrono::milliseconds connect_timeout{15000};
  // From sending until the status line and headers are in.
  std::chrono::milliseconds head_timeout{300000};
};

struct StreamHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of a header, its name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct StreamCallbacks {
  // The head of the final answer; false stops before the body.
  std::function<bool(const StreamHead&)> on_head;
  // One piece of the body as it arrives; false cancels the transfer (the
  // connection is dropped). Runs on the caller's thread, so blocking here
  // holds the upstream back.
  std::function<bool(std::string_view)> on_body;
  // Asked about every 50 ms while waiting on the network; true cancels.
  std::function<bool()> cancelled;
  // The head and every piece that arrived with it, or every piece that
  // arrived together, have been handed to on_head and on_body: a caller
  // that gathers its output per piece sends it now, so several events that
  // were ready at once leave in one write. False cancels as on_body does.
  std::function<bool()> on_flush;
};

enum class StreamEnd { Complete, Stopped };

// Complete: the body ended normally. Stopped: a callback stopped it (the
// connection is gone). A failure after on_head (the upstream broke off) is a
// Failure as well; the caller knows the head was seen. A head that does not
// arrive in time is FailureKind::TimedOut; a connection not made within
// connect_timeout is FailureKind::Connect.
Result<StreamEnd, Failure> stream(const StreamRequest& request, const StreamCallbacks& callbacks);

// Why a request may not be sent as asked: a URL whose scheme is not http or
// https, or a header whose name or value holds CR, LF or NUL. None: it may.
std::optional<FailureText> refuse_request(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& headers);

// Why a credential may not be sent to `url`: only https carries one, or plain
// http to this machine's loopback (127.0.0.1, ::1, localhost). None: it may.
std::optional<FailureText> refuse_credential_url(std::string_view url);

// RFC 3986 unreserved characters stay, every other byte becomes %XX.
std::string percent_encode(std::string_view text);

// Every "scheme://user[:password]@" in the text loses its user information
// ("scheme://***@"), so a proxy URL can be quoted in a message or a log line.
std::string redact_credentials(std::string_view text);

// The URL without its query string and fragment.
std::string strip_query(std::string_view url);

}  // namespace brinvel::http
