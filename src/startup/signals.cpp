/*
 * Turns the first SIGTERM or SIGINT into an ordinary call on an ordinary thread. The handler
 * writes the signal's number as one byte into a pipe; a task blocked on the read end wakes up and
 * runs the callback. Pipe and task are set up before the handlers, so a signal finds a valid
 * descriptor.
 */
#include "startup/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/log.h"
#include "base/task_owner.h"

namespace brinvel::startup {

namespace {

// The handler may only do what is safe inside a signal handler: it hands the
// number to the waiting thread through a pipe.
int g_pipe_write = -1;
std::atomic<int> g_received{0};

void on_quit_signal(int sig) {
  // fetch_add returns the count before this signal: 0 lets the first one through, while a
  // following SIGINT (2) ends the process with 130.
  if (g_received.fetch_add(1) > 0) ::_exit(128 + sig);
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_pipe_write, &byte, 1);
  (void)n;
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

}  // namespace

void quit_on_signals(std::function<void(int signal)> quit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn("brinvel_lib", "[shutdown] 无法监听 SIGTERM/SIGINT（pipe 失败），收到时将直接结束");
    return;
  }
  g_pipe_write = fds[1];
  tasks::spawn("quit on signals", tasks::kNoWait, [read_end = fds[0], quit = std::move(quit)] {
    unsigned char byte = 0;
    ssize_t n;
    do n = ::read(read_end, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return;
    const int sig = byte;
    log::info("brinvel_lib", std::string("[shutdown] 收到 ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                 "，按正常退出流程结束");
    quit(sig);
  });
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace brinvel::startup
