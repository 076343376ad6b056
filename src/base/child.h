#pragma once
// A long-lived child process with its three standard streams piped to us:
// for programs that speak a line protocol on standard input and output for
// as long as a conversation lasts. The lifetime is bounded by the owner: the
// child (its whole process group) is killed when the handle is dropped.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace brinvel::process {

class PipedChild {
 public:
  // Starts the command (program resolved as `run` does, environment as
  // build_environment gives it) in a process group of its own. A failure's
  // text is the operating system's wording.
  static Result<std::unique_ptr<PipedChild>> spawn(const Command& cmd);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Read ends of the child's standard output and error; the caller reads them
  // until end of file and closes them through take_*.
  int take_stdout();
  int take_stderr();

  // Writes all bytes; the failure text is the system's wording. A closed
  // input fails with Kind::Refused.
  Status<> write_stdin(std::string_view bytes);
  bool stdin_open() const;
  void close_stdin();

  // Waits for the end of the child; safe to call once, from one thread.
  ExitStatus wait();
  // SIGKILL to the child's process group (no effect once it has been reaped).
  void kill();

 private:
  PipedChild() = default;
  pid_t pid_ = -1;
  mutable std::mutex in_mu_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::mutex wait_mu_;
  std::atomic<bool> reaped_{false};
};

}  // namespace brinvel::process
