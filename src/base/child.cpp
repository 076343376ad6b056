/*
 * Starts a program with posix_spawn, its standard streams on three pipes, and gives the parent's
 * ends and the process id to a PipedChild. in_mu_ guards the input descriptor and wait_mu_ the
 * reaping; reaped_ tells kill() and the destructor that the id is no longer the child's. A
 * descriptor handed out by take_stdout() or take_stderr() belongs to the caller, while one not
 * taken is closed by the destructor.
 */
#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.h"

namespace brinvel::process {
namespace {

std::string os_error(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

ExitStatus to_exit_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<PipedChild>> PipedChild::spawn(const Command& cmd) {
  auto program = resolve_program(cmd);
  if (!program) return err(AppError::start_failed(os_error(ENOENT)));
  // -1 marks an end that is not open, so close_all also works when only the first or second pipe
  // could be made.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, er[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, er}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps the original pipe ends out of the child; if it held in[1] itself, its
  // input would never reach end of file. The copies dup2 puts on 0 to 2 stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(er, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return err(AppError::start_failed(os_error(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, er[1], 2);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group so that a kill reaches what the child started too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would otherwise pass through exec to the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own id its group id, which is why -pid_ addresses the group later.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envs = build_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return err(AppError::start_failed(os_error(rc)));
  }
  // The parent drops the child's ends: while it held out[1] or er[1], reading the other end would
  // never reach end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(er[1]);
  std::unique_ptr<PipedChild> c(new PipedChild());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = er[0];
  return c;
}

PipedChild::~PipedChild() {
  close_stdin();
  close_fd(out_);
  close_fd(err_);
  std::lock_guard lk(wait_mu_);
  if (!reaped_ && pid_ > 0) {
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

int PipedChild::take_stdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}
int PipedChild::take_stderr() {
  int fd = err_;
  err_ = -1;
  return fd;
}

Status<> PipedChild::write_stdin(std::string_view bytes) {
  std::lock_guard lk(in_mu_);
  if (in_ < 0) return err(AppError(AppError::Kind::Refused, os_error(EPIPE)));
  // A child that closed its input must give us EPIPE, not end this process.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocked for this thread only, as a write to a broken pipe raises SIGPIPE in the thread that
  // wrote.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int failure = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (failure == EPIPE) {
    // The blocked signal is still pending and would strike once the old mask returns; a zero
    // timeout takes it without waiting.
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failure) return err(AppError::io(os_error(failure)));
  return ok_unit();
}

bool PipedChild::stdin_open() const {
  std::lock_guard lk(in_mu_);
  return in_ >= 0;
}

void PipedChild::close_stdin() {
  std::lock_guard lk(in_mu_);
  close_fd(in_);
}

// Holds wait_mu_ while it blocks; kill() takes no lock, so another thread can end the child and
// with it this wait.
ExitStatus PipedChild::wait() {
  std::lock_guard lk(wait_mu_);
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  reaped_.store(true);
  return r < 0 ? ExitStatus{} : to_exit_status(st);
}

void PipedChild::kill() {
  // Never signal after the reap: the id may belong to another process by then.
  if (reaped_.load()) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

}  // namespace brinvel::process
