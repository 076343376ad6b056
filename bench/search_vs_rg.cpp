// Session search as a user runs it against ripgrep over the same files, in
// the same rounds.
//   build/bench/bench_search_vs_rg [CORPUS_DIR...]
// A CORPUS_DIR is a tree written by bench/make_corpus.py. When none is given
// two are made in temporary folders, each with BRINVEL_BENCH_CODEX_MB
// (default 128) of Codex rollouts: BRINVEL_BENCH_MB (default 512) of Claude
// Code transcripts with the words drawn evenly, and BRINVEL_BENCH_AGENTS_MB
// (default 256) with the words as often as in the agents' own transcripts
// (`--frequencies agents`: a frequent word on most lines, long tool outputs).
// Every query runs over each corpus in turn.
// Each search is a `brinvel-invoke ROW ARGS` process in a fresh HOME with
// CLAUDE_CONFIG_DIR and CODEX_HOME pointing into the corpus and its reply
// read to the end:
//   content            search_sessions_content (Claude Code transcripts)
//   provider claude    search_provider_sessions for claude-code
//   provider codex     search_provider_sessions for codex
// against `rg -j1 -c -i -F QUERY` and `rg -c -i -F QUERY` (every core the
// benchmark may use) over the same agent's store; for a search of every hit
// ripgrep prints the matching lines instead of counting them (`rg -i -F`),
// so that both write out every hit. One round runs every
// search of a query once, alternating ours with ripgrep's, so each ratio is
// taken between runs seconds apart; the figures are medians over
// BRINVEL_BENCH_RUNS rounds (default 5) of the per-round ratios, beside the
// peak memory of our process (getrusage maxrss) and the hits of its reply.
// The last columns are the median CPU time (user and system) of each run
// and, for ours, its per-round ratio to ripgrep's on every core: on a busy
// machine the CPU a search takes tells more than its wall time.
// Limited queries ask for 50 hits; "common" (a word in many messages) and
// "frequent" (a word on nearly every line) ask for every hit.
// BRINVEL_BENCH_BUSY=1 keeps every core this process may run on busy with a
// spinning child per core during the rounds (the goal's busy machine): run
// it under `taskset` to choose the cores. BRINVEL_BENCH_ONLY=<part of a
// query label> runs only that query. BRINVEL_BENCH_BEFORE=<another
// brinvel-invoke> (an earlier build) runs the same row through it too in
// every round, printed as "(before)" with its ratios and ours against it
// ("÷ before"), so a change is measured in the same rounds as ripgrep.
// Each round also runs ours over an empty store of the same agent: the
// "(empty store)" row is the process's start-up and dispatch alone, and the
// "less start-up" row the per-round ratios of ours with that time taken
// off, which tells the search from the program's start.
// The machine's load average is printed before and after.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "child_runs.h"
#include "source_dir.h"

namespace stdfs = std::filesystem;
using namespace brinvel;

