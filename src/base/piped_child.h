#pragma once
// A long-lived child process that speaks over its standard streams (a local
// protocol server). Started from an argument vector with the same environment
// rules as every other child; its time limits are the caller's: each exchange
// over the pipes is bounded by whoever waits on it, and the child is killed
// when its owner lets it go.
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace brinvel::process {

class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&& o) noexcept;
  // Kills a child still running and reaps it.
  ~PipedChild();

  // The three pipe ends move to their readers and writer; -1 once taken.
  int take_stdin();
  int take_stdout();
  int take_stderr();
  int pid() const { return pid_; }

  // nullopt while it runs; the status once it has ended (also on later calls).
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL; a child already reaped counts as killed.
  Status<> kill();

 private:
  friend Result<PipedChild> spawn_piped(const Command& cmd);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the program with three pipes. The failure's message is the system's
// wording ("No such file or directory ...").
Result<PipedChild> spawn_piped(const Command& cmd);

}  // namespace brinvel::process
