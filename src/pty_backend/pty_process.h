#pragma once
// The pseudo-terminal facility: open a pair with a window size, start a
// command on its slave side as the leader of a new session, resize, and wait
// for or end the child. Error texts are the system's wording with its code.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel::pty_backend {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// Both sides are close-on-exec; the master is blocking.
Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);
Status<> set_window_size(int master_fd, std::uint16_t rows, std::uint16_t cols);

// Writes every byte. With a limit, a terminal whose input stays full for that
// long fails the write instead of holding the caller.
Status<> write_all(int fd, std::string_view data,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

struct CommandLine {
  std::string file;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Set on top of this process's environment (a name given twice: the later wins).
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  // Starts the command on the slave side of a pair. The program is looked up
  // on the PATH of the child's environment; a program that cannot be started
  // (missing, not executable, bad working directory) fails here.
  static Result<std::shared_ptr<ChildProcess>> start(const CommandLine& cmd, int slave_fd);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has ended and gives its exit code (128 + signal
  // number when a signal ended it). The child is reaped once; every caller
  // gets the same code.
  Result<int> wait();
  // True once the child has ended (reaped or not).
  bool has_exited();
  // A hang-up to the child's process group, then SIGKILL to the group when it
  // still runs after the grace period.
  Status<> kill(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void signal_group(int sig);

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool waiting_ = false;
  int code_ = 0;
};

}  // namespace brinvel::pty_backend
