/*
 * Gives tests a private process environment and child programs they can feed, watch and end. The
 * environment half saves variables before changing them and puts them back on destruction, so the
 * settings last as long as the object. The process half builds the argument and environment
 * blocks, spawns with standard input on a pipe and standard output in a file, and hands back a
 * Child. The caller follows it through wait_output and ends it through wait or kill_now; both
 * close the pipe first and clear the pid once the child is reaped.
 */
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace brinvel::testing {

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // nullopt records "was not set", which differs from an empty value: the destructor unsets the
    // first and restores the second.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

// env reads home and logs, so the struct must keep declaring it after them.
TestHome::TestHome()
    : env({{"HOME", home.string()},
           {"XDG_DATA_HOME", std::nullopt},
           {"BRINVEL_LOG_DIR", logs.string()},
           {"BRINVEL_SUPERVISED", std::nullopt},
           {"BRINVEL_PTY_HOST_ENDPOINT_ID", std::nullopt},
           {"BRINVEL_MAIN_SHUTDOWN_FLAG", std::nullopt},
           {"BRINVEL_MAINTHREAD_HEALTH_FILE", std::nullopt}}) {
  stdfs::create_directories(home);
}

std::string last_line_with(const stdfs::path& p, const std::string& needle) {
  std::istringstream in(read_text(p));
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) found = line;
  return found;
}

unsigned file_mode(const stdfs::path& p) {
  struct stat st {};
  // A failed stat gives 0, the same result as a file with no permission bits.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string TestHome::startup_log() const { return read_text(logs / "brinvel-startup.log"); }

std::vector<std::string> TestHome::startup_messages() const {
  std::vector<std::string> out;
  std::istringstream in(startup_log());
  std::string line;
  while (std::getline(in, line)) {
    // Cuts after the first "] ", so "[t] a] b" gives "a] b"; a line without it is kept whole.
    auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

std::string self_exe() {
  std::error_code ec;
  return stdfs::read_symlink("/proc/self/exe", ec).string();
}

Child start_child(const std::string& mode, const std::map<std::string, std::string>& env, const stdfs::path& out,
                  const std::vector<std::string>& args) {
  auto e = env;
  e["BRINVEL_APPCORE_CHILD"] = mode;
  return start_program(self_exe(), args, e, out);
}

Child start_program(const std::string& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const stdfs::path& out) {
  Child c;
  c.out = out;
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Entries given by the caller replace inherited ones, and the map keeps one entry per name.
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into envs, which must not grow from here on or they would dangle.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int p[2];
  // Close-on-exec keeps the write end out of the child, so closing stdin_fd here gives it end of
  // file; the dup2 onto 0 stays open.
  if (::pipe2(p, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn(&c.pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  c.stdin_fd = p[1];
  return c;
}

bool Child::wait_output(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return read_text(out).find(needle) != std::string::npos; }, timeout);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // Closed before waiting, because a child that reads until end of file would otherwise never
  // finish.
  if (stdin_fd >= 0) {
    ::close(stdin_fd);
    stdin_fd = -1;
  }
  if (pid <= 0) return std::nullopt;
  std::optional<int> code;
  wait_until(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          // Exit code 3 gives 3, death by SIGKILL gives -9.
          code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
          // A reaped pid may be reused by the system, so a later kill_now must not signal it.
          pid = -1;
          return true;
        }
        return false;
      },
      timeout);
  return code;
}

void Child::kill_now() {
  if (stdin_fd >= 0) {
    ::close(stdin_fd);
    stdin_fd = -1;
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
}

}  // namespace brinvel::testing
