#pragma once
// Reverse tunnels of one SSH connection: ports the server listens on at the
// remote host's loopback address, each joined to a local target
// ("127.0.0.1:port"), and the pump that serves the channels the server opens
// for them.
//
// The libssh session is single-threaded, so everything here that touches it
// runs under the connection's own lock: the forward request (by the caller),
// and each round of the pump thread (accepting new channels and moving the
// bytes of every open one). Buffers are bounded per direction, so a slow
// reader on either side slows its writer instead of filling memory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "base/error.h"
#include "base/task_owner.h"

namespace brinvel::ssh {

// Where a forwarded channel for `port` goes: the entry of that port; else the
// one entry when the table holds exactly one; else none (the channel is dropped).
std::optional<std::string> route_forwarded_port(const std::map<std::uint32_t, std::string>& forwards,
                                                std::uint32_t port);

// "host:port" to a connected TCP socket (blocking connect with a time limit),
// or the failure's text. Names are resolved and each address is tried.
struct ConnectedSocket {
  int fd = -1;
  FailureText error = "";
};
ConnectedSocket connect_tcp_target(const std::string& target, int limit_ms);

class ReverseTunnels {
 public:
  ReverseTunnels(ssh_session session, std::mutex& connection_lock, std::string host_id);
  ~ReverseTunnels();
  ReverseTunnels(const ReverseTunnels&) = delete;
  ReverseTunnels& operator=(const ReverseTunnels&) = delete;

  // Asks the server to listen on 127.0.0.1, a port of its choosing, and joins
  // that port to `target`. The caller holds the connection lock; the wait for
  // the reply has no limit of its own (the session's timeout applies). None
  // when the server refuses or the session is gone; the table is then unchanged.
  std::optional<std::uint16_t> request(const std::string& target, const std::string& label);

  // Pumps an already open channel (a forward the client opened) against the
  // local socket `fd` like the forwarded ones; both are closed when it ends,
  // and also once `fd`'s side has ended and its bytes are passed on (the
  // client went; the far side may hold its end for ever). `on_close` runs
  // when the pipe has closed. The caller holds the connection lock.
  void carry(ssh_channel channel, int fd, std::function<void()> on_close = {});

  // One round of work: accepts the channels the server opened and moves the
  // bytes of every open pipe. The caller holds the connection lock (any holder
  // may call it, so the tunnels keep flowing while a long exec holds the lock).
  void service();

  std::map<std::uint32_t, std::string> forwards() const;

  // Ends the pump thread and closes every pipe (before the session is freed).
  void stop();

 private:
  struct Pipe;
  void pump();
  void accept_new();
  // False when the pipe has ended and was closed.
  bool move_bytes(Pipe& p);
  void close_pipe(Pipe& p);

  ssh_session session_;
  std::mutex& connection_lock_;
  const std::string host_id_;
  mutable std::mutex forwards_mu_;
  std::map<std::uint32_t, std::string> forwards_;
  // Touched only under the connection lock.
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::atomic<bool> stopping_{false};
  std::mutex thread_mu_;
  tasks::Thread thread_;
};

}  // namespace brinvel::ssh
