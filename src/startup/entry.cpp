/*
 * Settles how a starting process goes on before a window exists: print an option's text, bring a
 * running instance forward, hand the run to a watchdog, or run here. Each check only returns its
 * verdict and leaves the exit to the caller. BRINVEL_SUPERVISED keeps a process both from starting
 * another watchdog and from giving way to a running instance. The exit code that fail_start
 * returns is the one decide_entry looks for in a watchdog that ended early.
 */
#include "startup/entry.h"
#include "startup/setup.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/gpu.h"
#include "desktop/activation.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "platform/paths.h"
#include "app/path_repair.h"
#include "base/env.h"
#include "base/error.h"
#include "base/process.h"

extern char** environ;

namespace brinvel::startup {
namespace stdfs = std::filesystem;

// Anything that prevents the hand-over, from an unreadable executable link to a failed spawn, ends
// in RunHere, so the user still gets the application, only without supervision.
EntryDecision decide_entry() {
  if (env::present("BRINVEL_NO_WATCHDOG")) return EntryDecision::RunHere;
  if (env::present("BRINVEL_SUPERVISED")) return EntryDecision::RunHere;
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return EntryDecision::RunHere;
  auto dir = exe.parent_path();
  if (dir.empty()) return EntryDecision::RunHere;
  auto watchdog = dir / "brinvel-watchdog";
  auto pty_host = dir / "brinvel-pty-host";
  struct stat st {};
  if (::stat(watchdog.c_str(), &st) != 0 || ::stat(pty_host.c_str(), &st) != 0) return EntryDecision::RunHere;

  stdfs::path cwd = dir;
  // The watchdog starts in the home directory, or beside the executable when there is no usable
  // home, instead of inheriting this process's directory.
  if (auto home = env::home_dir(); home && stdfs::is_directory(*home, ec)) cwd = *home;

  std::vector<std::string> args = {watchdog.string(), "--main",     exe.string(), "--pty-host",
                                   pty_host.string(), "--dump-dir", platform::resolve_log_dir().string()};
  // These pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number itself; on a nonzero result there is no child to wait
  // for.
  int rc = posix_spawn(&pid, watchdog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return EntryDecision::RunHere;

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // With WNOHANG the result is 0 while the child runs, its pid once it has ended, and -1 on an
  // error. A watchdog that ends after 50 ms is caught here; one that ends after 400 ms already
  // counts as handed over.
  pid_t w = ::waitpid(pid, &status, WNOHANG);
  if (w < 0) {
    platform::append_startup_log("[watchdog] try_wait 失败（" + AppError::io_message(std::error_code(errno, std::generic_category())) +
                       "）→ 保守起见本进程自己启动");
    return EntryDecision::RunHere;
  }
  if (w == pid) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == platform::kExitCannotStart) {
      // The program the watchdog started has said why it cannot open a
      // window; starting it here again would only say it twice.
      platform::append_startup_log("[watchdog] 应用无法打开窗口，watchdog 已停止 → 本进程同样退出");
      return EntryDecision::CannotStart;
    }
    process::ExitStatus es;
    // The exit code has meaning only after a normal exit. Without WUNTRACED, waitpid reports only
    // ended children, so the other case is death by a signal.
    if (WIFEXITED(status)) {
      es.exited = true;
      es.code = WEXITSTATUS(status);
    } else {
      es.signal = WTERMSIG(status);
    }
    platform::append_startup_log("[watchdog] 秒退（" + es.describe() + "），判定不兼容 → 本进程不交接、自己启动");
    return EntryDecision::RunHere;
  }
  platform::append_startup_log("[watchdog] 存活确认通过 → 交接，本进程退出");
  return EntryDecision::HandedOver;
}

// The first match wins: "--version --help" prints only the version. Arguments after "--" are not
// looked at, so "-- --help" gives none.
std::optional<int> handle_info_option(int argc, char** argv, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--version" || a == "-V") {
      std::fprintf(out, "brinvel %s\n", platform::kVersion);
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::fprintf(out,
                   "Usage: brinvel [--instance=N]\n"
                   "Desktop workbench for AI coding agents (version %s).\n"
                   "\n"
                   "  --instance=N  run as instance N (its own data and agent directories)\n"
                   "  -h, --help     show this help and exit\n"
                   "  -V, --version  show the version and exit\n"
                   "\n"
                   "Needs a graphical session (DISPLAY or WAYLAND_DISPLAY). Logs: %s\n",
                   platform::kVersion, platform::resolve_log_dir().c_str());
      return 0;
    }
  }
  return std::nullopt;
}

// A variable that is set but empty counts as missing.
bool display_named() {
  auto named = [](const char* name) {
    auto v = env::get(name);
    return v && !v->empty();
  };
  return named("DISPLAY") || named("WAYLAND_DISPLAY");
}

int fail_start(const FailureText& error) {
  FailureText message = "应用启动失败: " + error;
  platform::append_startup_log(message);
  platform::write_run_error(error);
  print_failure(stderr, "", message);
  return platform::kExitCannotStart;
}

bool hand_to_running_instance(int argc, char** argv) {
  if (env::present("BRINVEL_SUPERVISED")) return false;
  if (parse_instance_arg(argc, argv)) return false;
  // Without a data directory there is no socket path to ask at, so the start goes on as if nothing
  // were running.
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return false;
  if (!desktop::ask_running_instance_to_show(desktop::activation_socket_path(*data_dir))) return false;
  std::fprintf(stderr, "brinvel: the running program's window was brought forward\n");
  return true;
}

void prepare_run() {
  // Every listener's cap is a share of the descriptors (http_server.h): the
  // soft limit goes up towards the hard one first, so the servers keep a
  // reserve beside what the SOCKS proxies and terminals hold. Not past 16384:
  // children inherit it, and some close every descriptor up to the limit.
  constexpr rlim_t kDescriptors = 16384;
  // A soft limit of 1024 under a hard one of 524288 becomes 16384; under a hard one of 4096 it
  // becomes 4096; a soft limit of 20000 is not lowered. If either call fails, the inherited limit
  // stays and the start continues.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < std::min(lim.rlim_max, kDescriptors)) {
    lim.rlim_cur = std::min(lim.rlim_max, kDescriptors);
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  platform::install_panic_hook();
  platform::capture_log_dir();
  platform::renew_startup_log();
  // The login shell (often slow: version managers, prompts) runs beside the
  // toolkit's start; every child started meanwhile waits for its PATH.
  app::start_path_repair();
  app::apply_gpu_switch();
}

}  // namespace brinvel::startup
