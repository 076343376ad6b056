/*
 * Supervises the main program: starts it, waits for its end and starts it again unless it left the
 * orderly-shutdown flag, reported that it cannot start, or crashed quickly too many times in a
 * row. A terminal server process can run beside it and is kept across those restarts. The
 * supervisor and the program communicate through two files in the dump directory, the flag and a
 * health file, whose paths are passed in the environment. The loop polls the program so that it
 * can read the health file meanwhile, and each way out of it stops the terminal server first.
 */
#include "app/watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "base/fs.h"
#include "base/private_files.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace brinvel::app {
namespace stdfs = std::filesystem;

std::optional<WatchdogOptions> parse_watchdog_args(int argc, char** argv) {
  WatchdogOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves `i` onto it, so the loop does not read a value as an
    // option; none when the option is the last argument.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--main") {
      auto v = next();
      if (!v) return std::nullopt;
      o.main_exe = *v;
    } else if (a == "--pty-host") {
      auto v = next();
      if (!v) return std::nullopt;
      o.pty_host = *v;
    } else if (a == "--dump-dir") {
      auto v = next();
      if (!v) return std::nullopt;
      o.dump_dir = *v;
    } else if (a == "--fast-crash-ms" || a == "--restart-delay-ms" || a == "--max-fast-crashes") {
      auto v = next();
      // Digits only and at most nine of them: the largest value, 999999999, fits an int, so
      // std::stoi below cannot throw. Zero is accepted for the two durations but not for the crash
      // limit.
      if (!v || v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      int n = std::stoi(*v);
      if (a == "--fast-crash-ms") o.fast_crash = std::chrono::milliseconds(n);
      else if (a == "--restart-delay-ms") o.restart_delay = std::chrono::milliseconds(n);
      else if (n < 1) return std::nullopt;
      else o.max_fast_crashes = n;
    } else if (a == "--") {
      // Everything after "--" goes to the main program untouched, even text that looks like an
      // option of the watchdog.
      for (++i; i < argc; ++i) o.main_args.push_back(argv[i]);
    } else {
      return std::nullopt;
    }
  }
  // The program and the dump directory are required; without --pty-host no terminal server is
  // started.
  if (o.main_exe.empty() || o.dump_dir.empty()) return std::nullopt;
  return o;
}

namespace {

void wlog(const WatchdogOptions& o, const std::string& line) {
  std::error_code ec;
  stdfs::create_directories(o.dump_dir, ec);
  if (int fd = fs::open_private(o.dump_dir / "brinvel-watchdog.log", O_WRONLY | O_APPEND); fd >= 0) {
    std::string s = "[" + platform::local_timestamp() + "] [watchdog] " + line + "\n";
    ssize_t ignored = ::write(fd, s.data(), s.size());
    (void)ignored;
    ::close(fd);
  }
}

// The terminal server: started once and kept alive across restarts of the
// program, so that the terminals outlive a crash of the window.
struct PtyHost {
  // Empty means that no terminal server is wanted. Once set, the id stays the same for the whole
  // run, so a replacement process is started under the id of the one that ended.
  std::string id;
  pid_t pid = -1;

  // Also reaps the process if it has ended. `pid` then becomes -1, so that a later stop() cannot
  // signal an unrelated process that was given the same number; ECHILD, no such child left to wait
  // for, is treated the same way.
  bool alive() {
    if (pid <= 0) return false;
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid || (w < 0 && errno == ECHILD)) pid = -1;
    return pid > 0;
  }
  void ensure(const WatchdogOptions& o) {
    if (id.empty() || alive()) return;
    std::vector<std::string> args{o.pty_host.string(), "--id", id};
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which must stay alive and unchanged until
    // posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, o.pty_host.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid = -1;
      wlog(o, "cannot start the pty host " + o.pty_host.string());
      return;
    }
    wlog(o, "started pty host pid=" + std::to_string(pid) + " id=" + id);
  }
  void stop() {
    if (!alive()) return;
    ::kill(pid, SIGTERM);
    // Up to 40 waits of 50 ms, about 2 seconds, for an end on SIGTERM. After that SIGKILL follows,
    // and the blocking waitpid reaps the process so that no zombie remains.
    for (int i = 0; i < 40 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive()) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
  }
};

