#pragma once
// The one posix_spawn of a Command, shared by the bounded runner and the
// long-lived piped child: the argument and environment arrays built as every
// child gets them, default signal dispositions and an empty mask whatever this
// process has set, and optionally a process group of the child's own.
#include <spawn.h>
#include <sys/types.h>

#include <signal.h>

#include <filesystem>
#include <string_view>

#include "base/process.h"

namespace brinvel::process {

// 0 or the error number of posix_spawn; the file actions stay the caller's.
int spawn_command(pid_t* pid, const std::filesystem::path& program, const Command& cmd,
                  const posix_spawn_file_actions_t* actions, bool own_process_group);

// Writing into the input of a child that has closed it raises SIGPIPE, whose
// default action would end this whole process. For one scope the signal is
// held back on the writing thread and a pending one it raised dropped, so the
// write fails with EPIPE instead.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pending_before_ = false;
};

// Writes every byte to `fd` (a blocking pipe into a child), again after EINTR,
// with SIGPIPE held: 0, or the error number of the write that failed.
int write_to_child(int fd, std::string_view bytes);

}  // namespace brinvel::process
