// Token statistics of Claude Code and Codex against a plain parallel read of
// the same files, in the same run.
//   build/bench/bench_usage_stats [CORPUS_DIR]
// CORPUS_DIR is a tree written by bench/make_corpus.py; without one a tree of
// BRINVEL_BENCH_MB (default 500) MB of Claude Code transcripts and
// BRINVEL_BENCH_CODEX_MB (default 200) MB of Codex rollouts is written to a
// temporary folder. The statistics run as a user meets them: the rows
// `get_token_stats` and `get_codex_token_stats` of one kept-alive
// `brinvel-invoke --script` process, fresh per run (so the first, forced
// call reads every file), then the same row again, answered from the cache.
// The reference reads every file of the store once, split over all cores, in
// a child of its own. Figures: wall time (best of BRINVEL_BENCH_RUNS, default
// 3, warm page cache) with its ratio to the reference, the child's peak
// memory (getrusage maxrss) and that of a process answering one trivial row
// (the program's own baseline), and the cached call's time.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "source_dir.h"

namespace stdfs = std::filesystem;
using brinvel::Json;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The reference: every ".jsonl" file below `dir` read once, over all cores.
int read_all(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  for (auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> total{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      std::vector<char> buf(256 * 1024);
      unsigned long long mine = 0;
      for (size_t i; (i = next++) < files.size();) {
        int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          mine += static_cast<unsigned long long>(n);
          // Touch the bytes, as any reader of them would.
          volatile char sink = buf[static_cast<size_t>(n) - 1];
          (void)sink;
        }
        ::close(fd);
      }
      total += mine;
    });
  for (auto& t : threads) t.join();
  std::printf("%llu\n", total.load());
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(2);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Only the parent may hold the write end of the child's input, or its end never comes.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.to = ::fdopen(in[1], "w");
  c.from = ::fdopen(out[0], "r");
  return c;
}

long finish(Child& c) {
  if (c.to) std::fclose(c.to);
  c.to = nullptr;
  char line[4096];
  while (std::fgets(line, sizeof line, c.from)) {
  }
  std::fclose(c.from);
  int status = 0;
  struct rusage ru {};
  ::wait4(c.pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

// One call of the script protocol: its answer (the "ok" value) or none.
std::optional<Json> call(Child& c, int id, const std::string& cmd, const Json& args) {
  Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  std::fprintf(c.to, "%s\n", req.dump().c_str());
  std::fflush(c.to);
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, c.from)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    auto j = Json::parse(line, nullptr, false);
    line.clear();
    if (j.is_object() && j.contains("error") && !j.contains("id")) {
      std::fprintf(stderr, "the script refused a line: %s\n", j.dump().c_str());
      return std::nullopt;
    }
    if (!j.is_object() || !j.contains("id") || j["id"] != id) continue;
    if (j.contains("ok")) return j["ok"];
    std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), j.dump().c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

struct Figures {
  double first = 1e9, cached = 1e9;
  long rss_kib = 0;
  unsigned long long input_tokens = 0;
  unsigned sessions = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read-all") return read_all(argv[2]);
  const std::string self = stdfs::canonical("/proc/self/exe").string();
  const std::string invoke = (stdfs::path(self).parent_path().parent_path() / "src" / "brinvel-invoke").string();
  if (!stdfs::exists(invoke)) {
    std::fprintf(stderr, "no %s: build brinvel-invoke first\n", invoke.c_str());
    return 2;
  }
  const int runs = std::max(1, std::atoi(std::getenv("BRINVEL_BENCH_RUNS") ? std::getenv("BRINVEL_BENCH_RUNS") : "3"));
  stdfs::path tmp = stdfs::temp_directory_path() / ("brinvel-bench-usage-" + std::to_string(::getpid()));
  stdfs::create_directories(tmp / "home");
  stdfs::path corpus;
  if (argc > 1) {
    corpus = argv[1];
  } else {
    corpus = tmp / "corpus";
    const char* mb = std::getenv("BRINVEL_BENCH_MB");
    const char* codex_mb = std::getenv("BRINVEL_BENCH_CODEX_MB");
    std::string cmd = "python3 '" + (stdfs::path(BRINVEL_BENCH_SOURCE_DIR) / "make_corpus.py").string() + "' '" +
                      corpus.string() + "' --mb " + (mb ? mb : "500") + " --codex-mb " + (codex_mb ? codex_mb : "200");
    std::fprintf(stderr, "writing the corpus: %s\n", cmd.c_str());
    if (std::system(cmd.c_str()) != 0) return 2;
  }
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", (tmp / "home").string()},
      {"CLAUDE_CONFIG_DIR", (corpus / "claude").string()},
      {"CODEX_HOME", (corpus / "codex").string()},
      {"BRINVEL_LOG_DIR", (tmp / "logs").string()},
  };

  // The program's own peak memory answering one trivial row.
  long baseline_kib = 0;
  {
    Child c = spawn({invoke, "--script"}, env);
    call(c, 1, "get_dashboard_stats", Json::object());
    baseline_kib = finish(c);
  }

  std::printf("%-12s %9s %9s %7s %10s %10s %11s %9s %8s\n", "store", "MiB", "read s", "peak", "stats s", "÷ read",
              "peak MiB", "cached ms", "sessions");
  int status = 0;
  for (const auto& [name, row, sub] : {std::tuple{"Claude Code", "get_token_stats", "claude"},
                                       std::tuple{"Codex", "get_codex_token_stats", "codex"}}) {
    const stdfs::path store = corpus / sub;
    unsigned long long bytes = 0;
    for (auto& e : stdfs::recursive_directory_iterator(store))
      if (e.is_regular_file() && e.path().extension() == ".jsonl") bytes += e.file_size();
    double read_best = 1e9;
    long read_rss = 0;
    Figures f;
    for (int r = 0; r < runs; ++r) {
      Child ref = spawn({self, "--read-all", store.string()}, {});
      double t0 = now();
      long ref_rss = finish(ref);
      read_best = std::min(read_best, now() - t0);
      read_rss = std::max(read_rss, ref_rss);

      Child c = spawn({invoke, "--script"}, env);
      // The process is up and its state registered before the clock starts.
      call(c, 1, "get_dashboard_stats", Json::object());
      double s0 = now();
      auto o = call(c, 2, row, Json{{"forceRefresh", true}});
      double first = now() - s0;
      double c0 = now();
      auto again = call(c, 3, row, Json::object());
      double cached = now() - c0;
      long rss = finish(c);
      if (!o || !again || *o != *again) {
        std::fprintf(stderr, "%s: no answer, or the cached answer differs\n", row);
        status = 1;
        break;
      }
      f.first = std::min(f.first, first);
      f.cached = std::min(f.cached, cached);
      f.rss_kib = std::max(f.rss_kib, rss);
      f.input_tokens = (*o)["total_input_tokens"].get<unsigned long long>();
      f.sessions = (*o)["total_sessions"].get<unsigned>();
    }
    std::printf("%-12s %9.1f %9.3f %7.1f %10.3f %10.2f %11.1f %9.1f %8u\n", name, static_cast<double>(bytes) / (1 << 20),
                read_best, read_rss / 1024.0, f.first, f.first / read_best, f.rss_kib / 1024.0, f.cached * 1000, f.sessions);
  }
  std::printf("baseline: brinvel-invoke --script answering get_dashboard_stats peaks at %.1f MiB\n", baseline_kib / 1024.0);
  // A corpus given on the command line lives elsewhere and stays.
  stdfs::remove_all(tmp);
  return status;
}
