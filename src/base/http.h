#pragma once
// One HTTP request through libcurl, with a time limit per request and an
// optional proxy. Redirects are never followed: the caller sees the 3xx answer,
// so headers such as Authorization never reach a host the caller did not name. Failures come back as a class the caller can tell apart
// (time-out, connection, sending, other) with libcurl's description; proxy
// credentials never appear in those descriptions.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brinvel::http {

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
};

struct Response {
  long status = 0;
  std::string body;
  // From just before sending until the first byte of the answer arrived.
  std::chrono::milliseconds latency{0};
};

enum class FailureKind { TimedOut, Connect, Send, Other };

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;
  std::chrono::milliseconds latency{0};
};

Result<Response, Failure> send(const Request& request);

// RFC 3986 unreserved characters stay, every other byte becomes %XX.
std::string percent_encode(std::string_view text);

// Every "scheme://user[:password]@" in the text loses its user information
// ("scheme://***@"), so a proxy URL can be quoted in a message or a log line.
std::string redact_credentials(std::string_view text);

// The URL without its query string and fragment.
std::string strip_query(std::string_view url);

}  // namespace brinvel::http
