/*
 * Host and client derive the same socket path from an id, then one side calls listen_unix() and
 * the other connect_unix(). Access rests on three layers: a directory only the owner can enter, a
 * socket file with mode 0600, and the uid check on a connected peer. Computing a path does not
 * create its directory; ensure_private_dir() has to run before a bind there.
 */
#include "pty_backend/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/text.h"

namespace brinvel::pty_backend {

namespace {

std::string tmp_private_dir() { return "/tmp/brinvel-" + std::to_string(::geteuid()); }

// A NUL inside the path would cut it short in sun_path, so it is refused. The >= leaves room for
// the terminating zero that addr{} supplies.
Result<sockaddr_un> address_of(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err(std::string("endpoint name: path contains a NUL byte"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return err("endpoint name: path too long (" + std::to_string(path.size()) + " bytes)");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::string private_socket_dir() {
  auto runtime = env::get_nonblank("XDG_RUNTIME_DIR");
  // A relative value is ignored, as it would depend on the working directory.
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') {
    std::string dir = *runtime;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/brinvel";
  }
  return tmp_private_dir();
}

Status<> ensure_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err("create " + dir + ": " + os_error_text(errno));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report its target.
  if (::lstat(dir.c_str(), &st) != 0) return err("inspect " + dir + ": " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return err(dir + " is a symbolic link; refusing to use it for the pty-host socket");
  if (!S_ISDIR(st.st_mode)) return err(dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return err(dir + " belongs to another user; refusing to use it for the pty-host socket");
  // Mode 0755 leaves 055 under the mask and is tightened to 0700; an existing 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return err("chmod " + dir + ": " + os_error_text(errno));
  return ok_unit();
}

std::string pty_host_socket_path(std::string_view id) {
  std::string name = "/brinvel-pty-host-" + std::string(id) + ".sock";
  std::string path = private_socket_dir() + name;
  // With /run/user/1000 the fixed parts take 45 bytes, so an id of 55 bytes still fits and one of
  // 56 switches to /tmp.
  if (path.size() >= 101) path = tmp_private_dir() + name;
  return path;
}

Result<UniqueFd> connect_unix(const std::string& path, std::chrono::milliseconds limit) {
  TRY_ASSIGN(auto addr, address_of(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err("connect to pty-host: " + os_error_text(errno));
  // Set before connect because the send limit also bounds the wait there. The limits stay on the
  // returned socket until set_io_timeouts() replaces them.
  set_io_timeouts(fd.get(), limit);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since building the message may change errno.
    const int e = errno;
    // A full backlog past the send time limit: the host did not take us in time.
    if (e == EAGAIN || e == ETIMEDOUT) return AppError::timed_out("connect to pty-host: " + os_error_text(e));
    return err("connect to pty-host: " + os_error_text(e));
  }
  return fd;
}

Result<UniqueFd> listen_unix(const std::string& path) {
  TRY_ASSIGN(auto addr, address_of(path));
  // This probe tells a live host from a leftover file, which must be unlinked because bind fails
  // on an existing path.
  if (auto live = connect_unix(path, std::chrono::milliseconds(1000)); live.ok())
    return err("a pty host already listens on " + path);
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err(os_error_text(errno));
  // The file is thus never open to others, even between bind and chmod. The umask belongs to the
  // whole process, so it is restored right after bind.
  mode_t old = ::umask(077);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) return err("bind " + path + ": " + os_error_text(bind_errno));
  if (::chmod(path.c_str(), 0600) != 0) return err("chmod " + path + ": " + os_error_text(errno));
  if (::listen(fd.get(), 8) != 0) return err("listen " + path + ": " + os_error_text(errno));
  return fd;
}

Status<> check_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the peer cannot simply claim a uid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return err("peer credentials: " + os_error_text(errno));
  if (cred.uid != ::geteuid())
    return err("peer runs as uid " + std::to_string(cred.uid) + ", not " + std::to_string(::geteuid()));
  return ok_unit();
}

void set_io_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv = to_timeval(limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace brinvel::pty_backend
