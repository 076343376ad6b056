// Memory of brinvel-pty-host with 50 idle terminals (shells waiting for
// input): its resident set before and after, and the cost per terminal.
#include <benchmark/benchmark.h>

#include <fstream>

#include "pty_bench_support.h"

using namespace brinvel;

namespace {

double rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

void BM_HostWith50IdleTerminals(benchmark::State& state) {
  for (auto _ : state) {
    bench::Host host;
    auto b = host.backend();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double before = rss_kib(host.pid());
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 50; ++i) {
      pty_backend::SpawnParams p;
      p.file = "sh";
      ids.push_back(b->spawn(p).value());
    }
    // Let every shell print its prompt and settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double after = rss_kib(host.pid());
    state.counters["rss_before_MiB"] = before / 1024;
    state.counters["rss_with_50_MiB"] = after / 1024;
    state.counters["per_terminal_KiB"] = (after - before) / 50;
    for (auto id : ids) (void)b->kill(id);
  }
}

}  // namespace

BENCHMARK(BM_HostWith50IdleTerminals)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
