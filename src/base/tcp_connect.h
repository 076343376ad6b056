#pragma once
// Opening a TCP connection to a named host within a time limit, for callers
// that then own the socket (the proxies' kept-alive upstreams, the SSH
// tunnels' local targets). Each resolved address is tried in turn.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinvel::sockets {

struct TcpConnectLimits {
  // How long one address may take to accept.
  std::chrono::milliseconds per_address{5000};
  // When to give up on the addresses left; none when it is the maximum.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The port is a number, never a service name to look up.
  bool numeric_port = false;
};

struct TcpConnect {
  // A connected socket, still non-blocking and close-on-exec; -1 on failure.
  int fd = -1;
  // False when the name did not resolve; `error` then holds the resolver's text.
  bool resolved = false;
  // Why the last address tried failed ("Connection refused", "Connection timed out"),
  // for a person: whether it connected is `fd`, whether it resolved `resolved`.
  FailureText error = "";
};

// A name lookup's failure (getaddrinfo's code) worded as the system's numbers
// are (AppError::io_message): glibc's English description, free of any
// locale, and the code, which the interface words in its own language.
std::string resolver_message(int code);
// The same for a description another program printed (ssh's "Could not
// resolve hostname x: Name or service not known"): the description with its
// code; nullopt for a text that is none of glibc's.
std::optional<std::string> resolver_message_of(std::string_view description);

TcpConnect connect_tcp(const std::string& host, const std::string& port, const TcpConnectLimits& limits);

}  // namespace brinvel::sockets
