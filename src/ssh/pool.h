#pragma once
// At most one live SSH connection per saved host, shared by all remote work.
// Each host has one entry: its connection, its connect lock, what a
// reconnect needs, a generation number (the watch of an older connection
// ends when a newer one comes), the probed remote environment, the cancel
// mark of a connect, a refused host key, and the watch of its connection
// (a repeated probe, and a supervisor that reconnects with a back-off).
//
// libssh sessions are not safe to use from two threads at once, so every
// conversation on a connection (channel opening, exec, the liveness probe)
// holds the connection's own lock from opening to closing its channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/supervisor.h"
#include "shell/event.h"
#include "ssh/auth.h"
#include "ssh/probe_output.h"

struct ssh_channel_struct;
struct ssh_session_struct;

namespace brinvel::ssh {

// "SHA256:" and the unpadded base64 of a SHA-256 digest (50 characters).
std::string fingerprint_text(std::string_view sha256_digest);
// Whether a handshake failure means the server dropped the connection (worth a retry).
bool is_connection_lost_error(const std::string& error_text);
// A handshake failure in a sentence of ours where the library's words name a
// kind a person meets (a name that does not resolve, a refused or timed-out
// connection), whatever the locale; none for a text of no kind it knows.
std::optional<FailureText> handshake_failure_words(const std::string& library_text);
// A channel opening the server refused, with the reason code it sent (1
// prohibited, 2 failed to open, 3 unknown type, 4 short of resources; -1 none).
struct ChannelRefusal {
  int reason = -1;
};
// The refusal in the library's failure text, which is the only place libssh
// reports the server's answer; none for any other failure.
std::optional<ChannelRefusal> channel_refusal_of(const std::string& library_text);
// The text of a refused or failed channel opening.
FailureText channel_open_error_text(const FailureText& library_text, const std::optional<ChannelRefusal>& refusal,
                                    bool connection_gone);
FailureText channel_open_error_text(const std::string& library_text, bool connection_gone);
// What a user is told while a host is refused for a changed host key: both
// fingerprints and how to accept the new key once it is known to be right.
std::string host_key_changed_text(const std::string& host_id, const std::string& expected,
                                  const std::string& presented);

struct ConnectOutcome {
  enum class Kind { Matched, FirstSeen, Mismatch };
  Kind kind = Kind::Matched;
  std::string expected;  // Mismatch
  std::string presented; // FirstSeen, Mismatch
};

struct ConnectRequest {
  std::string host_id;
  std::string hostname;
  std::uint16_t port = 22;
  std::string username;
  SshAuth auth;
  std::optional<std::string> expected_fingerprint;
  // The user's local network proxy ("host:port"), offered to the host through
  // a reverse forward on every connection when the host uses it.
  std::optional<std::string> proxy_target;
  // The local end of the host's MCP reverse forward, requested again on
  // every new connection after a reconnect.
  std::optional<std::string> mcp_forward_target;
};

// What one exec conversation gathered.
struct ChannelRun {
  std::string out;  // data, or data and extended data in one buffer when combined
  std::string err;  // peer's words: the remote command's error output
  std::optional<int> status;
};

struct RunOptions {
  // Data sent on standard input, then end-of-file; none leaves it open and empty.
  std::optional<std::string> input;
  // Extended data appended to `out` instead of `err`.
  bool combined = false;
  // Stop at end-of-file without waiting for the exit status.
  bool stop_at_eof = false;
  // Whole conversation, opening excluded.
  std::chrono::seconds limit{600};
  // Output ceiling (both streams together, bytes); 0 leaves it unbounded.
  std::size_t max_output = 0;
  // Each piece of output as it arrives (both streams when combined).
  std::function<void(std::string_view)> on_output;
  // false: standard output goes to on_output only and `out` stays empty (a
  // long output is passed on, never held whole).
  bool keep_out = true;
};

class PooledConnection;
class SshConnectionPool;

// A session channel that stays open after the call that opened it (a remote
// terminal). The connection is shared with every other conversation, so each
// operation takes the connection's lock only for its own short step, and the
// channel keeps its connection alive until it is dropped.
class LiveChannel {
 public:
  LiveChannel(std::weak_ptr<SshConnectionPool> pool, std::string host_id,
              std::shared_ptr<PooledConnection> conn, ssh_channel_struct* channel);
  ~LiveChannel();
  LiveChannel(const LiveChannel&) = delete;
  LiveChannel& operator=(const LiveChannel&) = delete;

  // A pseudo-terminal of type xterm-256color; the library's text on failure.
  Status<> request_pty(std::uint16_t cols, std::uint16_t rows);
  Status<> exec(const std::string& command);

