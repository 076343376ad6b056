/*
 * Lets a new start of the program ask the running one, over a Unix socket, to show its window. The
 * asker connects, checks the peer's user, sends "show" and a newline, and expects "shown" and a
 * newline back. The listener runs serve() on its own thread, which waits in poll on the socket and
 * on an eventfd and handles one peer at a time. stop() writes to the eventfd to end that loop,
 * then joins the thread and closes both descriptors.
 */
#include "desktop/activation.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/log.h"
#include "pty_backend/socket.h"

namespace brinvel::desktop {

namespace {
constexpr const char* kTarget = "brinvel_lib::activation";
constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "shown\n";
// Socket paths are short (108 bytes with the terminating zero).
constexpr std::size_t kMaxSocketPath = 100;

// Reads until a newline, the end, `limit` bytes or the time limit.
std::string read_line(int fd, std::size_t limit) {
  std::string got;
  char buf[64];
  // `limit` ends the loop but does not cut the text: one read may bring up to 64 bytes, so the
  // callers' exact comparison also rejects a message with anything after the newline.
  while (got.size() < limit && got.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

std::string activation_socket_path(const std::filesystem::path& data_dir) {
  // Sixteen hex digits keep the name short: with the fixed parts it adds 37 bytes to the
  // directory, so a directory of up to 63 bytes stays within kMaxSocketPath. The path is hashed as
  // spelled, so "/a" and "/a/" give different sockets.
  std::string id = hash::sha256_hex(data_dir.string()).substr(0, 16);
  return pty_backend::private_socket_dir() + "/brinvel-window-" + id + ".sock";
}

bool ask_running_instance_to_show(const std::string& socket_path, std::chrono::milliseconds limit) {
  if (socket_path.size() > kMaxSocketPath) return false;
  auto fd = pty_backend::connect_unix(socket_path, limit);
  if (!fd.ok()) return false;
  // The one answering must be this user's own program.
  if (!pty_backend::check_peer_uid(fd.value().get()).ok()) return false;
  if (!write_all(fd.value().get(), kShow)) return false;
  return read_line(fd.value().get(), kShown.size()) == kShown;
}

Result<std::unique_ptr<ActivationListener>> ActivationListener::start(const std::string& socket_path,
                                                                     std::function<void()> show) {
  if (socket_path.size() > kMaxSocketPath) return AppError::invalid_input("socket path too long: " + socket_path);
  auto dir = std::filesystem::path(socket_path).parent_path().string();
  TRY(pty_backend::ensure_private_dir(dir));
  TRY_ASSIGN(auto fd, pty_backend::listen_unix(socket_path));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return AppError::io("eventfd: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  return std::unique_ptr<ActivationListener>(
      new ActivationListener(socket_path, fd.release(), wake, std::move(show)));
}

ActivationListener::ActivationListener(std::string path, int listen_fd, int wake_fd, std::function<void()> show)
    : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd), show_(std::move(show)) {
  thread_ = tasks::Thread("activation listener", [this] { serve(); });
}

ActivationListener::~ActivationListener() { stop(); }

void ActivationListener::stop() {
  // After a first stop the thread is no longer joinable, so a second call, such as the
  // destructor's, does not close the descriptors again.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // serve() may use both descriptors until it returns, so they are closed only after this.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  // Only our own socket goes: a successor may already listen at the path.
  ::unlink(path_.c_str());
}

void ActivationListener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    pty_backend::UniqueFd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    if (auto same = pty_backend::check_peer_uid(peer.get()); !same.ok()) {
      log::warn(kTarget, "[activation] refused a request: " + same.error().text());
      continue;
    }
    // A peer that connects and says nothing must not hold the next one up.
    pty_backend::set_io_timeouts(peer.get(), std::chrono::milliseconds(1000));
    if (read_line(peer.get(), kShow.size()) != kShow) continue;
    log::info(kTarget, "[activation] a new start asked for the window");
    // The answer follows only after the callback returns, so "shown" tells the asker that it has
    // run, not merely that the request arrived.
    if (show_) show_();
    (void)write_all(peer.get(), kShown);
  }
}

}  // namespace brinvel::desktop
