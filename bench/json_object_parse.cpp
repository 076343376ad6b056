// Parsing an object against parsing an array of the same length, in the same
// run: the object's members are kept in insertion order, which must not make
// its parse cost grow faster than the array's (a body of many keys from a
// client without a token would otherwise hold a thread for seconds). The
// "ratio" counter is object ÷ array, alternated round by round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/json.h"

namespace {

using namespace brinvel;

std::string object_text(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

// The same bytes per item as the object: the key's text as a string item.
std::string array_text(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\",0";
  return s + "]";
}

double seconds_to_parse(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  auto parsed = parse_json(text);
  benchmark::DoNotOptimize(parsed);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ObjectAgainstArray(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string object = object_text(n), array = array_text(n);
  double object_total = 0, array_total = 0;
  for (auto _ : state) {
    object_total += seconds_to_parse(object);
    array_total += seconds_to_parse(array);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["object_ms"] = object_total / rounds * 1e3;
  state.counters["array_ms"] = array_total / rounds * 1e3;
  state.counters["ratio"] = object_total / array_total;
}
BENCHMARK(BM_ObjectAgainstArray)->Arg(1000)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);

// An object whose keys repeat (each key twice): the fold that keeps a key's
// first place and last value, against the array.
void BM_RepeatedKeysAgainstArray(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string object = "{";
  for (int i = 0; i < n; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i % (n / 2)) + "\":0";
  object += "}";
  const std::string array = array_text(n);
  double object_total = 0, array_total = 0;
  for (auto _ : state) {
    object_total += seconds_to_parse(object);
    array_total += seconds_to_parse(array);
  }
  state.counters["ratio"] = object_total / array_total;
}
BENCHMARK(BM_RepeatedKeysAgainstArray)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
