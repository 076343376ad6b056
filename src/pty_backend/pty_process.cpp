/*
 * Opens a pseudo-terminal pair, starts a program on its slave side and follows that program to its
 * end. In start() the forked child reports a failure before exec through a close-on-exec pipe, so
 * the parent learns at once whether the program runs. After that, wait() collects the exit code,
 * has_exited() peeks without collecting it, and kill() signals only while the child is unreaped,
 * because a reaped pid may belong to another process. mu_ keeps reaping and signalling apart.
 */
#include "pty_backend/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/process.h"
#include "base/task_owner.h"

namespace brinvel::pty_backend {

std::string os_error_text(int errnum) {
  return AppError::io_message(std::error_code(errnum, std::generic_category()));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  PtyPair pair;
  // O_NOCTTY keeps this process from gaining the terminal as its controlling one; the child claims
  // it later with TIOCSCTTY.
  pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return err(os_error_text(errno));
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) return err(os_error_text(errno));
  char name[128];
  if (int rc = ::ptsname_r(pair.master.get(), name, sizeof name); rc != 0) return err(os_error_text(rc));
  pair.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) return err(os_error_text(errno));
  TRY(set_window_size(pair.master.get(), rows, cols));
  return pair;
}

Status<> set_window_size(int master_fd, std::uint16_t rows, std::uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return err(os_error_text(errno));
  return ok_unit();
}

Status<> write_all(int fd, std::string_view data, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait_ms = -1;
      if (limit) {
        // The remainder is cut to whole milliseconds, so 0.4 ms left counts as 0 and fails here.
        // Part of the data may have been written by then.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return err("write timed out: the terminal does not take its input");
        wait_ms = static_cast<int>(left);
      }
      struct pollfd p {fd, POLLOUT, 0};
      ::poll(&p, 1, wait_ms);
      continue;
    }
    return err(os_error_text(n < 0 ? errno : EIO));
  }
  return ok_unit();
}

namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;

// A normal exit gives its own status; a signal gives 128 plus its number, so SIGKILL, 9, gives
// 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Reports a failure of the child before exec through the pipe, then ends it.
[[noreturn]] void child_fail(int fd, int errnum) {
  ssize_t ignored = ::write(fd, &errnum, sizeof errnum);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const CommandLine& cmd, int slave_fd) {
  // Everything the child needs is prepared before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  process::Command pc(cmd.file, cmd.args);
  for (const auto& [k, v] : cmd.env) pc.env[k] = v;
  if (auto why = process::unfit_for_exec(pc)) return AppError::start_failed(*why);
  auto program = process::resolve_program(pc);
  if (!program) return err("Unable to spawn " + cmd.file + ": " + os_error_text(ENOENT));
  std::vector<std::string> env_strings;
  for (auto& kv : process::build_environment(pc)) {
    if (kv.empty() || kv[0] == '=') continue;  // a variable without a name
    env_strings.push_back(std::move(kv));
  }
  // The pointers are taken only once env_strings is complete, because growing the vector could
  // move the strings and leave earlier pointers dangling. argv below keeps the same order.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string file = cmd.file;
  std::vector<std::string> argv_strings;
  argv_strings.push_back(file);
  for (const auto& a : cmd.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = program->string();
  std::optional<std::string> cwd = cmd.cwd;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return err(os_error_text(errno));
  UniqueFd err_read(pipefd[0]), err_write(pipefd[1]);

  pid_t pid = ::fork();
  if (pid < 0) return err(os_error_text(errno));
  if (pid == 0) {
    int efd = err_write.get();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec keeps ignored signals ignored and keeps the blocked mask, so both are reset; otherwise
    // the program could start deaf to SIGHUP. The calls for SIGKILL and SIGSTOP fail, and that is
    // ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    // TIOCSCTTY needs a session leader without a controlling terminal, which setsid makes of the
    // child. It also makes the child's pid the group id that signal_group() uses.
    if (::setsid() < 0) child_fail(efd, errno);
    if (::ioctl(slave_fd, TIOCSCTTY, 0) < 0) child_fail(efd, errno);
    for (int target = 0; target <= 2; ++target)
      if (::dup2(slave_fd, target) < 0) child_fail(efd, errno);
    // Nothing of this process leaks into the terminal's program.
    ::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
    if (cwd && ::chdir(cwd->c_str()) != 0) child_fail(efd, errno);
    ::execve(path.c_str(), argv.data(), envp.data());
    child_fail(efd, errno);
  }
  // The parent's write end must go first, or the read would not see end of file. A successful exec
  // closes the child's copy and the read gives 0; a failure delivers the child's errno.
  err_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // chdir and execve report through the same pipe, so for ENOENT the folder is named as well.
    std::string what = cwd && child_errno == ENOENT ? "Unable to spawn " + file + " in " + *cwd : "Unable to spawn " + file;
    return err(what + ": " + os_error_text(child_errno));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // Nobody asked for the exit code: reap it in the background so that no
  // zombie is left behind.
  pid_t pid = pid_;
  tasks::spawn("terminal child reaper", tasks::kNoWait, [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

Result<int> ChildProcess::wait() {
  // One caller waits in the kernel while the others sleep on cv_. If its waitid fails, reaped_
  // stays false and a woken caller tries in turn.
  std::unique_lock lk(mu_);
  while (!reaped_ && waiting_) cv_.wait(lk);
  if (reaped_) return code_;
  waiting_ = true;
  lk.unlock();
  // Wait without reaping, so that a concurrent kill never signals a process
  // id that has been handed to someone else.
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int wait_errno = errno;
  lk.lock();
  waiting_ = false;
  if (rc < 0) {
    cv_.notify_all();
    return err(os_error_text(wait_errno));
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  code_ = decode_status(status);
  cv_.notify_all();
  return code_;
}

bool ChildProcess::has_exited() {
  std::lock_guard lk(mu_);
  if (reaped_) return true;
  siginfo_t si{};
  si.si_pid = 0;
  // While the child runs, waitid succeeds and leaves si_pid at 0. A failing call, such as for a
  // child that no longer exists, counts as ended.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return si.si_pid != 0;
}

void ChildProcess::signal_group(int sig) {
  // Called with mu_ held and the child not reaped: its pid and group are still ours.
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

Status<> ChildProcess::kill(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    if (reaped_) return ok_unit();
    // SIGCONT follows so that a stopped job wakes up and receives the hang-up.
    signal_group(SIGHUP);
    signal_group(SIGCONT);
  }
  // The task holds a reference, so the object outlives the grace period. It checks reaped_ again
  // under the lock before SIGKILL, because wait() may have reaped the child since the last poll.
  auto self = shared_from_this();
  tasks::spawn("terminal group kill", tasks::kNoWait, [self, grace] {
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (self->has_exited()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lk(self->mu_);
    if (!self->reaped_) self->signal_group(SIGKILL);
  });
  return ok_unit();
}

}  // namespace brinvel::pty_backend
