#include "base/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace brinvel::process {

namespace {
std::string os_error(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
ExitStatus to_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}
}  // namespace

PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::move(o.status_)) {}

PipedChild& PipedChild::operator=(PipedChild&& o) noexcept {
  if (this != &o) {
    this->~PipedChild();
    new (this) PipedChild(std::move(o));
  }
  return *this;
}

PipedChild::~PipedChild() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

int PipedChild::take_stdin() { return std::exchange(in_, -1); }
int PipedChild::take_stdout() { return std::exchange(out_, -1); }
int PipedChild::take_stderr() { return std::exchange(err_, -1); }

Result<std::optional<ExitStatus>> PipedChild::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return AppError::io("no child");
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return AppError::io(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = to_status(st);
  return status_;
}

Status<> PipedChild::kill() {
  if (status_ || pid_ <= 0) return ok_unit();
  if (::kill(pid_, SIGKILL) == 0) return ok_unit();
  int e = errno;
  if (e == ESRCH) return ok_unit();
  return AppError::io(os_error(e));
}

Result<PipedChild> spawn_piped(const Command& cmd) {
  auto program = resolve_program(cmd);
  if (!program) return AppError::start_failed(os_error(ENOENT));
  int p_in[2], p_out[2], p_err[2];
  if (::pipe2(p_in, O_CLOEXEC) != 0) return AppError::start_failed(os_error(errno));
  if (::pipe2(p_out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(p_in[0]);
    ::close(p_in[1]);
    return AppError::start_failed(os_error(e));
  }
  if (::pipe2(p_err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {p_in[0], p_in[1], p_out[0], p_out[1]}) ::close(fd);
    return AppError::start_failed(os_error(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p_in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p_out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p_err[1], 2);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default dispositions and an empty mask, whatever this process has set
  // (a server child that inherits an ignored SIGPIPE behaves differently).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args;
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envs = build_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p_in[0]);
  ::close(p_out[1]);
  ::close(p_err[1]);
  if (rc != 0) {
    ::close(p_in[1]);
    ::close(p_out[0]);
    ::close(p_err[0]);
    return AppError::start_failed(os_error(rc));
  }
  PipedChild c;
  c.pid_ = pid;
  c.in_ = p_in[1];
  c.out_ = p_out[0];
  c.err_ = p_err[0];
  return c;
}

}  // namespace brinvel::process