  struct Output {
    std::string data;     // what was waiting on either stream, at most `room` bytes
    bool ended = false;   // end-of-file, close, or the connection is gone
  };
  Output read(std::size_t room);
  // Writes every byte, never more than the server's window at a time; the
  // library's text (or a time-out text) on failure.
  Status<> write(std::string_view data, std::chrono::seconds limit);
  Status<> resize(std::uint16_t cols, std::uint16_t rows);
  // Sends close (a failure is ignored).
  void close();
  // Runs `work` on the session and the channel under the connection's lock,
  // for a caller that speaks a protocol of its own over the channel (SFTP).
  // When `work` hands the channel to something that frees it, it says so
  // through `adopted`, and the channel is then neither closed nor freed here.
  using RawWork = std::function<void(ssh_session_struct* session, ssh_channel_struct* channel, bool& adopted)>;
  void with_raw(const RawWork& work);
  // Until the connection's socket (or `also`, when given) has something or `ms` pass.
  void wait(int ms, int also = -1);

  // For a protocol spoken over the channel through a library that, once it
  // starts on a reply, blocks until the reply is whole (SFTP): waits, without
  // reading, until the channel holds `want` bytes of standard output. The
  // keepalive leaves a connection in use to its user, so when nothing more
  // arrives for the keepalive's interval the server is asked for an answer
  // here. Held: `want` bytes are there (or the channel ended: the library
  // then says so). Answered: the server answers while the bytes held stay
  // fewer (the reply is shorter than expected), so the library may read.
  // Hung: no answer within the reply limit; the connection has left the pool
  // and its reconnects have begun, and nothing more may be asked on it.
  struct Awaited {
    enum class Kind { Held, Answered, Hung } kind = Kind::Held;
    int limit_ms = 0;  // the reply limit the server was given
  };
  Awaited await_output(std::size_t want);

 private:
  bool connection_current() const;
  std::weak_ptr<SshConnectionPool> pool_;
  std::string host_id_;
  std::shared_ptr<PooledConnection> conn_;
  ssh_channel_struct* channel_;
  int fd_ = -1;
  bool closed_ = false;
  bool adopted_ = false;
};

class SshConnectionPool : public std::enable_shared_from_this<SshConnectionPool> {
  // A kept channel declares a hang met in its own conversation, under the
  // pool's timing.
  friend class LiveChannel;

 public:
  using Emitter = std::function<void(const shell::Event<std::string>& event, const std::string& host_id)>;
  // Called when a host enters or leaves `connections` (to publish its shell).
  using Watcher = std::function<void(const std::string& host_id, bool connected)>;

  static std::shared_ptr<SshConnectionPool> create(bool watch = true);
  ~SshConnectionPool();
  SshConnectionPool(const SshConnectionPool&) = delete;
  SshConnectionPool& operator=(const SshConnectionPool&) = delete;

  bool is_connected(const std::string& host_id) const;
  std::optional<RemoteConnectParams> connect_params(const std::string& host_id) const;
  void store_connect_params(const std::string& host_id, RemoteConnectParams params);
  void forget_connect_params(const std::string& host_id);
  std::optional<std::string> fingerprint_of(const std::string& host_id) const;

  Result<ConnectOutcome> connect(const ConnectRequest& request);
  void disconnect(const std::string& host_id);
  void evict(const std::string& host_id);

  void cancel(const std::string& host_id);
  void clear_cancel(const std::string& host_id);
  bool is_cancelled(const std::string& host_id) const;

  // Opens a session channel on the host's connection (15 s limit), runs one
  // command line and closes the channel again.
  Result<ChannelRun> run(const std::string& host_id, const std::string& command, const RunOptions& options);
  // A session channel on the host's connection that the caller keeps (15 s
  // limit to open); the failures are those of `run`.
  Result<std::shared_ptr<LiveChannel>> open_session_channel(const std::string& host_id);
  // Opens a direct-tcpip channel from the host to host:port (15 s limit) and
  // hands it with the local socket `fd` to the connection's pump, which copies
  // both ways and closes both when done, or once the local side has ended
  // (its client went: the far side may hold its end for ever). `on_open`
  // runs once the channel is open and before any byte moves, `on_close`
  // once the pipe has closed. On failure `fd` stays the caller's.
  Status<> carry_direct_tcpip(const std::string& host_id, const std::string& host, std::uint16_t port, int fd,
                              const std::function<void()>& on_open, std::function<void()> on_close = {});
  // Whether `conn` is still the host's connection in the pool.
  bool holds(const std::string& host_id, const PooledConnection* conn) const;

