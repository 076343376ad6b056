#pragma once
// Processes the tests make to stand for a writer that is gone.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brinvel {

// A pid that belonged to a process which has ended and was reaped.
inline pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace brinvel