// Returns the new process's pid, or -1 when the spawn fails. `cmd` only serves to build the
// environment; the argument vector is put together separately, with the executable's path as its
// first entry.
pid_t start_main(const WatchdogOptions& o, const stdfs::path& flag, const stdfs::path& health, const PtyHost& host) {
  process::Command cmd(o.main_exe.string(), o.main_args);
  cmd.env["BRINVEL_SUPERVISED"] = "1";
  // The endpoint is announced only while a terminal server is running; if its start failed, the
  // main program is started without these two variables.
  if (host.pid > 0) {
    cmd.env["BRINVEL_PTY_HOST_AUTO"] = "1";
    cmd.env["BRINVEL_PTY_HOST_ENDPOINT_ID"] = host.id;
  }
  cmd.env["BRINVEL_MAIN_SHUTDOWN_FLAG"] = flag.string();
  cmd.env["BRINVEL_MAINTHREAD_HEALTH_FILE"] = health.string();
  auto envs = process::build_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{o.main_exe.string()};
  args.insert(args.end(), o.main_args.begin(), o.main_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, o.main_exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// "{secs} {elapsed_ms} {command}" written by the program every 5 s.
void check_health(const WatchdogOptions& o, const stdfs::path& health, std::string& last_reported) {
  auto text = fs::read_file(health);
  if (!text.ok()) return;
  std::istringstream in(*text);
  long long secs = 0, elapsed = 0;
  std::string command;
  // A file that is empty or cut short fails to parse and is skipped until the next poll.
  if (!(in >> secs >> elapsed >> command)) return;
  if (command != "-" && elapsed >= static_cast<long long>(o.hang_threshold.count()) * 1000) {
    // The file is read about five times a second, so the key limits the log to one line per
    // command and minute value: 125 and 170 both divide to 2 and share a line, 180 gives 3 and a
    // new one. An unchanged file repeats its key and stays silent.
    std::string key = command + "@" + std::to_string(secs / 60);
    if (key != last_reported) {
      wlog(o, "main thread held by " + command + " for " + std::to_string(elapsed) + "ms");
      last_reported = key;
    }
  }
}

}  // namespace

int run_watchdog(const WatchdogOptions& o) {
  auto flag = o.dump_dir / "main-shutdown.flag";
  auto health = o.dump_dir / "mainthread-health.txt";
  // The program writes its shutdown flag into this folder: made only by the
  // log's first line after the start, a program that ended in order at once
  // could find no folder, lose its flag and be started again.
  {
    std::error_code ec;
    stdfs::create_directories(o.dump_dir, ec);
  }
  int fast_crashes = 0;
  std::string last_hang;
  PtyHost host;
  // The terminal server is enabled only if its file is executable. The watchdog's own pid keeps
  // the ids of watchdogs running at the same time apart.
  if (!o.pty_host.empty() && ::access(o.pty_host.c_str(), X_OK) == 0) host.id = "wd" + std::to_string(::getpid());
  for (;;) {
    std::error_code ec;
    // A flag left by an earlier run would make a crash of the new one look like an orderly end, so
    // it has to go before the start.
    stdfs::remove(flag, ec);
    // Comes before start_main, which reads the host's pid to decide what to announce; a terminal
    // server that ended in the meantime is replaced here.
    host.ensure(o);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = start_main(o, flag, health, host);
    if (pid < 0) {
      wlog(o, "cannot start " + o.main_exe.string());
      host.stop();
      return 1;
    }
    wlog(o, "started main pid=" + std::to_string(pid));
    int status = 0;
    for (;;) {
      // WNOHANG keeps the loop free to check the health file every 200 ms. An interrupted wait is
      // tried again, while another error ends the loop with `status` still 0.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      check_health(o, health, last_hang);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto ran = std::chrono::steady_clock::now() - started;
    auto flag_text = fs::read_file(flag);
    process::ExitStatus es;
    if (WIFEXITED(status)) {
      es.exited = true;
      es.code = WEXITSTATUS(status);
    } else {
      es.signal = WTERMSIG(status);
    }
    // The flag's text decides, not the exit code: a program that exits with 0 but leaves no flag
    // is started again, unless the crash limit is reached.
    if (flag_text.ok() && text::trim(*flag_text) == "graceful-exit") {
      wlog(o, "main ended in order (" + es.describe() + ")");
      host.stop();
      return 0;
    }
    if (es.exited && es.code == platform::kExitCannotStart) {
      // The program could not open a window and has said why; another start
      // would fail the same way.
      wlog(o, "main cannot open a window (" + es.describe() + "), not restarting");
      host.stop();
      return platform::kExitCannotStart;
    }
    // Only consecutive short runs add up. With a limit of 3, short, short, long, short leaves the
    // count at 1, while three short runs in a row end the watchdog with 1.
    if (ran < o.fast_crash) ++fast_crashes;
    else fast_crashes = 0;
    wlog(o, "main ended without the shutdown flag (" + es.describe() + "), restart " + std::to_string(fast_crashes) +
                "/" + std::to_string(o.max_fast_crashes));
    if (fast_crashes >= o.max_fast_crashes) {
      wlog(o, "too many fast crashes, giving up");
      host.stop();
      return 1;
    }
    std::this_thread::sleep_for(o.restart_delay);
  }
}

}  // namespace brinvel::app