  // The host's reverse forward kept under `label` to `target`
  // ("127.0.0.1:port"): the port on the host's 127.0.0.1, requested once per
  // connection (concurrent first calls make one request) and asked again on
  // every new connection after a reconnect. None when the host is not
  // connected; a refusal answers a port of none.
  struct LabelledForward {
    bool connected = false;
    std::optional<std::uint16_t> port;
  };
  LabelledForward ensure_forward(const std::string& host_id, const std::string& label, const std::string& target);
  // The port of the host's forward under `label` on its current connection.
  std::optional<std::uint16_t> forward_port(const std::string& host_id, const std::string& label) const;
  // The MCP forward (label "MCP") with its texts for a host not connected or refusing.
  Result<std::uint16_t> ensure_mcp_forward(const std::string& host_id, const std::string& target);
  // One more reverse forward on the host's connection; none when refused.
  std::optional<std::uint16_t> request_reverse_forward(const std::string& host_id, const std::string& target,
                                                       const std::string& label);
  // The port on the host where the tunnel to the local network proxy listens.
  std::optional<std::uint16_t> proxy_tunnel_port(const std::string& host_id) const;
  // The connection's forwards (granted remote port -> local target).
  std::map<std::uint32_t, std::string> forwards_of(const std::string& host_id) const;

  void set_emitter(Emitter emitter);
  void set_watcher(Watcher watcher);
  // Ends the watches and drops every connection (program exit).
  void shutdown();

  // Waits between watches and reconnect attempts; shortened by tests.
  struct Timing {
    // How often an idle connection is asked for an answer (the keepalive).
    std::chrono::milliseconds watch_interval{3000};
    std::chrono::milliseconds first_backoff{2000};
    std::chrono::milliseconds max_backoff{30000};
    int attempts = 6;
    // How often the connection's socket is looked at for the server's end
    // of it (a look costs one poll, no traffic).
    std::chrono::milliseconds drop_check_interval{250};
    // How long the server may take to answer a keepalive or a channel
    // opening before the connection is taken for hung.
    std::chrono::milliseconds reply_limit{6000};
  };
  void set_timing(Timing t);
  // Watches not yet ended (one per live connection at most).
  std::size_t watcher_count();

 private:
  explicit SshConnectionPool(bool watch);
  struct Handshake;
  struct Watch;
  struct HostEntry;
  Result<Handshake> handshake(const std::string& host_id, const std::string& hostname, std::uint16_t port,
                              const std::function<bool()>& cancelled);
  std::shared_ptr<PooledConnection> get(const std::string& host_id) const;
  struct Opened;
  Result<Opened> open_on(const std::string& host_id);
  std::shared_ptr<std::mutex> connect_lock(const std::string& host_id);
  bool current(const std::string& host_id, std::uint64_t generation) const;
  // The watch of the host's connection of `generation`: a probe every
  // watch interval and, when it finds the connection dead, the reconnects.
  std::shared_ptr<Watch> make_watch(const std::string& host_id, std::uint64_t generation);
  void arm_probe(const std::shared_ptr<Watch>& w);
  void probe_round(const std::shared_ptr<Watch>& w);
  // Whether the server has ended the connection's socket (looked at without
  // waiting, and not while another caller holds the connection).
  void check_dropped(const std::shared_ptr<Watch>& w);
  // The connection `conn` of the watch is dead: it leaves the pool at once,
  // the interface is told, and the reconnects begin (once per connection).
  // `how` says how the end was seen (logged, so a reader tells the probe's
  // slow finding from the socket's prompt one).
  void connection_lost(const std::shared_ptr<Watch>& w, const PooledConnection* conn, const char* how);
  // A caller found `conn` dead: as connection_lost when the host's watch
  // holds it, else it is only dropped from the pool.
  void dropped_in_use(const std::string& host_id, const PooledConnection* conn);
  // The host's connection, waiting up to the channel limit while a reconnect
  // of the host is under way; none when there is none at the end.
  std::shared_ptr<PooledConnection> current_or_reconnected(const std::string& host_id);
  Supervisor::Start reconnect_once(const std::shared_ptr<Watch>& w, std::uint32_t n);
  void reconnects_given_up(const std::shared_ptr<Watch>& w);
  // Takes the host's watch out of its entry (under hosts_mu_), for the caller to end.
  std::shared_ptr<Watch> take_watch_locked(const std::string& host_id);
  static void end_watch(const std::shared_ptr<Watch>& w);
  // The host was refused for a changed key (the connect and the reconnect
  // say so), or accepted again.
  void note_refused_key(const std::string& host_id, std::optional<ConnectOutcome> refusal);
  void emit(const shell::Event<std::string>& event, const std::string& host_id);
  void notify(const std::string& host_id, bool connected);
  // On a new connection: the forwards the host keeps (the proxy tunnel, and
  // after a reconnect the MCP forward of the host's previous connection).
  void restore_forwards(const std::string& host_id, PooledConnection& conn);

  const bool watch_;
  mutable std::mutex hosts_mu_;
  // Told whenever a host's connection comes or its reconnects end.
  std::condition_variable hosts_changed_;
  std::map<std::string, HostEntry> hosts_;
  std::mutex hooks_mu_;
  Emitter emitter_;
  Watcher watcher_;
  Timing timing_;
  std::atomic<bool> stopping_{false};
};

}  // namespace brinvel::ssh
