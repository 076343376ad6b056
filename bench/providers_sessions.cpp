// Listing and titling the agents' session stores: 5,000 Claude Code
// transcripts and 5,000 Codex rollouts (about 1 GB in all), read cold (pages
// evicted from the cache before each run) and warm. The *Reference cases run
// the listing as it was before the shared reader, as the ratio's base.
//   BRINVEL_BENCH_DIR       where the fixture tree is made (default: a temp dir)
//   BRINVEL_BENCH_SESSIONS  sessions per agent (default 5000)
//   BRINVEL_BENCH_KB        size of each session file in KiB (default 100)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "providers/claude_code/provider.h"
#include "providers/codex/provider.h"
#include "providers_listing_reference.h"

namespace stdfs = std::filesystem;
using namespace brinvel;
using namespace brinvel::providers;

namespace {

// Unset and empty both give the fallback; other text is read as a decimal number, so text without
// leading digits gives 0.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Writes one Claude Code and one Codex file per session and points both agents' environment
// variables at the tree. The id lists serve the title benchmarks, and the file list serves
// evict().
struct Fixture {
  stdfs::path root;
  size_t sessions;
  std::vector<stdfs::path> files;
  std::vector<std::string> claude_ids, codex_ids;

  Fixture() {
    sessions = env_size("BRINVEL_BENCH_SESSIONS", 5000);
    size_t kb = env_size("BRINVEL_BENCH_KB", 100);
    if (const char* d = std::getenv("BRINVEL_BENCH_DIR"); d && *d) {
      root = d;
    } else {
      std::string tmpl = (stdfs::temp_directory_path() / "brinvel-bench-XXXXXX").string();
      // mkdtemp replaces the X's in place and creates the folder, which is why the template is a
      // writable string.
      root = ::mkdtemp(tmpl.data());
    }
    ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
    // A fixed seed gives the same filler text in every run, so file contents stay comparable
    // between runs.
    std::mt19937 rng(7);
    std::string filler(200, 'x');
    for (auto& c : filler) c = static_cast<char>('a' + rng() % 26);
    for (size_t i = 0; i < sessions; ++i) {
      // The prefix is 24 characters and the number is padded to 12, so an id takes 36 plus the
      // terminator and fits. Session 7 ends in 000000000007.
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
      // Sessions are spread over 50 projects: with 5,000 sessions each gets 100, and session 123
      // belongs to project-23.
      std::string project = "/home/dev/project-" + std::to_string(i % 50);
      // Claude Code transcript.
      auto cpath = root / "claude/projects" / ("-home-dev-project-" + std::to_string(i % 50)) / (std::string(id) + ".jsonl");
      // The id is recorded before the existence check, so the list is also complete when an
      // earlier tree is reused.
      claude_ids.push_back(id);
      // An existing file is kept as it is. In a reused folder a new BRINVEL_BENCH_KB therefore
      // affects only files not yet written.
      if (!stdfs::exists(cpath)) {
        stdfs::create_directories(cpath.parent_path());
        std::ofstream out(cpath);
        out << R"({"type":"user","uuid":"u0","parentUuid":null,"cwd":")" << project
            << R"(","sessionId":")" << id << R"(","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":"Session )"
            << i << R"( question about the parser"}})" << "\n";
        size_t n = 0;
        // Only the assistant lines count towards the size, and the line that reaches the target is
        // written whole, so a file ends slightly above it. A size of 0 leaves just the user line.
        for (size_t bytes = 0; bytes < kb * 1024; ++n) {
          std::string line = R"({"type":"assistant","uuid":"a)" + std::to_string(n) + R"(","parentUuid":"u0","timestamp":"2026-01-01T00:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":")" + filler + R"("}]}})";
          out << line << "\n";
          bytes += line.size() + 1;
        }
      }
      // Codex rollout.
      auto xpath = root / "codex/sessions/2026/01" / std::to_string(i % 28 + 1) /
                   ("rollout-2026-01-01T00-00-00-" + std::string(id) + ".jsonl");
      codex_ids.push_back(id);
      if (!stdfs::exists(xpath)) {
        stdfs::create_directories(xpath.parent_path());
        std::ofstream out(xpath);
        out << R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":")" << id << R"(","cwd":")"
            << project << R"("}})" << "\n";
        // The single user message in the rollout; all the lines written after it are assistant
        // messages.
        out << R"({"timestamp":"2026-01-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Rollout )"
            << i << R"( task"}]}})" << "\n";
        for (size_t bytes = 0; bytes < kb * 1024;) {
          std::string line = R"({"timestamp":"2026-01-01T00:00:02Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + filler + R"("}]}})";
          out << line << "\n";
          bytes += line.size() + 1;
        }
      }
      // Both paths are added whether or not they were just written, so evict() covers a reused
      // tree as well.
      files.push_back(cpath);
      files.push_back(xpath);
    }
  }

  // Drops the files' pages from the page cache so the next read goes to disk.
  void evict() const {
    // Dirty pages are not dropped by POSIX_FADV_DONTNEED, so freshly written files are synced
    // first. Offset 0 with length 0 covers the file to its end. A file that can't be opened is
    // skipped.
    for (const auto& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY);
      if (fd < 0) continue;
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
};