namespace {

using bench_child::Measure;
using bench_child::run_invoke;
using bench_child::run_program;

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string load_average() {
  auto s = read_file("/proc/loadavg");
  auto parts = s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
  return parts;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One spinning child per core of this process's affinity mask.
std::vector<pid_t> start_busy_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<pid_t> pids;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return pids;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    pid_t pid = ::fork();
    if (pid == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

struct Search {
  std::string name;
  // Ours: the row and its arguments; else ripgrep with `rg_args`.
  std::string row;
  Json args;
  std::vector<std::string> rg_args;
  std::string env_var, env_dir;  // the agent store the process sees
  std::string hit_head;         // the first key of a hit in our reply
};

struct Tally {
  std::vector<double> seconds, cpu;
  long peak_kib = 0;
  unsigned long long hits = 0, bytes = 0;
  bool ok = true;
};

}  // namespace

namespace {

// Writes a corpus with bench/make_corpus.py into a new temporary folder; empty on failure.
stdfs::path make_corpus(const char* frequencies, const char* mb) {
  char tmpl[] = "/tmp/brinvel-bench-corpus-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  const stdfs::path corpus = tmpl;
  const char* codex_mb = std::getenv("BRINVEL_BENCH_CODEX_MB");
  std::string cmd = "python3 '" + (stdfs::path(BRINVEL_BENCH_SOURCE_DIR) / "make_corpus.py").string() + "' '" +
                    corpus.string() + "' --frequencies " + frequencies + " --mb " + mb + " --codex-mb " +
                    (codex_mb && *codex_mb ? codex_mb : "128") + " >/dev/null";
  std::fprintf(stderr, "writing the corpus (%s frequencies) into %s ...\n", frequencies, corpus.c_str());
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the corpus generator failed\n");
    std::error_code ec;
    stdfs::remove_all(corpus, ec);
    return {};
  }
  return corpus;
}

int run_corpus(const stdfs::path& corpus);

}  // namespace

int main(int argc, char** argv) {
  // The corpora given, else two written here: the words drawn evenly, and as
  // often as in the agents' own transcripts (a frequent word on most lines,
  // long tool outputs), where the searches for every hit have far more to write.
  std::vector<stdfs::path> corpora, made;
  for (int i = 1; i < argc; ++i) corpora.emplace_back(argv[i]);
  if (corpora.empty()) {
    const char* mb = std::getenv("BRINVEL_BENCH_MB");
    const char* agents_mb = std::getenv("BRINVEL_BENCH_AGENTS_MB");
    for (auto [frequencies, size] : {std::pair{"even", mb && *mb ? mb : "512"},
                                     std::pair{"agents", agents_mb && *agents_mb ? agents_mb : "256"}}) {
      auto c = make_corpus(frequencies, size);
      if (c.empty()) return 1;
      corpora.push_back(c);
      made.push_back(c);
    }
  }
  int rc = 0;
  for (const auto& c : corpora) rc = std::max(rc, run_corpus(c));
  std::error_code ec;
  for (const auto& c : made) stdfs::remove_all(c, ec);
  return rc;
}

namespace {

int run_corpus(const stdfs::path& corpus) {
  auto info = Json::parse(read_file(corpus / "corpus.json"), nullptr, false);
  if (info.is_discarded()) {
    std::fprintf(stderr, "%s has no corpus.json: write it with bench/make_corpus.py\n", corpus.c_str());
    return 1;
  }
  const std::string invoke = bench_child::invoke_beside_bench(), home = bench_child::fresh_home();
  const char* before_env = std::getenv("BRINVEL_BENCH_BEFORE");
  const std::string before = before_env ? before_env : "";
  if (invoke.empty() || home.empty()) return 2;
  const std::string claude_dir = (corpus / "claude").string(), codex_dir = (corpus / "codex").string();
  const std::string claude_projects = claude_dir + "/projects", codex_sessions = codex_dir + "/sessions";
  const bool with_codex = stdfs::exists(codex_sessions);
  // An agent store with no sessions, for the start-up rows.
  char empty_tmpl[] = "/tmp/brinvel-bench-empty-XXXXXX";
  const std::string empty_dir = ::mkdtemp(empty_tmpl) ? std::string(empty_tmpl) : std::string();
  if (empty_dir.empty()) return 2;
  stdfs::create_directories(empty_dir + "/projects");
  stdfs::create_directories(empty_dir + "/sessions");

  int rounds = 5;
  if (const char* r = std::getenv("BRINVEL_BENCH_RUNS"); r && *r) rounds = std::max(1, std::atoi(r));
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
      {"frequent, every hit", info.value("frequent", "to"), all},
  };
  std::printf("corpus: %s (words drawn %s), %.0f MB of Claude Code transcripts in %d files, %.0f MB of Codex "
              "rollouts in %d files\n",
              corpus.c_str(), info.value("frequencies", std::string("even")).c_str(),
              info.value("claude_bytes", 0.0) / 1e6, info.value("claude_files", 0),
              info.value("codex_bytes", 0.0) / 1e6, info.value("codex_files", 0));
  std::printf("through %s in a fresh HOME; medians of %d rounds of per-round ratios\n", invoke.c_str(), rounds);
  std::printf("load average before: %s\n", load_average().c_str());
  // One pass to bring the files into the page cache.
  run_program({"rg", "-j1", "-c", "-i", "-F", "zeppelin", claude_projects});
  if (with_codex) run_program({"rg", "-j1", "-c", "-i", "-F", "zeppelin", codex_sessions});

