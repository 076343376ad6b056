// Session library benchmarks.
//   Full-text search over generated Claude Code transcripts (1 GiB by
//   default; BRINVEL_BENCH_SEARCH_BYTES sets another size), cold (pages
//   dropped with posix_fadvise before each pass) and warm, against a plain
//   sequential read of the same files, which is the physical limit.
//   Archive of a 100,000-line conversation into sessions.db.
// Every benchmark reports bytes/s; at the end the search/read ratios are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "database/database.h"
#include "providers/claude_code/transcript_store.h"
#include "sessions/analysis.h"
#include "sessions/archive.h"

namespace stdfs = std::filesystem;
using namespace brinvel;

namespace {

// The generated transcript tree that the search and read benchmarks share. `bytes` is the sum of
// the lines written to `files`, so it serves as the size of one full pass over the tree.
struct Corpus {
  stdfs::path root;
  std::vector<stdfs::path> files;
  std::uint64_t bytes = 0;
};

// Builds record n as one JSON line. The text is a fixed function of n, so every run generates the
// same corpus. Even n gives a user record and odd n an assistant one, and each names the record
// before it as parent: u5 points to u4.
std::string record_line(std::uint64_t n) {
  static const char* words[] = {"refactor", "parser", "token", "cache", "thread", "socket", "render", "module",
                                "schema", "query", "buffer", "layout", "commit", "branch", "deploy", "config"};
  std::string text;
  for (int i = 0; i < 40; ++i) {
    // 13 shares no factor with 16, so any 16 consecutive steps visit all 16 words. With 40 steps
    // every record holds every word at least twice, which is why "parser" matches each line. For n
    // = 1 the text starts at index 7, "module", then (7 + 13) % 16 = 4, "thread".
    text += words[(n * 7 + static_cast<std::uint64_t>(i) * 13) % 16];
    text += ' ';
  }
  bool user = n % 2 == 0;
  return std::string(R"({"type":")") + (user ? "user" : "assistant") + R"(","uuid":"u)" + std::to_string(n) +
         R"(","parentUuid":"u)" + std::to_string(n ? n - 1 : 0) +
         R"(","sessionId":"s","timestamp":"2025-06-01T10:00:00Z","message":{"role":")" + (user ? "user" : "assistant") +
         R"(","content":[{"type":"text","text":")" + text + R"("}]}})" + "\n";
}

// Generates the tree on the first call and returns the same object afterwards, so all benchmarks
// measure the same files.
Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    std::uint64_t target = 1ULL << 30;
    // Text that does not start with a number parses as 0, which leaves the corpus without files.
    if (auto v = env::get("BRINVEL_BENCH_SEARCH_BYTES")) target = std::strtoull(v->c_str(), nullptr, 10);
    char tmpl[] = "/tmp/brinvel-bench-search-XXXXXX";
    out.root = ::mkdtemp(tmpl);
    std::uint64_t n = 0;
    int project = 0, session = 0;
    constexpr std::uint64_t kFileBytes = 8ULL << 20;
    while (out.bytes < target) {
      auto dir = out.root / ("-proj-" + std::to_string(project));
      stdfs::create_directories(dir);
      auto file = dir / ("session-" + std::to_string(session) + ".jsonl");
      std::ofstream os(file, std::ios::binary);
      std::uint64_t written = 0;
      // Both limits are tested before a line is written, so a file or the whole corpus can pass
      // its limit by part of one line. The default 1 GiB gives 128 files of about 8 MiB, the last
      // one a little shorter.
      while (written < kFileBytes && out.bytes + written < target) {
        auto line = record_line(n++);
        os << line;
        written += line.size();
      }
      out.bytes += written;
      out.files.push_back(file);
      // Sixteen sessions share a project folder, so 128 files fill -proj-0 to -proj-7.
      if (++session % 16 == 0) ++project;
    }
    return out;
  }();
  return c;
}

// Evicts the corpus from the page cache. The sync comes first because the kernel does not drop
// dirty pages on this advice, and freshly generated files may still have some. Length 0 means up
// to the end of the file.
void drop_pages(const Corpus& c) {
  for (const auto& f : c.files) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::map<std::string, double> g_rates;

void record_rate(benchmark::State& state, const std::string& name, std::uint64_t bytes_per_pass) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_pass * state.iterations()));
  g_rates[name] = static_cast<double>(bytes_per_pass);
}

