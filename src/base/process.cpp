/*
 * Runs programs to completion under a time limit, or starts them detached, and decides which
 * executable and environment they get. A command is first checked for text that exec cannot carry,
 * then its program is resolved and its environment built from the process's own variables, a
 * shared overlay and the command's entries. run() then drives the pipes, the child's exit and the
 * deadline from a single poll loop. The overlay and the PATH for children are process-wide state
 * behind their own mutexes; the PATH may be published late, and lookups wait for it up to a
 * deadline.
 */
#include "base/process.h"
#include "base/children_path.h"

#include "base/env.h"
#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "base/task_owner.h"

extern char** environ;

namespace brinvel::process {
namespace {

using Clock = std::chrono::steady_clock;

// peer's words: the system's reason for the error number
std::string process_os_error(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// Sole owner of a descriptor: moving empties the source, so one close happens per descriptor and
// run() can return early without cleanup code.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; an
  // inherited write end would hold back end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

void reap_later(pid_t pid) {
  // Waits on a background task, so the caller returns at once and the ended child does not stay a
  // zombie.
  tasks::spawn("child reaper", tasks::kNoWait, [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int st) {
  ExitStatus s;
  // A child that calls exit(3) gives exited with code 3; one killed by SIGKILL leaves exited unset
  // and gives signal 9.
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  // The abbreviation comes without its prefix and is null for an unknown number: 9 reads "signal:
  // 9 (SIGKILL)".
  const char* name = sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
}

std::optional<std::filesystem::path> find_in_path(const std::string& program, const std::string& path_var) {
  for (auto dir : text::split(path_var, ':')) {
    // A shell takes an empty entry as the current folder; here it is skipped, so ":/usr/bin"
    // searches /usr/bin alone.
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(std::string(dir)) / program;
    struct stat st {};
    // The regular-file test matters because a folder can pass X_OK too.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

namespace {
std::mutex overlay_mu;
std::shared_ptr<const EnvOverlay>& overlay_slot() {
  static std::shared_ptr<const EnvOverlay> slot = std::make_shared<const EnvOverlay>();
  return slot;
}
}  // namespace

void set_inherited_overlay(EnvOverlay overlay) {
  // Built before the lock is taken, so readers are held up just for the pointer swap.
  auto next = std::make_shared<const EnvOverlay>(std::move(overlay));
  std::lock_guard lk(overlay_mu);
  overlay_slot() = std::move(next);
}

namespace {
// Written once before any other thread starts, read only afterwards.
std::vector<std::string>& own_only_variables() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void keep_from_children(std::vector<std::string> names) { own_only_variables() = std::move(names); }

EnvOverlay inherited_overlay() {
  std::lock_guard lk(overlay_mu);
  // Hands out a copy, so a caller can walk it without the lock while another thread sets a new
  // overlay.
  return *overlay_slot();
}

namespace {
// The PATH meant for children, possibly still being looked for. While pending is set, readers wait
// on published until deadline; an empty value after publication means there is none to use.
struct ChildrenPath {
  std::mutex mu;
  std::condition_variable published;
  bool pending = false;
  Clock::time_point deadline;
  std::optional<std::string> value;
};
ChildrenPath& children_path_slot() {
  static ChildrenPath slot;
  return slot;
}
}  // namespace

void defer_children_path(Clock::time_point deadline) {
  auto& s = children_path_slot();
  std::lock_guard lk(s.mu);
  s.pending = true;
  s.deadline = deadline;
}

void publish_children_path(std::optional<std::string> path) {
  auto& s = children_path_slot();
  {
    std::lock_guard lk(s.mu);
    s.value = std::move(path);
    s.pending = false;
  }
  // Notified after the lock is released, so a woken reader does not run straight into it.
  s.published.notify_all();
}

std::optional<std::string> children_path() {
  auto& s = children_path_slot();
  std::unique_lock lk(s.mu);
  // Past the deadline the finder has given up (or is about to): children
  // then start with the inherited PATH rather than wait any longer.
  if (s.pending) s.published.wait_until(lk, s.deadline, [&] { return !s.pending; });
  // Still pending means the deadline passed. A later publish is not lost: calls after it return
  // the value.
  if (s.pending) return std::nullopt;
  return s.value;
}

// Picks the search path in the order build_environment layers PATH: the command's own entry, the
// overlay, the published PATH, then the inherited one. The two must agree, or the program found
// would differ from what the child's own PATH suggests.
std::optional<std::filesystem::path> resolve_program(const Command& cmd) {
  if (cmd.program.empty()) return std::nullopt;
  // A name with a slash is not searched for or tested here; a missing file shows up as a spawn
  // failure.
  if (cmd.program.find('/') != std::string::npos) return std::filesystem::path(cmd.program);
  std::string path_var;
  auto it = cmd.env.find("PATH");
  auto overlay = inherited_overlay();
  auto oit = overlay.find("PATH");
  if (it != cmd.env.end()) {
    // An entry without a value removes PATH, so the search path is empty and a bare name is not
    // found.
    path_var = it->second.value_or("");
  } else if (!cmd.clear_env && oit != overlay.end()) {
    path_var = oit->second.value_or("");
  } else if (auto found = cmd.clear_env ? std::nullopt : children_path()) {
    path_var = *found;
  } else if (!cmd.clear_env) {
    const char* p = std::getenv("PATH");
    path_var = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  return find_in_path(cmd.program, path_var);
}

// Later layers win: process environment, published PATH, overlay, then the command's entries. An
// entry without a value deletes the name. With clear_env set, just the command's entries remain.
std::vector<std::string> build_environment(const Command& cmd) {
  std::map<std::string, std::string> vars;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      // emplace keeps the first value when the environment holds a name twice.
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    // Erased before the overlay and the command's entries are applied, so either can still set
    // such a name on purpose.
    for (const auto& name : own_only_variables()) vars.erase(name);
    // When the command names PATH itself, the published one would be overwritten anyway, and
    // asking for it could wait until the deadline.
    if (!cmd.env.count("PATH"))
      if (auto path = children_path()) vars["PATH"] = *path;
    for (const auto& [k, v] : inherited_overlay()) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
  }
  for (const auto& [k, v] : cmd.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Returns the reason a command cannot be passed to exec intact, or none. exec takes C strings,
// which end at the first NUL.
std::optional<std::string> unfit_for_exec(const Command& cmd) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(cmd.program)) return "要运行的程序名含 NUL 字节，系统只会收到它之前的部分，未执行";
  for (std::size_t i = 0; i < cmd.args.size(); ++i)
    if (has_nul(cmd.args[i]))
      return "第 " + std::to_string(i + 1) + " 个参数含 NUL 字节，程序只会收到它之前的部分，未执行";
  for (const auto& [name, value] : cmd.env) {
    // The child splits at the first =, so a name "A=B" with value "1" would arrive as A holding
    // "B=1".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return "环境变量名「" + text::nul_shown(name) + "」为空或含 = 或 NUL，程序会把它读成另一个变量，未执行";
    if (value && has_nul(*value))
      return "环境变量 " + name + " 的值含 NUL 字节，程序只会收到它之前的部分，未执行";
  }
  return std::nullopt;
}

Result<RunOutput, RunError> run(const Command& cmd, const RunOptions& opt) {
  RunOutput output;
  if (auto why = unfit_for_exec(cmd)) return err(RunError{RunFailure::StartFailed, *why, {}});
  auto program = resolve_program(cmd);
  if (!program) return err(RunError{RunFailure::StartFailed, process_os_error(ENOENT), {}});

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((opt.stdin_data && !make_pipe(in_r, in_w)) || (opt.capture_stdout && !make_pipe(out_r, out_w)) ||
      (opt.capture_stderr && !make_pipe(err_r, err_w)))
    return err(RunError{RunFailure::StartFailed, process_os_error(errno), {}});

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without data the child reads end of file at once instead of sharing this process's input.
  if (opt.stdin_data) posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opt.capture_stdout) posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opt.capture_stderr) posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  // Own process group, so a time-out reaches the child's children too.
  pid_t pid = -1;
  int rc = spawn_command(&pid, *program, cmd, &fa, true);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return err(RunError{RunFailure::StartFailed, process_os_error(rc), {}});
  // The parent's copies of the child's ends must go: while out_w stays open here, out_r cannot
  // report end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  std::string_view to_write = opt.stdin_data ? std::string_view(*opt.stdin_data) : std::string_view();
  // Non-blocking, so a child that does not read its input cannot stall the loop past the deadline.
  // Empty input is closed right away, which the child sees as end of file.
  if (in_w.fd >= 0) {
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    if (to_write.empty()) in_w.reset();
  }

  const auto start = Clock::now();
  // Used twice: first as the time limit, then, after SIGTERM, as the end of the grace period.
  auto deadline = start + opt.timeout;
  bool termed = false;
  bool exited = false;
  int wstatus = 0;
  char buf[65536];

  auto signal_group = [&](int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  };
  // Reads what is in the pipes now, without waiting for more, and closes them.
  auto drain_now = [&] {
    for (Fd* f : {&out_r, &err_r}) {
      if (f->fd < 0) continue;
      ::fcntl(f->fd, F_SETFL, O_NONBLOCK);
      for (;;) {
        ssize_t n = ::read(f->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Covers end of file and an empty pipe alike, since the descriptor is non-blocking here.
        if (n <= 0) break;
        if (f == &out_r && opt.on_stdout) opt.on_stdout(std::string_view(buf, static_cast<size_t>(n)));
        else (f == &out_r ? output.out : output.err).append(buf, static_cast<size_t>(n));
      }
      f->reset();
    }
  };

  for (;;) {
    // Collection ends when the child has exited and both pipes reached their end.
    if (!exited) {
      // Asks without blocking, because the pipes need attention while the child runs; once it is
      // reaped, exited keeps waitpid from being called again.
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) exited = true;
      else if (w < 0 && errno != EINTR) {
        int e = errno;
        signal_group(SIGKILL);
        return err(RunError{RunFailure::WaitFailed, process_os_error(e), std::move(output)});
      }
    }
    if (exited && out_r.fd < 0 && err_r.fd < 0) break;
    // Everything the child wrote is in the pipes once it has exited. A
    // process it left behind (a hook's background job, a daemon) may hold
    // them open for as long as it lives: its output is not the child's, and
    // the run ends now rather than at the limit.
    if (exited && !termed) {
      // Skipped once SIGTERM has been sent: the loop then keeps reading until both pipes end or
      // the grace runs out.
      drain_now();
      break;
    }

    auto now = Clock::now();
    if (now >= deadline) {
      if (opt.kill_at_limit_is_success) {
        // Here the limit is a normal ending: the output so far is returned with the status of the
        // killed child.
        signal_group(SIGKILL);
        if (!exited) {
          while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
          }
          exited = true;
        }
        // Drain what is already in the pipes, without waiting for grandchildren.
        drain_now();
        break;
      }
      if (!termed) {
        // With a 10 s timeout and 8 s grace, SIGTERM goes out at 10 s and the final step comes at
        // 18 s. A child that exits and whose pipes close in between is returned as a finished run,
        // not as TimedOut.
        signal_group(SIGTERM);
        termed = true;
        deadline = now + opt.grace;
        continue;
      }
      if (opt.kill_after_grace) {
        signal_group(SIGKILL);
        if (!exited) {
          while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
          }
        }
      } else if (!exited) {
        // The child is left running after its grace; the background wait collects it whenever it
        // ends.
        reap_later(pid);
      }
      return err(RunError{RunFailure::TimedOut, "", std::move(output)});
    }

    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.fd >= 0) { idx_out = nfds; fds[nfds++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { idx_err = nfds; fds[nfds++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { idx_in = nfds; fds[nfds++] = {in_w.fd, POLLOUT, 0}; }
    // The cast rounds down, so 0.4 ms left becomes 0; the +1 below turns that into a 1 ms sleep
    // instead of a busy loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // While the child runs with nothing to read, wake regularly to notice its exit.
    int wait_ms = static_cast<int>(std::min<long long>(left + 1, exited ? left + 1 : 30));
    // The pipes are finished but the child still runs: sleep, then ask for its exit again.
    if (nfds == 0) {
      ::poll(nullptr, 0, wait_ms);
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      signal_group(SIGKILL);
      return err(RunError{RunFailure::WaitFailed, process_os_error(e), std::move(output)});
    }
    auto drain = [&](int idx, Fd& f, std::string& into, const std::function<void(std::string_view)>& to) {
      // A hang-up or error also needs a read, since bytes may still be buffered and the read
      // reveals the end. One read per pass lets both streams and the deadline take turns.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      // Zero bytes or a real error closes the pipe; EINTR and EAGAIN leave it open for the next
      // pass.
      if (n > 0 && to) to(std::string_view(buf, static_cast<size_t>(n)));
      else if (n > 0) into.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) f.reset();
    };
    drain(idx_out, out_r, output.out, opt.on_stdout);
    drain(idx_err, err_r, output.err, nullptr);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n;
      int write_errno = 0;
      {
        // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends this
        // process. errno is copied inside the scope, before held's destructor can change it.
        SigpipeHeld held;
        n = ::write(in_w.fd, to_write.data(), to_write.size());
        write_errno = errno;
      }
      // Writes may be partial: if 65536 of 100000 bytes are taken, 34464 wait for the next pass.
      if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
      // Closing is what tells the child its input is complete. A child that stopped reading early
      // ends the writing, not the run.
      if ((n < 0 && write_errno != EAGAIN && write_errno != EINTR) || to_write.empty()) in_w.reset();
    }
  }
  output.status = ExitStatus::from_wait_status(wstatus);
  return output;
}

// Gives whatever was printed within six seconds, even if the program had to be killed then. The
// exit status is not looked at; none means the start or the wait failed.
std::optional<std::string> spawn_capture_output(const Command& cmd) {
  RunOptions opt;
  opt.timeout = std::chrono::seconds(6);
  opt.capture_stderr = false;
  opt.kill_at_limit_is_success = true;
  auto r = run(cmd, opt);
  if (!r.ok()) return std::nullopt;
  return text::lossy_utf8(r->out);
}

Result<RunOutput> run_child_with_timeout(const Command& cmd, std::uint64_t timeout_secs) {
  RunOptions opt;
  opt.timeout = std::chrono::seconds(timeout_secs);
  opt.grace = std::chrono::seconds(8);
  // At the end of the grace the program is left to finish by itself rather than killed.
  opt.kill_after_grace = false;
  auto r = run(cmd, opt);
  if (r.ok()) return std::move(r).value();
  auto& e = r.error();
  switch (e.kind) {
    case RunFailure::StartFailed: return AppError::start_failed(std::move(e.message));
    case RunFailure::WaitFailed: return AppError::io(std::move(e.message));
    // Leaves the switch for the return below; output gathered before the time-out is dropped.
    case RunFailure::TimedOut: break;
  }
  return AppError::timed_out(cmd.program + ": " + std::to_string(timeout_secs) + " s");
}

std::optional<std::string> effective_env(const char* name) {
  auto overlay = inherited_overlay();
  // A name the overlay removes answers none here, without falling back to the process environment,
  // just as a child would see it.
  if (auto it = overlay.find(name); it != overlay.end()) return it->second;
  if (std::string_view(name) == "PATH")
    if (auto path = children_path()) return path;
  return env::get(name);
}

Status<> start_detached(const std::vector<std::string>& args) {
  if (args.empty()) return err(AppError::io_message(std::error_code(ENOENT, std::generic_category())));
  if (auto why = unfit_for_exec(process::Command(args[0], {args.begin() + 1, args.end()})))
    return err(AppError::start_failed(*why));
  // argv needs writable char pointers, hence the copy. It must not change afterwards, as the
  // pointers refer to its strings.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto program = process::resolve_program(process::Command(args[0]));
  if (!program) return err(AppError::io_message(std::error_code(ENOENT, std::generic_category())));
  auto envs = process::build_environment(process::Command(args[0]));
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session detaches the program from this process's terminal and group, so signals sent to
  // those do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(AppError::io_message(std::error_code(rc, std::generic_category())));
  // Detached or not, it remains this process's child, so something has to collect its exit.
  tasks::spawn("child reaper", tasks::kNoWait, [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return ok_unit();
}

}  // namespace brinvel::process
