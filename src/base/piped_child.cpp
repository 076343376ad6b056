/*
 * Starts a child with its standard streams on pipes and manages it until it has been reaped.
 * spawn_piped hands the parent's pipe ends to a PipedChild, from which callers take them or
 * through which they write. in_mu_ guards the input descriptor; wait_mu_ guards waitpid and the
 * stored status, so an exit is collected once and then remembered. reaped_ repeats that fact as an
 * atomic, because signal() must work while another thread holds wait_mu_ inside wait().
 */
#include "base/piped_child.h"

#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"

namespace brinvel::process {

namespace {
// peer's words: the system's reason for the error number
std::string os_error(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }
// Leaves -1 behind, so a second close of the same variable does nothing; spawn_piped's close_all
// depends on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

PipedChild::~PipedChild() {
  close_stdin();
  close_fd(out_);
  close_fd(err_);
  // SIGKILL cannot be caught or ignored, so the blocking reap does not depend on the child's
  // cooperation.
  if (pid_ > 0 && !reaped_.load()) {
    (void)kill();
    reap_blocking();
  }
}

int PipedChild::take_stdin() {
  std::lock_guard lk(in_mu_);
  return std::exchange(in_, -1);
}
int PipedChild::take_stdout() { return std::exchange(out_, -1); }
int PipedChild::take_stderr() { return std::exchange(err_, -1); }

Status<> PipedChild::write_stdin(std::string_view bytes) {
  // Held for the whole write: two writers' bytes cannot mix, and close_stdin or take_stdin waits
  // until the write is over.
  std::lock_guard lk(in_mu_);
  if (in_ < 0) return AppError(AppError::Kind::Refused, os_error(EPIPE));
  int failure = write_to_child(in_, bytes);
  if (failure) return AppError::io(os_error(failure));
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

ExitStatus PipedChild::reap_blocking() {
  std::lock_guard lk(wait_mu_);
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  // A failed waitpid stores an empty status and still counts as reaped, so later calls return at
  // once and signal() stops using the pid.
  status_ = r < 0 ? ExitStatus{} : ExitStatus::from_wait_status(st);
  reaped_.store(true);
  return *status_;
}

ExitStatus PipedChild::wait() { return reap_blocking(); }

Result<std::optional<ExitStatus>> PipedChild::try_wait() {
  // A thread blocked in wait() holds the lock: the child counts as running
  // until that wait has reaped it.
  std::unique_lock lk(wait_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::optional<ExitStatus>{};
  if (status_) return status_;
  if (pid_ <= 0) return AppError::io("no child");
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return AppError::io(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus::from_wait_status(st);
  reaped_.store(true);
  return status_;
}

Status<> PipedChild::signal(int sig) {
  if (reaped_.load() || pid_ <= 0) return ok_unit();
  // A negative pid addresses the whole group; if that fails, the child alone is tried.
  if (own_group_ && ::kill(-pid_, sig) == 0) return ok_unit();
  if (::kill(pid_, sig) == 0) return ok_unit();
  int e = errno;
  if (e == ESRCH) return ok_unit();
  return AppError::io(os_error(e));
}

Status<> PipedChild::kill() { return signal(SIGKILL); }

Status<> PipedChild::terminate() { return signal(SIGTERM); }

std::optional<ExitStatus> PipedChild::wait_up_to(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The child is asked before the clock, so a limit of zero still picks up a finished one. With
    // 50 ms the polls fall near 0, 20, 40 and 60 ms, and the last one gives up.
    auto st = try_wait();
    // A child that cannot be waited for (already reaped elsewhere) is not waited on again.
    if (!st.ok()) return std::nullopt;
    if (*st) return *st;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<ExitStatus> PipedChild::stop(std::chrono::milliseconds grace, bool terminate_first) {
  if (terminate_first) (void)terminate();
  if (auto st = wait_up_to(grace)) return st;
  (void)kill();
  return wait_up_to(std::chrono::seconds(5));
}

Result<std::unique_ptr<PipedChild>> spawn_piped(const Command& cmd, PipedOptions options) {
  if (auto why = unfit_for_exec(cmd)) return AppError::start_failed(*why);
  auto program = resolve_program(cmd);
  if (!program) return AppError::start_failed(os_error(ENOENT));
  // -1 marks an end not opened yet, so close_all also works when the second or third pipe2 fails.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, er[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, er}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(er, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return AppError::start_failed(os_error(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.null_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The copies dup2 makes lack close-on-exec, so they survive the exec while the original pipe
  // ends close.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, er[1], 2);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  pid_t pid = -1;
  int rc = spawn_command(&pid, *program, cmd, &fa, options.own_process_group);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends: if it kept out[1], a read on out[0] would not reach end of
  // file after the child exits.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(er[1]);
  if (rc != 0) {
    close_all();
    return AppError::start_failed(os_error(rc));
  }
  std::unique_ptr<PipedChild> c(new PipedChild());
  c->pid_ = pid;
  c->own_group_ = options.own_process_group;
  if (options.null_stdin) close_fd(in[1]);
  else c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = er[0];
  return c;
}

}  // namespace brinvel::process
