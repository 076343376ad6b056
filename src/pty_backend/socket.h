#pragma once
// Unix-domain sockets of the pty host: the per-user directory they live in
// (created 0700, owner and no-symlink checked), connecting and listening, and
// the check that the peer runs as the same user.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pty_backend/pty_process.h"

namespace brinvel::pty_backend {

// $XDG_RUNTIME_DIR/brinvel when XDG_RUNTIME_DIR is set, else /tmp/brinvel-<uid>.
std::string private_socket_dir();
// Creates the directory 0700 when missing; fails when it is a symbolic link,
// not a directory, or owned by another user. Group and other bits are removed.
Status<> ensure_private_dir(const std::string& dir);

// The socket of the pty host named by `id`: "brinvel-pty-host-{id}.sock" in
// the private directory; under /tmp/brinvel-<uid> when that path would reach
// 101 bytes (socket paths are short).
std::string pty_host_socket_path(std::string_view id);

// Connects, with `limit` on a host whose queue is full. Errors:
// "endpoint name: {}", "connect to pty-host: {}".
Result<UniqueFd> connect_unix(const std::string& path, std::chrono::milliseconds limit);
// Binds and listens (socket file 0600). A live socket at the path is an error;
// a stale one is replaced.
Result<UniqueFd> listen_unix(const std::string& path);
// The peer must run under our own user id.
Status<> check_peer_uid(int fd);
// Receive and send time limits (0: none).
void set_io_timeouts(int fd, std::chrono::milliseconds limit);

}  // namespace brinvel::pty_backend