  std::vector<pid_t> busy;
  if (const char* b = std::getenv("BRINVEL_BENCH_BUSY"); b && *b && *b != '0') {
    busy = start_busy_cores();
    std::printf("every core of this process kept busy by %zu spinning children\n", busy.size());
  }

  if (!before.empty()) std::printf("before: %s, alternated in the same rounds\n", before.c_str());
  std::printf("%-19s %-32s %9s %9s %9s %9s %8s %11s %9s %9s %9s\n", "query", "search", "median s", "÷ rg-j1", "÷ rg",
              "peak MiB", "hits", "reply bytes", "÷ before", "cpu s", "cpu ÷ rg");
  const char* only = std::getenv("BRINVEL_BENCH_ONLY");
  for (const auto& q : queries) {
    if (only && *only && std::string(q.label).find(only) == std::string::npos) continue;
    // A search for every hit is measured against ripgrep printing every
    // matching line (read to the end, as our reply is); a limited one
    // against its count, which reads the same files and prints little.
    const bool every = q.limit == all;
    auto rg = [&](const char* jobs, const std::string& dir) {
      std::vector<std::string> a = {"rg"};
      if (*jobs) a.push_back(jobs);
      if (!every) a.push_back("-c");
      for (const char* f : {"-i", "-F"}) a.push_back(f);
      a.push_back(q.text);
      a.push_back(dir);
      return a;
    };
    auto provider_args = [&](const char* id) {
      return Json{{"providerId", id}, {"query", q.text}, {"maxResults", q.limit}};
    };
    // Each of ours with the two ripgrep runs over the same store.
    struct Group {
      Search ours, rg1, rgn;
    };
    std::vector<Group> groups = {
        {{"search_sessions_content", "search_sessions_content", Json{{"query", q.text}, {"maxResults", q.limit}}, {},
          "CLAUDE_CONFIG_DIR", claude_dir, "{\"project\":"},
         {"rg -j1 (claude)", "", {}, rg("-j1", claude_projects), "", "", ""},
         {"rg (claude)", "", {}, rg("", claude_projects), "", "", ""}},
        {{"search_provider_sessions claude", "search_provider_sessions", provider_args("claude-code"), {},
          "CLAUDE_CONFIG_DIR", claude_dir, "{\"session_id\":"},
         {"rg -j1 (claude)", "", {}, rg("-j1", claude_projects), "", "", ""},
         {"rg (claude)", "", {}, rg("", claude_projects), "", "", ""}},
    };
    if (with_codex)
      groups.push_back({{"search_provider_sessions codex", "search_provider_sessions", provider_args("codex"), {},
                         "CODEX_HOME", codex_dir, "{\"session_id\":"},
                        {"rg -j1 (codex)", "", {}, rg("-j1", codex_sessions), "", "", ""},
                        {"rg (codex)", "", {}, rg("", codex_sessions), "", "", ""}});
    auto once = [&](const Search& s, const std::string& binary) -> Measure {
      if (s.row.empty()) return run_program(s.rg_args);
      return run_invoke(binary, {"HOME=" + home, s.env_var + "=" + s.env_dir}, s.row, s.args, s.hit_head);
    };
    for (const auto& g : groups) {
      Tally ours, rg1, rgn, old, empty;
      std::vector<double> ratio1, ration, old1, oldn, against_old, less1, lessn, cpun, old_cpun;
      Search on_empty = g.ours;
      on_empty.env_dir = empty_dir;
      for (int r = 0; r < rounds; ++r) {
        // Alternate who goes first, so neither always runs on a cache the other warmed.
        const Search* order[3] = {&g.ours, &g.rg1, &g.rgn};
        if (r % 2) std::swap(order[0], order[2]);
        Measure m[3], mb;
        // The earlier build runs first in odd rounds and last in even ones.
        if (!before.empty() && r % 2) mb = once(g.ours, before);
        for (int k = 0; k < 3; ++k) m[k] = once(*order[k], invoke);
        if (!before.empty() && !(r % 2)) mb = once(g.ours, before);
        const Measure me = once(on_empty, invoke);
        Measure mo, m1, mn;
        for (int k = 0; k < 3; ++k) {
          if (order[k] == &g.ours) mo = m[k];
          else if (order[k] == &g.rg1) m1 = m[k];
          else mn = m[k];
        }
        auto add = [](Tally& t, const Measure& x) {
          t.ok = t.ok && x.ok;
          t.seconds.push_back(x.seconds);
          t.cpu.push_back(x.cpu_seconds);
          t.peak_kib = std::max(t.peak_kib, x.max_rss_kib);
          t.hits = x.hits;
          t.bytes = x.reply_bytes;
        };
        add(ours, mo);
        add(rg1, m1);
        add(rgn, mn);
        add(empty, me);
        if (mo.ok && m1.ok && mn.ok) {
          ratio1.push_back(mo.seconds / m1.seconds);
          ration.push_back(mo.seconds / mn.seconds);
          if (mn.cpu_seconds > 0) cpun.push_back(mo.cpu_seconds / mn.cpu_seconds);
          if (me.ok) {
            less1.push_back((mo.seconds - me.seconds) / m1.seconds);
            lessn.push_back((mo.seconds - me.seconds) / mn.seconds);
          }
        }
        if (!before.empty()) {
          add(old, mb);
          if (mb.ok && m1.ok && mn.ok && mo.ok) {
            old1.push_back(mb.seconds / m1.seconds);
            oldn.push_back(mb.seconds / mn.seconds);
            against_old.push_back(mo.seconds / mb.seconds);
            if (mn.cpu_seconds > 0) old_cpun.push_back(mb.cpu_seconds / mn.cpu_seconds);
          }
        }
      }
      auto row = [&](const std::string& name, const Tally& t, double r1, double rn, double rb, double rc = 0) {
        if (!t.ok) {
          std::printf("%-19s %-32s failed\n", q.label, name.c_str());
          return;
        }
        std::printf("%-19s %-32s %9.3f %9.2f %9.2f %9.1f %8llu %11llu", q.label, name.c_str(), median(t.seconds), r1,
                    rn, t.peak_kib / 1024.0, t.hits, t.bytes);
        if (rb > 0) std::printf(" %9.2f", rb);
        else std::printf(" %9s", "");
        std::printf(" %9.3f", median(t.cpu));
        if (rc > 0) std::printf(" %9.2f", rc);
        std::printf("\n");
      };
      row(g.rg1.name, rg1, 1.0, 0, 0);
      row(g.rgn.name, rgn, 0, 1.0, 0);
      if (!before.empty()) row(g.ours.name + " (before)", old, median(old1), median(oldn), 0, median(old_cpun));
      row(g.ours.name, ours, median(ratio1), median(ration), before.empty() ? 0 : median(against_old), median(cpun));
      row(g.ours.name + " (empty store)", empty, 0, 0, 0);
      if (!less1.empty()) {
        std::vector<double> rest;
        for (size_t k = 0; k < ours.seconds.size() && k < empty.seconds.size(); ++k)
          rest.push_back(ours.seconds[k] - empty.seconds[k]);
        std::printf("%-19s %-32s %9.3f %9.2f %9.2f\n", q.label, (g.ours.name + " less start-up").c_str(), median(rest),
                    median(less1), median(lessn));
      }
      std::fflush(stdout);
    }
  }
  for (pid_t p : busy) ::kill(p, SIGKILL);
  for (pid_t p : busy) ::waitpid(p, nullptr, 0);
  std::printf("load average after: %s\n", load_average().c_str());
  std::error_code ec;
  stdfs::remove_all(home, ec);
  stdfs::remove_all(empty_dir, ec);
  return 0;
}

}  // namespace
