// Transcript search against ripgrep over the same files, in the same run.
//   build/bench/bench_search_vs_rg [CORPUS_DIR]
// CORPUS_DIR is a tree written by bench/make_corpus.py (made in a temporary
// folder when none is given: BRINVEL_BENCH_MB, default 512, sets its size).
// For each query the content search (`search_sessions_content`), the
// provider search (`search_provider_sessions` for Claude Code) and
// `rg -j1 -c -i -F` (and rg on all cores) each run in a child of their own,
// warm, best of BRINVEL_BENCH_RUNS (default 3); the figures are the wall
// time and the CPU time (user + system, all threads), each with its ratio to
// `rg -j1`, and the child's peak memory (getrusage maxrss). The wall-time
// ratio is the goal's figure; the CPU ratio shows the cost on a busy machine.
// BRINVEL_BENCH_ONLY=<part of a query label> runs only that query.
// The searches give the JSON text of the commands' replies.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "sessions/analysis.h"

namespace stdfs = std::filesystem;
using namespace brinvel;

namespace {

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  unsigned long long hits = 0;
  unsigned long long reply_bytes = 0;
  bool ok = false;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_of(const struct rusage& ru) {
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
Measure run_program(const std::vector<std::string>& argv) {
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

// Hits in a reply: each record starts with its first key (inside strings
// the quotes are escaped, so this never matches there).
unsigned long long count_of(const std::string& reply, const std::string& head) {
  unsigned long long n = 0;
  for (size_t at = reply.find(head); at != std::string::npos; at = reply.find(head, at + 1)) ++n;
  return n;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  log::set_stderr_level(log::Level::Error);
  stdfs::path corpus;
  bool made = false;
  if (argc > 1) {
    corpus = argv[1];
  } else {
    char tmpl[] = "/tmp/brinvel-bench-corpus-XXXXXX";
    corpus = ::mkdtemp(tmpl);
    const char* mb = std::getenv("BRINVEL_BENCH_MB");
    std::string cmd = "python3 '" + (stdfs::path(BRINVEL_BENCH_SOURCE_DIR) / "make_corpus.py").string() + "' '" +
                      corpus.string() + "' --mb " + (mb && *mb ? mb : "512") + " >/dev/null";
    std::fprintf(stderr, "writing the corpus into %s ...\n", corpus.c_str());
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "the corpus generator failed\n");
      return 1;
    }
    made = true;
  }
  auto info = Json::parse(read_file(corpus / "corpus.json"), nullptr, false);
  if (info.is_discarded()) {
    std::fprintf(stderr, "%s has no corpus.json: write it with bench/make_corpus.py\n", corpus.c_str());
    return 1;
  }
  ::setenv("CLAUDE_CONFIG_DIR", (corpus / "claude").c_str(), 1);
  const stdfs::path projects = corpus / "claude" / "projects";
  int runs = 3;
  if (const char* r = std::getenv("BRINVEL_BENCH_RUNS"); r && *r) runs = std::max(1, std::atoi(r));
  const std::uint64_t all = std::numeric_limits<std::uint32_t>::max();
  struct Query {
    const char* label;
    std::string text;
    std::uint64_t limit;
  };
  std::vector<Query> queries = {
      {"rare phrase", info.value("rare", "quokka lantern"), 50},
      {"absent", info.value("absent", "zeppelin"), 50},
      {"metadata only", info.value("metadata_only", "main"), 50},
      {"common, every hit", info.value("common", "function"), all},
  };
  std::printf("corpus: %s, %.0f MB of Claude Code transcripts in %d files; best of %d warm runs\n", corpus.c_str(),
              info.value("claude_bytes", 0.0) / 1e6, info.value("claude_files", 0), runs);
  auto registry = providers::build_provider_registry();
  // One pass to bring the files into the page cache.
  run_program({"rg", "-j1", "-c", "-i", "-F", "zeppelin", projects.string()});
  std::printf("%-18s %-26s %8s %8s %8s %8s %9s %8s %11s\n", "query", "search", "seconds", "÷ rg-j1", "cpu s",
              "÷ rg-j1", "peak MiB", "hits", "reply bytes");
  const char* only = std::getenv("BRINVEL_BENCH_ONLY");
  for (const auto& q : queries) {
    if (only && *only && std::string(q.label).find(only) == std::string::npos) continue;
    auto rg1 = best_of(runs, [&] { return run_program({"rg", "-j1", "-c", "-i", "-F", q.text, projects.string()}); });
    auto rgn = best_of(runs, [&] { return run_program({"rg", "-c", "-i", "-F", q.text, projects.string()}); });
    auto content = best_of(runs, [&] {
      return in_child([&] {
        auto r = sessions::search_sessions_content_json(q.text, q.limit);
        if (!r.ok()) ::_exit(2);
        return std::pair<unsigned long long, unsigned long long>(count_of(*r, "{\"project\":"), r->size());
      });
    });
    auto provider = best_of(runs, [&] {
      return in_child([&] {
        auto r = providers::search_provider_sessions_json(*registry, "claude-code", q.text, q.limit);
        if (!r.ok()) ::_exit(2);
        return std::pair<unsigned long long, unsigned long long>(count_of(*r, "{\"session_id\":"), r->size());
      });
    });
    auto row = [&](const char* name, const Measure& m) {
      if (!m.ok) {
        std::printf("%-18s %-26s failed\n", q.label, name);
        return;
      }
      std::printf("%-18s %-26s %8.3f %8.2f %8.3f %8.2f %9.1f %8llu %11llu\n", q.label, name, m.seconds,
                  rg1.ok && rg1.seconds > 0 ? m.seconds / rg1.seconds : 0.0, m.cpu_seconds,
                  rg1.ok && rg1.cpu_seconds > 0 ? m.cpu_seconds / rg1.cpu_seconds : 0.0, m.max_rss_kib / 1024.0,
                  m.hits, m.reply_bytes);
    };
    row("rg -j1 -c (files)", rg1);
    row("rg -c, all cores (files)", rgn);
    row("search_sessions_content", content);
    row("search_provider_sessions", provider);
    std::fflush(stdout);
  }
  if (made) stdfs::remove_all(corpus);
  return 0;
}