// Reads the files one after another on the calling thread through one reused buffer. The total is
// returned so that the caller can keep the reads observable to the optimizer.
std::uint64_t sequential_read(const Corpus& c) {
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (const auto& f : c.files) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  return total;
}

void run_timed(benchmark::State& state, bool cold, bool search) {
  // Fetched before the loop, so generating the corpus is never counted as benchmark time.
  auto& c = corpus();
  for (auto _ : state) {
    if (cold) {
      // Eviction happens with the clock stopped; only the read or search that follows it is
      // measured.
      state.PauseTiming();
      drop_pages(c);
      state.ResumeTiming();
    }
    if (search) {
      // A word that never occurs: every line is read and tested.
      auto hits = sessions::search_transcripts(c.root, "zeppelin", 50);
      benchmark::DoNotOptimize(hits);
    } else {
      benchmark::DoNotOptimize(sequential_read(c));
    }
  }
  record_rate(state, std::string(search ? "search" : "read") + (cold ? "_cold" : "_warm"), c.bytes);
}

void BM_SequentialReadWarm(benchmark::State& s) { run_timed(s, false, false); }
void BM_SearchWarm(benchmark::State& s) { run_timed(s, false, true); }
void BM_SequentialReadCold(benchmark::State& s) { run_timed(s, true, false); }
void BM_SearchCold(benchmark::State& s) { run_timed(s, true, true); }

// A hit on every line: the JSON path is taken for each line until the limit.
void BM_SearchEveryLineMatches(benchmark::State& state) {
  auto& c = corpus();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto hits = sessions::search_transcripts(c.root, "parser", 20000);
    benchmark::DoNotOptimize(hits);
  }
  // The bytes of the lines examined until the limit (about one line a hit).
  bytes = 20000ULL * record_line(1).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ArchiveConversation(benchmark::State& state) {
  char tmpl[] = "/tmp/brinvel-bench-archive-XXXXXX";
  stdfs::path dir = ::mkdtemp(tmpl);
  auto transcript = dir / "conversation.jsonl";
  std::uint64_t bytes = 0;
  {
    // The inner scope closes the stream, so the transcript is completely flushed before the first
    // iteration reads it.
    std::ofstream os(transcript, std::ios::binary);
    for (std::uint64_t n = 0; n < 100000; ++n) {
      auto line = record_line(n);
      bytes += line.size();
      os << line;
    }
  }
  auto db = db::Database::open((dir / "sessions.db").string());
  if (!db.ok()) {
    state.SkipWithError(db.error().text().shown(words_for_test()).c_str());
    return;
  }
  for (auto _ : state) {
    // Reading the transcript is inside the loop, so the figure covers parsing and archiving
    // together. Every pass uses the same session id and the same open database.
    auto messages = providers::claude::read_claude_chain_messages(transcript);
    sessions::archive_session_messages(*db, "bench", "/bench", *messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(100000 * state.iterations()));
  stdfs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SequentialReadWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is used because a cold pass mostly waits for the disk, which CPU time would miss. The
// count is fixed at two, so the library does not choose it.
BENCHMARK(BM_SequentialReadCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SearchCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SearchEveryLineMatches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveConversation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Prints search time over sequential-read time for the warm and cold passes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Kept per benchmark in that benchmark's time unit. The compared pairs both use milliseconds,
    // so the unit cancels out in the ratio.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* search, const char* read) {
      auto s = find(search), r = find(read);
      // A benchmark left out by a filter yields 0 from find, and its ratio is then not printed. A
      // search of 600 ms against a read of 200 ms prints 3.00x.
      if (s > 0 && r > 0) std::printf("%s / %s: search takes %.2fx the time of a plain read\n", search, read, s / r);
    };
    ratio("BM_SearchWarm", "BM_SequentialReadWarm");
    ratio("BM_SearchCold", "BM_SequentialReadCold");
  }

 private:
  // Matches by prefix because the library appends settings to the registered name, such as
  // "/iterations:2/real_time".
  double find(const std::string& prefix) {
    for (auto& [k, v] : times_)
      if (k.rfind(prefix, 0) == 0) return v;
    return 0;
  }
  std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
  log::set_stderr_level(log::Level::Error);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The tree is removed only after all benchmarks have finished, since they share it.
  if (!corpus().root.empty()) stdfs::remove_all(corpus().root);
  return 0;
}
