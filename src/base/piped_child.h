#pragma once
// A long-lived child process that speaks over its standard streams (a local
// protocol server, an agent in a line-protocol conversation). Started from an
// argument vector with the same environment rules as every other child; its
// time limits are the caller's: each exchange over the pipes is bounded by
// whoever waits on it, and the child is killed when its owner lets it go.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace brinvel::process {

struct PipedOptions {
  // A process group of its own, so that a kill also reaches what the child
  // started (an agent's own tool processes).
  bool own_process_group = false;
  // Standard input is the null device instead of a pipe (an agent run
  // headless that must never wait for, or read, anything typed).
  bool null_stdin = false;
};

class PipedChild {
 public:
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // Closes the pipes, kills a child still running and reaps it.
  ~PipedChild();

  pid_t pid() const { return pid_; }
  // The pipe ends move to their readers and writer; -1 once taken.
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // Writes all bytes to the child's input (when it was not taken); the failure
  // text is the system's wording, and a closed input fails with Kind::Refused.
  Status<> write_stdin(std::string_view bytes);
  bool stdin_open() const;
  void close_stdin();

  // nullopt while it runs (or while another thread is in wait()); the status
  // once it has ended (also on later calls).
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // SIGKILL (to the group when it has one); never signals after the reap, when
  // the id may belong to another process.
  Status<> kill();
  // SIGTERM, by the same rules as kill().
  Status<> terminate();
  // Ends the child gracefully: SIGTERM (when `terminate_first`; otherwise the
  // caller's closed input is the request to end), up to `grace` for it to end,
  // then SIGKILL and up to five seconds more. The status once it has ended;
  // none when it outlived even that.
  std::optional<ExitStatus> stop(std::chrono::milliseconds grace, bool terminate_first);

 private:
  friend Result<std::unique_ptr<PipedChild>> spawn_piped(const Command& cmd, PipedOptions options);
  PipedChild() = default;
  ExitStatus reap_blocking();
  Status<> signal(int sig);
  // Polls until the child has ended or `limit` has passed.
  std::optional<ExitStatus> wait_up_to(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  bool own_group_ = false;
  mutable std::mutex in_mu_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::mutex wait_mu_;
  std::optional<ExitStatus> status_;
  std::atomic<bool> reaped_{false};
};

// Starts the program with three pipes. The failure's message is the system's
// wording ("No such file or directory ...").
Result<std::unique_ptr<PipedChild>> spawn_piped(const Command& cmd, PipedOptions options = {});

}  // namespace brinvel::process
