#include "window/reply_streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/uuid.h"

namespace brinvel::gtk {

namespace {

// How long a write waits for the page to take bytes before the page counts
// as gone (it never fetched the stream, or stopped reading).
constexpr int kWaitMs = 30000;

struct Waiting {
  std::mutex mu;
  std::map<std::string, int, std::less<>> read_ends;
};

Waiting& waiting() {
  static Waiting* w = new Waiting;
  return *w;
}

// Closes the read end of a stream the page did not take.
void drop(const std::string& id) {
  auto& w = waiting();
  std::lock_guard lk(w.mu);
  auto it = w.read_ends.find(id);
  if (it == w.read_ends.end()) return;
  ::close(it->second);
  w.read_ends.erase(it);
}

}  // namespace

std::optional<ReplyStream> ReplyStream::open() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  // Only this side writes, only WebKit reads.
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  std::string id = uuid::new_v4();
  {
    auto& w = waiting();
    std::lock_guard lk(w.mu);
    w.read_ends.emplace(id, fds[0]);
  }
  return ReplyStream(std::move(id), fds[1]);
}

ReplyStream::~ReplyStream() {
  // The read end stays until the page takes it: what was written waits in
  // the socket for it.
  if (fd_ >= 0) ::close(fd_);
}

bool ReplyStream::write(std::string_view piece) {
  if (fd_ < 0) return false;
  while (!piece.empty()) {
    ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      piece.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, kWaitMs);
      if (r > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
      if (r < 0 && errno == EINTR) continue;
    }
    ::close(fd_);
    fd_ = -1;
    drop(id_);
    return false;
  }
  return true;
}

void ReplyStream::finish(const std::optional<std::string>& error) {
  std::string end(1, '\0');
  if (error) end += "e" + *error;
  else end += "j";
  if (!write(end)) return;
  ::close(fd_);
  fd_ = -1;
}

int take_reply_stream(std::string_view id) {
  auto& w = waiting();
  std::lock_guard lk(w.mu);
  auto it = w.read_ends.find(id);
  if (it == w.read_ends.end()) return -1;
  int fd = it->second;
  w.read_ends.erase(it);
  return fd;
}

}  // namespace brinvel::gtk
