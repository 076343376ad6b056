// The invoke guard's cost per invocation of an inline command: the label
// checks, the in-flight record (two short lock operations) and the dispatch.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/runtime.h"
#include "commands/dispatcher.h"
#include "commands/invoke_guard.h"
#include "headless/headless_app.h"
#include "commands/plugins.h"

namespace {

using namespace brinvel;

void BM_RouteInlineCommand(benchmark::State& state) {
  shell::HeadlessApp app;
  commands::CommandTable table;
  table.add("ping", commands::Kind::Inline, [] { return 1; });
  commands::Dispatcher dispatcher(table, app, Runtime::global());
  commands::PluginHost plugins(app, Runtime::global(), std::filesystem::temp_directory_path() / "brinvel-bench-stores");
  commands::InvokeRouter router(dispatcher, plugins);
  for (auto _ : state) {
    commands::Invocation inv;
    inv.command = "ping";
    inv.caller = {"main", "main", "brinvel://localhost/index.html", true};
    inv.respond = [](commands::Reply r) { benchmark::DoNotOptimize(r.body.data()); };
    router.route(std::move(inv));
  }
}
BENCHMARK(BM_RouteInlineCommand);

void BM_OldestInflightCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(commands::oldest_inflight_command());
}
BENCHMARK(BM_OldestInflightCommand);

}  // namespace

BENCHMARK_MAIN();
