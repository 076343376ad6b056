#pragma once
// Measuring a search in a child process of its own (wall time, CPU time, peak
// memory) and an outside program with its output lines counted, best of N:
// the benchmarks that compare the program's searches with ripgrep share them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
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

// Runs `body` in a child; it writes "seconds hits bytes" to the pipe.
template <class F>
Measure in_child(F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double t0 = now();
    auto [hits, bytes] = body();
    double t = now() - t0;
    char line[128];
    int n = std::snprintf(line, sizeof line, "%.6f %llu %llu\n", t, hits, bytes);
    if (::write(fds[1], line, static_cast<size_t>(n)) != n) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[128];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.max_rss_kib = ru.ru_maxrss;
  m.cpu_seconds = cpu_of(ru);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(out.c_str(), "%lf %llu %llu", &m.seconds, &m.hits, &m.reply_bytes) == 3;
  return m;
}

// Runs a program with its output counted; the time is the parent's wall time.
inline Measure run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  double t0 = now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Measure m;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    m.reply_bytes += static_cast<unsigned long long>(n);
    for (ssize_t i = 0; i < n; ++i) m.hits += buf[i] == '\n';  // one line per file with a match
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  m.seconds = now() - t0;
  m.max_rss_kib = ru.ru_maxrss;
  m.cpu_seconds = cpu_of(ru);
  // rg exits 1 when nothing matched.
  m.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  return m;
}

// One row through the real brinvel-invoke, as a user runs it: `env` (such
// as "HOME=...") set for the process, the reply read to the end. Its wall
// time, CPU and peak memory, and the entries of its reply: the records that
// start with `hit_head` when one is given (a long reply is then not parsed
// again here), else the length of the array it answers.
inline Measure run_invoke(const std::string& invoke, const std::vector<std::string>& env, const std::string& row,
                          const brinvel::Json& args, const std::string& hit_head = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const std::string body = args.dump();
  std::vector<char*> argv = {const_cast<char*>("env")};
  for (const auto& e : env) argv.push_back(const_cast<char*>(e.c_str()));
  for (const std::string* a : {&invoke, &row, &body}) argv.push_back(const_cast<char*>(a->c_str()));
  argv.push_back(nullptr);
  double t0 = now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp("env", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = now() - t0;
  m.max_rss_kib = ru.ru_maxrss;
  m.cpu_seconds = cpu_of(ru);
  m.reply_bytes = reply.size();
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reply.empty() && reply[0] == '[';
  if (!m.ok) return m;
  if (hit_head.empty()) {
    auto parsed = brinvel::Json::parse(reply, nullptr, false);
    m.ok = parsed.is_array();
    if (m.ok) m.hits = parsed.size();
  } else {
    for (size_t at = reply.find(hit_head); at != std::string::npos; at = reply.find(hit_head, at + 1)) ++m.hits;
  }
  return m;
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
