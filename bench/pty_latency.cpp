// Keystroke to echo through brinvel-pty-host: write one key to a terminal and
// wait for its echo to come back through the client. Each round is also taken
// directly on a pseudo-terminal of this process (the reference: write to the
// master, read the echo back), so both see the same machine load. Reports the
// median and the 99th percentile of both and their ratios.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "pty_backend/pty_process.h"

#include "pty_bench_support.h"

using namespace brinvel;

namespace {

double percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

// One key written to the master and its echo read back from it.
double direct_echo(int master, char key) {
  auto start = std::chrono::steady_clock::now();
  if (::write(master, &key, 1) != 1) return -1;
  char got = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    if (::read(master, &got, 1) == 1 && got == key) break;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KeystrokeEcho(benchmark::State& state) {
  auto pair = pty_backend::open_pty(24, 80).value();
  pty_backend::CommandLine cat_cmd{"cat", {}, std::nullopt, {}};
  auto direct_child = pty_backend::ChildProcess::start(cat_cmd, pair.slave.get()).value();
  pair.slave.reset();
  std::vector<double> direct_samples;
  bench::Host host;
  auto b = host.backend();
  pty_backend::SpawnParams p;
  p.file = "cat";  // the terminal's own echo answers each key
  auto id = b->spawn(p).value();
  auto sub = b->subscribe_output(id).value();
  std::vector<double> samples;
  char key = 'a';
  for (auto _ : state) {
    double d = direct_echo(pair.master.get(), key);
    if (d < 0) {
      state.SkipWithError("no direct echo");
      break;
    }
    direct_samples.push_back(d * 1e6);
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
  (void)direct_child->kill();
  if (samples.empty() || direct_samples.empty()) return;
  double p50 = percentile(samples, 50), p99 = percentile(samples, 99);
  double d50 = percentile(direct_samples, 50), d99 = percentile(direct_samples, 99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["p50_ratio"] = p50 / d50;
  state.counters["p99_ratio"] = p99 / d99;
}

}  // namespace

BENCHMARK(BM_KeystrokeEcho)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
