// Costs of the command road: an inline call (decode + body + encode) through
// the dispatcher and through the invoke router, a task's round trip from
// dispatch to reply, building a table of the program's size, and the time
// from nothing to a ready dispatcher in the headless shell (in this process,
// and as a whole brinvel-invoke run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "startup/application.h"
#include "startup/setup.h"
#include "base/process.h"
#include "base/runtime.h"
#include "commands/dispatcher.h"
#include "commands/invoke_guard.h"
#include "context/app_config.h"
#include "context/permissions.h"
#include "headless/headless_app.h"
#include "commands/plugins.h"

using namespace brinvel;
using namespace brinvel::commands;

namespace {

// Times a command's path in stages: the dispatcher alone, the router in front of it, a task handed
// to a worker, the building of a large table, and a full start in this process or a new one.
// Fixture wires the parts for the first three, and make_invocation builds each in-process request
// as if the main window had sent it. Inline replies are read as soon as the call returns, while
// the task and start-up cases wait on a condition variable. The cases that run a command check its
// reply, so a refused call does not pass as a fast one.
struct Item {
  std::string path;
  std::uint32_t count = 0;
  std::optional<bool> flag;
  // The order here matches the key order in the exact reply text that BM_InlineInvoke_Dispatcher
  // compares.
  static constexpr auto fields =
      std::make_tuple(field("path", &Item::path), field("count", &Item::count), field("flag", &Item::flag));
};

void small_commands(CommandTable& t) {
  // The argument names must match the keys of kArgs, and their order the lambda's parameters.
  t.add("bench_inline", Kind::Inline,
        params(Arg<std::string>{"projectPath"}, Arg<std::uint32_t>{"count"}, Arg<std::optional<bool>>{"flag"}),
        [](std::string p, std::uint32_t n, std::optional<bool> f) { return Item{std::move(p), n, f}; });
  // The body is a single addition, so the round trip is nearly all handover; count 1 answers 2.
  t.add("bench_task", Kind::Task, params(Arg<std::uint32_t>{"count"}), [](std::uint32_t n) { return n + 1; });
}

const Json kArgs = Json{{"projectPath", "/home/user/projects/demo"}, {"count", 42}, {"flag", true}};

// Members are destroyed from the bottom up, so the router goes before the plugin host and
// dispatcher it was built from, and those before the table, runtime and app.
struct Fixture {
  shell::HeadlessApp app;
  Runtime runtime{4, 4};
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
  std::filesystem::path stores = std::filesystem::temp_directory_path() / "brinvel-bench-stores";
  std::unique_ptr<commands::PluginHost> plugins;
  std::unique_ptr<InvokeRouter> router;
  Fixture() {
    shell::WindowOptions o;
    // Must stay the same label that make_invocation names as the caller.
    o.label = "main";
    (void)app.create_window(o);
    small_commands(table);
    dispatcher = std::make_unique<Dispatcher>(table, app, runtime);
    plugins = std::make_unique<commands::PluginHost>(app, runtime, stores);
    router = std::make_unique<InvokeRouter>(*dispatcher, *plugins);
  }
};

Invocation make_invocation(const char* command, const Json& args, Responder respond) {
  Invocation inv;
  inv.command = command;
  // Copies the arguments, so each timed iteration includes one copy of the JSON.
  inv.args = args;
  inv.caller = {"main", "main", std::string(context::kAppOrigin) + "/index.html", true};
  inv.respond = std::move(respond);
  return inv;
}

void BM_InlineInvoke_Dispatcher(benchmark::State& state) {
  Fixture f;
  std::string last;
  for (auto _ : state) {
    // An inline command replies before dispatch returns, so last can be read without a lock or a
    // wait.
    f.dispatcher->dispatch(make_invocation("bench_inline", kArgs, [&](Reply r) { last = std::move(r.body); }));
    benchmark::DoNotOptimize(last);
  }
  if (last != R"({"path":"/home/user/projects/demo","count":42,"flag":true})") state.SkipWithError(last.c_str());
}
BENCHMARK(BM_InlineInvoke_Dispatcher);

void BM_InlineInvoke_Router(benchmark::State& state) {
  Fixture f;
  std::string last;
  for (auto _ : state) {
    // The same call as in BM_InlineInvoke_Dispatcher, so the difference between the two is the
    // router's share.
    f.router->route(make_invocation("bench_inline", kArgs, [&](Reply r) { last = std::move(r.body); }));
    benchmark::DoNotOptimize(last);
  }
  if (last.empty() || last[0] != '{') state.SkipWithError(last.c_str());
}
BENCHMARK(BM_InlineInvoke_Router);

// From dispatch() on the calling thread to the reply sent by a worker.
void BM_TaskRoundTrip(benchmark::State& state) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string last;
  const Json args = Json{{"count", 1}};
  for (auto _ : state) {
    {
      // Cleared before the dispatch; otherwise the previous round's true would end the wait at
      // once.
      std::lock_guard lk(mu);
      done = false;
    }
    f.dispatcher->dispatch(make_invocation("bench_task", args, [&](Reply r) {
      std::lock_guard lk(mu);
      last = std::move(r.body);
      done = true;
      // Notified with mu held, so the waiter cannot return and destroy cv during this call.
      cv.notify_one();
    }));
    std::unique_lock lk(mu);
    // The predicate covers a reply that came before the wait began, as well as spurious wake-ups.
    cv.wait(lk, [&] { return done; });
  }
  if (last != "2") state.SkipWithError(last.c_str());
}
// Wall time, because this thread sleeps while the worker runs and its CPU time would miss that.
BENCHMARK(BM_TaskRoundTrip)->UseRealTime();

