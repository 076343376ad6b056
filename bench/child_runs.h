#pragma once
// Measuring a program's run (wall time, CPU time, peak memory) with its
// output read: the real brinvel-invoke with its reply, or an outside program
// with its output lines counted; the benchmarks that compare the program's
// searches with ripgrep share them.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace bench_child {

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  unsigned long long hits = 0;
  unsigned long long reply_bytes = 0;
  bool ok = false;
};

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double cpu_of(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a program with its standard output handed to `on_output` as it
// comes; the time is the parent's wall time. `env` entries ("NAME=value")
// are set for the program on top of this process's environment, by the exec
// itself: a wrapper such as env(1) would add its own start to every run.
// `exit_code` gets the code it exited with (-1 when it did not exit).
template <class F>
Measure run_reading(const std::vector<std::string>& argv, int& exit_code, F&& on_output,
                    const std::vector<std::string>& env = {}) {
  exit_code = -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is built before the fork: the child only execs.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& given : env) overridden = overridden || std::string_view(given).starts_with(name);
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The child's peak counts the pages it shares with this process until it
  // runs the program: give back the heap a long reply read before left
  // behind, or the peak of a small program reads as this process's.
  ::malloc_trim(0);
  double t0 = now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) on_output(std::string_view(buf, static_cast<size_t>(n)));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = now() - t0;
  m.max_rss_kib = ru.ru_maxrss;
  m.cpu_seconds = cpu_of(ru);
  if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
  return m;
}

// Runs a program with its output lines counted.
inline Measure run_program(const std::vector<std::string>& argv) {
  int code;
  unsigned long long bytes = 0, lines = 0;
  Measure m = run_reading(argv, code, [&](std::string_view chunk) {
    bytes += chunk.size();
    for (char c : chunk) lines += c == '\n';  // one line per file with a match
  });
  m.reply_bytes = bytes;
  m.hits = lines;
  // rg exits 1 when nothing matched.
  m.ok = code == 0 || code == 1;
  return m;
}

// One row through the real brinvel-invoke, as a user runs it: `env` (such
// as "HOME=...") set for the process, the reply read to the end. Its wall
// time, CPU and peak memory, and the entries of its reply: the records that
// start with `hit_head` when one is given, counted as the reply streams by
// (a reader that kept hundreds of megabytes would slow the writer it
// measures), else the length of the array it answers.
inline Measure run_invoke(const std::string& invoke, const std::vector<std::string>& env, const std::string& row,
                          const brinvel::Json& args, const std::string& hit_head = {}) {
  const std::vector<std::string> argv = {invoke, row, args.dump()};
  int code;
  std::string reply;  // the whole reply without a hit head, else a chunk's carried tail
  unsigned long long bytes = 0, hits = 0;
  bool opens_array = false;
  Measure m = run_reading(
      argv, code,
      [&](std::string_view chunk) {
        if (bytes == 0) opens_array = chunk[0] == '[';
        bytes += chunk.size();
        reply.append(chunk);
        if (hit_head.empty()) return;
        for (size_t at = reply.find(hit_head); at != std::string::npos; at = reply.find(hit_head, at + 1)) ++hits;
        // A head cut by the chunk's end is counted with the next chunk.
        const size_t keep = std::min(reply.size(), hit_head.size() - 1);
        reply.erase(0, reply.size() - keep);
      },
      env);
  m.reply_bytes = bytes;
  // Counted by their heads, hits may sit in an object (a search's "results").
  m.ok = code == 0 && bytes > 0 && (opens_array || !hit_head.empty());
  if (!m.ok) return m;
  if (hit_head.empty()) {
    auto parsed = brinvel::Json::parse(reply, nullptr, false);
    m.ok = parsed.is_array();
    if (m.ok) m.hits = parsed.size();
  } else {
    m.hits = hits;
  }
  return m;
}

// The brinvel-invoke built beside this benchmark (build/src), or empty
// after saying so.
inline std::string invoke_beside_bench() {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const std::string invoke = (self.parent_path().parent_path() / "src" / "brinvel-invoke").string();
  if (std::filesystem::exists(invoke)) return invoke;
  std::fprintf(stderr, "no %s: build brinvel-invoke first\n", invoke.c_str());
  return {};
}

// A fresh, empty HOME for the commands; empty when none could be made.
inline std::string fresh_home() {
  char tmpl[] = "/tmp/brinvel-bench-home-XXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

template <class F>
Measure best_of(int runs, F&& once) {
  Measure best;
  for (int i = 0; i < runs; ++i) {
    auto m = once();
    if (!m.ok) return m;
    if (!best.ok || m.seconds < best.seconds) best = m;
  }
  return best;
}

}  // namespace bench_child
