#pragma once
// Interactive terminals on connected hosts: one session channel with a
// pseudo-terminal each, optionally inside a tmux session of the program's own
// tmux server so that the shell outlives the channel and the connection. One
// thread per terminal moves the bytes both ways; the interface reads a
// terminal in a loop as it reads a local one, and the phone gateway reaches
// the same terminals through get / write_input / remove.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/task_owner.h"
#include "base/result.h"
#include "ssh/pool.h"

namespace brinvel::ssh {

// Remote terminal ids live beside the local ones in the interface, so they
// start far above any local id.
inline constexpr std::uint32_t kFirstRemoteTerminalId = 1000000;
// The program's own tmux server on every host (tmux -L) and the prefix of its session names.
inline constexpr const char* kTmuxSocket = "orvane";
inline constexpr const char* kTmuxPrefix = "orvane-";
// The most a tmux client sends its server as one command: the words after
// tmux's own options, each with its terminating NUL (one message of tmux's,
// 16 KiB less its header and the word count). tmux refuses a longer one with
// "failed to send command" or "command too long" and the terminal ends.
inline constexpr std::size_t kTmuxCommandBytes = 16364;

inline constexpr const char* kUnavailableRemotePty = "Unavailable remote pty id";
inline constexpr const char* kWriteQueueClosed = "PTY 已关闭（write_tx send 失败）";
inline constexpr const char* kResizeQueueClosed = "PTY 已关闭（resize send 失败）";

struct RemoteSpawnRequest {
  std::string host_id;
  std::string command;
  std::optional<std::string> cwd;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> tmux_session;
  std::optional<std::string> session_id;
};

// Whether a login shell is one this program knows how to start interactively.
bool is_known_login_shell(const std::string& login_shell);
// The command line of a terminal: the user's command (or the login shell for
// "@LOGIN_SHELL@") after the host's PATH, the directory and the environment,
// run by the login shell, inside tmux when a session name is given; what the
// host's login shell reads is sh_script_line's (ssh/output_fence.h), so every
// login shell passes the script on unchanged. An environment key that is not
// a shell name is refused, and so is a line longer than sshd or tmux takes.
Result<std::string> remote_terminal_command_line(const std::string& login_shell,
                                                 const std::optional<std::string>& resolved_path,
                                                 const RemoteSpawnRequest& request);

// A program's question for the terminal's secondary device attributes (tmux
// asks at every attach, and waits a few seconds for the answer) is answered
// by the window's emulator only once the page has drawn what came before it;
// on a busy machine that is after tmux stopped waiting, and tmux then hands
// the late answer to the shell as typed text. A host terminal's reader
// answers it at once, in the words of the window's emulator, and takes the
// question out of `chunk`. `carry` holds the start of a question a read cut
// off (it goes before the next chunk). Answers what to write back to the
// program (empty for none).
std::string answer_device_attribute_queries(std::string& chunk, std::string& carry);

// Output items of a terminal: a chunk, or the text that ended it.
struct PtyChunk {
  std::string bytes;
};
struct PtyEnd {
  FailureText text;
};

// Copies of a terminal's output for a streaming client (the gateway): each
// subscriber sees the chunks sent after it subscribed; one that falls more
// than 256 chunks behind loses the oldest and is told how many.
class OutputSubscription {
 public:
  struct Next {
    std::optional<std::string> chunk;  // none on time-out or when the terminal ended
    std::uint64_t skipped = 0;
    bool ended = false;
  };
  Next next(std::chrono::milliseconds wait);

 private:
  friend class RemotePtySession;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::uint64_t skipped_ = 0;
  bool ended_ = false;
};

class RemotePtySession {
 public:
  RemotePtySession(std::string host_id, std::optional<std::string> session_id,
                   std::optional<std::string> tmux_session, std::shared_ptr<LiveChannel> channel);
  ~RemotePtySession();
  RemotePtySession(const RemotePtySession&) = delete;
  RemotePtySession& operator=(const RemotePtySession&) = delete;

  const std::string& host_id() const { return host_id_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& tmux_session() const { return tmux_session_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }

  // Queue input; false when the terminal has ended (or the queue stayed full).
  bool send_data(std::string bytes);
  bool send_resize(std::uint16_t cols, std::uint16_t rows);
  bool send_close();
  // The next output: the bytes waiting (up to a little over 64 KiB), or the
  // failure "read timeout" / "EOF" / the write-failure text.
  Result<std::string> read(std::chrono::milliseconds wait);
  std::shared_ptr<OutputSubscription> subscribe();

 private:
  struct Resize {
    std::uint16_t cols, rows;
  };
  struct Close {};
  using Input = std::variant<std::string, Resize, Close>;
  bool queue_input(Input in);
  void run();
  // Puts an item on the output queue, waiting for room; false when nobody reads any more.
  bool put_output(std::variant<PtyChunk, PtyEnd> item);
  void broadcast(const std::string& chunk);
  void end_subscribers();

  const std::string host_id_;
  const std::optional<std::string> session_id_;
  const std::optional<std::string> tmux_session_;
  // The start of a device-attribute question a read cut off.
  std::string query_carry_;
  const std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<LiveChannel> channel_;

  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<Input> input_;
  bool ended_ = false;  // the reader thread has finished (under in_mu_ and out_mu_)
  int wake_fd_ = -1;

  std::mutex read_mu_;  // one read at a time
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<std::variant<PtyChunk, PtyEnd>> output_;
  bool output_ended_ = false;
  bool stop_ = false;  // the terminal was dropped: the reader ends

  std::mutex subs_mu_;
  std::vector<std::weak_ptr<OutputSubscription>> subs_;

  tasks::Thread thread_;
};

class RemotePtyManager {
 public:
  // Opens the channel, starts the shell and the terminal's thread; the id.
  Result<std::uint32_t> spawn(SshConnectionPool& pool, const RemoteSpawnRequest& request);
  // The gateway's three operations (the interface's write and kill use them too).
  Result<std::shared_ptr<RemotePtySession>> get(std::uint32_t id) const;
  Status<> write_input(std::uint32_t id, std::string bytes);
  void remove(std::uint32_t id);

  Status<> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
  Result<std::string> read(std::uint32_t id, std::chrono::milliseconds wait = std::chrono::seconds(30));
  std::size_t active_count() const;
  // The open terminals, by id (the phone gateway lists them beside the local ones).
  std::vector<std::pair<std::uint32_t, std::shared_ptr<RemotePtySession>>> list() const;
  // Ends every terminal (program exit).
  void shutdown();

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<RemotePtySession>> terminals_;
  std::uint32_t next_id_ = kFirstRemoteTerminalId;
};

}  // namespace brinvel::ssh