// A table as large as the program's full one (803 rows).
void BM_BuildTableOfProgramSize(benchmark::State& state) {
  for (auto _ : state) {
    CommandTable t;
    for (int i = 0; i < 803; ++i) {
      auto name = "module_command_number_" + std::to_string(i);
      t.add(name.c_str(), Kind::Inline, params(Arg<std::string>{"projectPath"}, Arg<std::optional<std::uint32_t>>{"n"}),
            [](std::string p, std::optional<std::uint32_t>) { return p; });
    }
    // Looks up the last row added, as i runs from 0 to 802.
    benchmark::DoNotOptimize(t.find("module_command_number_802"));
  }
}
BENCHMARK(BM_BuildTableOfProgramSize)->Unit(benchmark::kMillisecond);

// What brinvel-invoke does before its first reply: headless shell with the
// main window, core setup, the application's dispatcher and router, one call.
void BM_StartToDispatcherReady_InProcess(benchmark::State& state) {
  for (auto _ : state) {
    // Everything is built and destroyed inside the iteration, so teardown is part of the time too.
    shell::HeadlessApp app;
    auto main_options = context::main_window_definition();
    main_options.visible = false;
    (void)app.create_window(main_options);
    (void)startup::setup_core(app, startup::SetupOptions{.instance = std::nullopt, .headless = true});
    startup::Application application(app);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Reply> reply;
    application.router().route(make_invocation("window_dispatch_healthy", Json::object(), [&](Reply r) {
      std::lock_guard lk(mu);
      reply = std::move(r);
      cv.notify_one();
    }));
    // Locked only after route returns: a reply sent on this thread locks mu itself and would
    // deadlock if it were already held.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reply.has_value(); });
    if (reply->body != "true") state.SkipWithError(reply->body.c_str());
  }
}
BENCHMARK(BM_StartToDispatcherReady_InProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole brinvel-invoke process: exec, start, one command, exit.
void BM_StartToReply_BrinvelInvokeProcess(benchmark::State& state) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  // Two levels up from the benchmark's own binary: build/bench/x leads to
  // build/src/brinvel-invoke.
  auto invoke = exe.parent_path().parent_path() / "src" / "brinvel-invoke";
  if (!std::filesystem::exists(invoke)) {
    state.SkipWithError("brinvel-invoke not built beside the benchmarks");
    return;
  }
  for (auto _ : state) {
    process::Command cmd(invoke.string(), {"window_dispatch_healthy"});
    process::RunOptions opt;
    opt.timeout = std::chrono::seconds(10);
    auto r = process::run(cmd, opt);
    // The process ends its output with a newline, unlike the bare reply body compared above.
    if (!r.ok() || r->out != "true\n") {
      state.SkipWithError("brinvel-invoke failed");
      return;
    }
  }
}
// The work happens in a child process, which this process's CPU time would not show.
BENCHMARK(BM_StartToReply_BrinvelInvokeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
