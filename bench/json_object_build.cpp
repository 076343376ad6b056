// Building an object of N keys from a caller's map (`obj[k] = v`, as the
// rows that write an agent's `env` or `headers` do) against building an array
// of as many items, in the same run: the object keeps its keys in insertion
// order, which must not make its build cost grow faster than the array's
// (100,000 entries took over a minute when every insert walked the stored
// keys). The "ratio" counter is object ÷ array, alternated round by round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "base/json.h"

namespace {

using namespace brinvel;

std::map<std::string, std::string> caller_map(int n) {
  std::map<std::string, std::string> m;
  for (int i = 0; i < n; ++i) m.emplace("KEY_" + std::to_string(i), "value " + std::to_string(i));
  return m;
}

template <class Build>
double seconds_to(Build build) {
  const auto start = std::chrono::steady_clock::now();
  Json built = build();
  benchmark::DoNotOptimize(built);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ObjectBuildAgainstArray(benchmark::State& state) {
  const auto given = caller_map(static_cast<int>(state.range(0)));
  double object_total = 0, array_total = 0;
  for (auto _ : state) {
    object_total += seconds_to([&] {
      Json o = Json::object();
      for (const auto& [k, v] : given) o[k] = v;
      return o;
    });
    // The same texts as items: each key and its value.
    array_total += seconds_to([&] {
      Json a = Json::array();
      for (const auto& [k, v] : given) {
        a.push_back(k);
        a.push_back(v);
      }
      return a;
    });
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["object_ms"] = object_total / rounds * 1e3;
  state.counters["array_ms"] = array_total / rounds * 1e3;
  state.counters["ratio"] = object_total / array_total;
}
BENCHMARK(BM_ObjectBuildAgainstArray)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
