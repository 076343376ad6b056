// Memory of 50 idle terminals (shells waiting for input): the resident set
// of brinvel-pty-host before and after, and the cost per terminal (the
// reference); then the same for the in-process terminals, measured in this
// process, with its thread count, and the per-terminal cost's ratio to the
// host's from the same run.
#include <benchmark/benchmark.h>

#include <fstream>

#include "pty_backend/in_process.h"

#include "pty_bench_support.h"

using namespace brinvel;

namespace {

double status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size()));
  return 0;
}
double rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

// The host's cost per terminal, for the in-process figure's ratio.
double host_per_terminal_kib = 0;

std::vector<std::uint32_t> spawn_idle_shells(pty_backend::PtyBackend& b) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 50; ++i) {
    pty_backend::SpawnParams p;
    p.file = "sh";
    ids.push_back(b.spawn(p).value());
  }
  // Let every shell print its prompt and settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return ids;
}

void BM_HostWith50IdleTerminals(benchmark::State& state) {
  for (auto _ : state) {
    bench::Host host;
    auto b = host.backend();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double before = rss_kib(host.pid());
    auto ids = spawn_idle_shells(*b);
    double after = rss_kib(host.pid());
    state.counters["rss_before_MiB"] = before / 1024;
    state.counters["rss_with_50_MiB"] = after / 1024;
    state.counters["per_terminal_KiB"] = host_per_terminal_kib = (after - before) / 50;
    for (auto id : ids) (void)b->kill(id);
  }
}

void BM_InProcessWith50IdleTerminals(benchmark::State& state) {
  for (auto _ : state) {
    pty_backend::InProcessBackend b;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t self = ::getpid();
    double before = rss_kib(self), threads_before = status_field(self, "Threads:");
    auto ids = spawn_idle_shells(b);
    double after = rss_kib(self), threads_after = status_field(self, "Threads:");
    state.counters["rss_before_MiB"] = before / 1024;
    state.counters["rss_with_50_MiB"] = after / 1024;
    state.counters["per_terminal_KiB"] = (after - before) / 50;
    state.counters["threads_added"] = threads_after - threads_before;
    if (host_per_terminal_kib > 0) state.counters["per_terminal_vs_host"] = (after - before) / 50 / host_per_terminal_kib;
    for (auto id : ids) (void)b.kill(id);
  }
}

}  // namespace

BENCHMARK(BM_HostWith50IdleTerminals)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessWith50IdleTerminals)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
