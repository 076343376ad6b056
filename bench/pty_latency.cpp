// Keystroke to echo through brinvel-pty-host: write one key to a shell's
// terminal and wait for its echo to come back through the client. Reports the
// median and the 99th percentile of the round trips.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "pty_bench_support.h"

using namespace brinvel;

namespace {

void BM_KeystrokeEcho(benchmark::State& state) {
  bench::Host host;
  auto b = host.backend();
  pty_backend::SpawnParams p;
  p.file = "cat";  // the terminal's own echo answers each key
  auto id = b->spawn(p).value();
  auto sub = b->subscribe_output(id).value();
  std::vector<double> samples;
  char key = 'a';
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)b->write(id, std::string(1, key));
    for (;;) {
      auto got = sub.recv(std::chrono::seconds(5));
      if (got.kind != pty_backend::OutputChannel::Received::Kind::Item) {
        state.SkipWithError("no echo");
        break;
      }
      if (got.item.find(key) != std::string::npos) break;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    samples.push_back(secs * 1e6);
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
  }
  (void)b->kill(id);
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}

}  // namespace

BENCHMARK(BM_KeystrokeEcho)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
