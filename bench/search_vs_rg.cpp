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
#include "child_runs.h"

namespace stdfs = std::filesystem;
using namespace brinvel;

namespace {

using bench_child::Measure;
using bench_child::best_of;
using bench_child::in_child;
using bench_child::run_program;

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