// The tree is built on the first call and shared by all benchmarks in the process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `body` once per iteration and adds up the item counts it returns. The fixture is fetched
// before the loop, so building the tree is not timed.
template <class F>
void run(benchmark::State& state, bool cold, F&& body) {
  auto& fx = fixture();
  size_t items = 0;
  for (auto _ : state) {
    if (cold) {
      // Eviction goes through every file and syncs it, so the clock is stopped for it.
      state.PauseTiming();
      fx.evict();
      state.ResumeTiming();
    }
    items += body();
  }
  // The total over all iterations, from which the library works out items per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}

// Each session returned counts as one item. DoNotOptimize keeps the compiler from discarding the
// otherwise unused result.
void BM_ClaudeListAndTitleAll(benchmark::State& state) {
  ClaudeCodeProvider p;
  run(state, state.range(0) == 1, [&] {
    auto r = p.list_all_sessions().value();
    benchmark::DoNotOptimize(r);
    return r.size();
  });
}

// Same tree, same cold or warm switch and same item count as the case above, so the two rates can
// be divided directly.
void BM_ClaudeListAndTitleAllReference(benchmark::State& state) {
  run(state, state.range(0) == 1, [&] {
    auto r = reference::claude_list_all_sessions().value();
    benchmark::DoNotOptimize(r);
    return r.size();
  });
}

void BM_ClaudeListMetadataOnly(benchmark::State& state) {
  ClaudeCodeProvider p;
  run(state, state.range(0) == 1, [&] {
    auto r = p.list_sessions("").value();
    benchmark::DoNotOptimize(r);
    return r.size();
  });
}

void BM_ClaudeSessionTitle(benchmark::State& state) {
  ClaudeCodeProvider p;
  auto& fx = fixture();
  size_t i = 0;
  run(state, state.range(0) == 1, [&] {
    // A stride of 97 jumps around the list: 0, 97, 194 and so on, with call 52 wrapping to 44 of
    // 5,000. As 97 shares no factor with 5,000, every id is visited before one repeats.
    auto& id = fx.claude_ids[(i++ * 97) % fx.claude_ids.size()];
    auto t = p.session_title(id, "/home/dev/project-0").value();
    benchmark::DoNotOptimize(t);
    return size_t{1};
  });
}

void BM_CodexListAndTitleAll(benchmark::State& state) {
  CodexProvider p;
  run(state, state.range(0) == 1, [&] {
    auto r = p.list_all_sessions().value();
    benchmark::DoNotOptimize(r);
    return r.size();
  });
}

// Counts the sessions left after those with a blank folder are dropped; each fixture rollout has a
// folder, so none is lost here.
void BM_CodexListAndTitleAllReference(benchmark::State& state) {
  run(state, state.range(0) == 1, [&] {
    auto r = reference::codex_list_all_sessions().value();
    benchmark::DoNotOptimize(r);
    return r.size();
  });
}

void BM_CodexSessionTitle(benchmark::State& state) {
  CodexProvider p;
  auto& fx = fixture();
  size_t i = 0;
  run(state, state.range(0) == 1, [&] {
    // The same stride as in the Claude Code title case, so neighbouring calls ask for distant
    // sessions.
    auto& id = fx.codex_ids[(i++ * 97) % fx.codex_ids.size()];
    auto t = p.session_title(id, "").value();
    benchmark::DoNotOptimize(t);
    return size_t{1};
  });
}

}  // namespace

// Argument 1: cold (pages evicted before each run); 0: warm. Listings read
// files on several threads, so their rates are taken over wall time.
BENCHMARK(BM_ClaudeListAndTitleAll)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClaudeListAndTitleAllReference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClaudeListMetadataOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Registered warm only and without a fixed iteration count, so the library chooses how many
// lookups to run; the listings are fixed at three.
BENCHMARK(BM_ClaudeSessionTitle)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodexListAndTitleAll)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CodexListAndTitleAllReference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CodexSessionTitle)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
