/*
 * Opens a TCP connection by trying a host's resolved addresses in order until one accepts, and
 * words resolver failures in English whatever the locale. connect_tcp makes a non-blocking socket
 * for each address and lets connect_one wait on it for the time wait_ms_for_address allows. The
 * first success returns its descriptor, still non-blocking; otherwise the result carries the error
 * of the last address tried.
 */
#include "base/tcp_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/error.h"

namespace brinvel::sockets {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The wait for one address: its own limit, cut to what the deadline leaves.
int wait_ms_for_address(const TcpConnectLimits& limits) {
  // With 5000 ms per address and 2000 ms left the wait is 2000; past the deadline it is 0, so poll
  // looks once without waiting.
  auto wait = limits.per_address;
  if (limits.deadline != SteadyClock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - SteadyClock::now());
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
  }
  // poll takes an int, and a larger count could wrap to a negative one, which means waiting
  // forever.
  return static_cast<int>(std::min<long long>(wait.count(), 0x7fffffff));
}

// Connects `fd` to `a` within `wait_ms`; 0 or the errno of the failure.
int connect_one(int fd, const addrinfo& a, int wait_ms) {
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  // A non-blocking connect that is still under way reports EINPROGRESS; other errors are final.
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, wait_ms);
  while (ready < 0 && errno == EINTR);
  if (ready != 1) return ETIMEDOUT;
  // Writable only means the attempt is over: SO_ERROR tells whether it succeeded (0) or, say, was
  // refused.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

namespace {

// glibc's descriptions of getaddrinfo's codes, free of any locale.
constexpr std::pair<int, std::string_view> kResolverDescriptions[] = {
    {EAI_BADFLAGS, "Bad value for ai_flags"},
    {EAI_NONAME, "Name or service not known"},
    {EAI_AGAIN, "Temporary failure in name resolution"},
    {EAI_FAIL, "Non-recoverable failure in name resolution"},
    {EAI_NODATA, "No address associated with hostname"},
    {EAI_FAMILY, "ai_family not supported"},
    {EAI_SOCKTYPE, "ai_socktype not supported"},
    {EAI_SERVICE, "Servname not supported for ai_socktype"},
    {EAI_ADDRFAMILY, "Address family for hostname not supported"},
    {EAI_MEMORY, "Memory allocation failure"},
    {EAI_OVERFLOW, "Argument buffer overflow"},
};

}  // namespace

// For EAI_SYSTEM the reason lies in errno, so call this before anything else can change it. Other
// codes keep their number in the text, and an unlisted one gets the general description.
std::string resolver_message(int code) {
  // gai_strerror follows LC_MESSAGES as strerror does, and the window's
  // toolkit sets the locale from the system's: a Chinese system would put the
  // resolver's Chinese into an English view.
  if (code == EAI_SYSTEM) return AppError::io_message(std::error_code(errno, std::generic_category()));
  std::string_view description = "Unknown resolver error";
  for (const auto& [known, words] : kResolverDescriptions)
    if (known == code) description = words;
  return std::string(description) + " (resolver error " + std::to_string(code) + ")";
}

// Matches the bare description exactly, without the number resolver_message appends.
std::optional<std::string> resolver_message_of(std::string_view description) {
  for (const auto& [code, words] : kResolverDescriptions)
    if (words == description) return resolver_message(code);
  return std::nullopt;
}

TcpConnect connect_tcp(const std::string& host, const std::string& port, const TcpConnectLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Skips the service lookup: "22" is accepted, a name such as "ssh" is not.
  if (limits.numeric_port) hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    return {-1, false, rc != 0 ? resolver_message(rc) : "no address"};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  // From here the name has resolved, so a failure is one of connecting.
  TcpConnect out{-1, true, "no address"};
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Close-on-exec is set at creation, so a child started meanwhile by another thread cannot
    // inherit the socket.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      out.error = AppError::io_message(std::error_code(errno, std::generic_category()));
      continue;
    }
    int err = connect_one(fd, *a, wait_ms_for_address(limits));
    if (err == 0) {
      out.fd = fd;
      out.error = "";
      return out;
    }
    out.error = AppError::io_message(std::error_code(err, std::generic_category()));
    ::close(fd);
    // Checked after the attempt, so the first address gets its try even when the deadline has
    // already passed.
    if (SteadyClock::now() >= limits.deadline) break;
  }
  return out;
}

}  // namespace brinvel::sockets
