// A module's periodic work is a job it declares: it runs on the shared
// workers while the module lives and stops with it, with no thread of its own
// left behind. The dangerous-command watcher is such a job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/blocking_pool.h"
#include "base/runtime.h"
#include "base/testing.h"
#include "claude_chat/danger_guard.h"
#include "claude_chat/event_decls.h"
#include "commands/modules.h"
#include "platform/jobs.h"
#include "headless/headless_app.h"
#include "claude_chat/module.h"

namespace brinvel::commands {
namespace {

namespace stdfs = std::filesystem;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const PeriodicJob* job_named(const Module& m, const std::string& name) {
  for (const auto& j : m.jobs)
    if (j.name == name) return &j;
  return nullptr;
}

TEST(ModuleJobs, DangerWatcherForwardsRequestsAndStopsWithoutAThreadLeft) {
  testing::TempDir tmp;
  testing::EnvGuard env;
  env.set("TMPDIR", tmp.path().string());
  const auto dir = claude_chat::danger_guard_dir();
  stdfs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);

  const Module m = claude_chat_module();
  const PeriodicJob* job = job_named(m, "dangerous-command watcher");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->period, claude_chat::kDangerPollPeriod);

  // The shared workers start on first use; count threads once they run.
  std::atomic<bool> warmed{false};
  Runtime::global().spawn([&] { warmed = true; });
  ASSERT_TRUE(testing::wait_until([&] { return warmed.load(); }));
  // The shared blocking pool grows and shrinks with whatever the process
  // queues; its threads are the runtime's, not the job's, so they are left
  // out of the count.
  auto& blocking = Runtime::global().blocking_pool();
  const auto own_threads = [&] { return thread_count() - blocking.threads(); };
  const std::size_t before = own_threads();

  shell::HeadlessApp app;
  std::atomic<int> runs{0};
  auto task = platform::start_periodic(Runtime::global(), job->first_delay, job->period, [&] {
    job->run(app);
    ++runs;
  });
  // The hook writes a request beside its name and renames it in place, so the
  // watcher never reads half of one; the test does as the hook does.
  testing::write_text(dir / "one.req.tmp", R"({"id":"one","command":"rm -rf x","label":"L","sessionId":"s","ts":5})");
  stdfs::rename(dir / "one.req.tmp", dir / "one.req.json");
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& e : app.events())
      if (e.event == claude_chat::kDangerEvent.name && e.payload.value("id", "") == "one") return true;
    return false;
  }));
  // A thread may be between starting and being counted by its pool on a busy
  // machine; a thread the job kept would never leave, and times the wait out.
  EXPECT_TRUE(testing::wait_until([&] { return own_threads() == before; }));

  task.stop();
  // A run under way may finish; none starts after that. A second job on the
  // same period tells when the stopped one would have run twice more.
  const int seen = runs.load();
  std::atomic<int> probe{0};
  auto witness = platform::start_periodic(Runtime::global(), job->first_delay, job->period, [&] { ++probe; });
  ASSERT_TRUE(testing::wait_until([&] { return probe.load() >= 3; }));
  witness.stop();
  EXPECT_LE(runs.load(), seen + 1);
  EXPECT_TRUE(testing::wait_until([&] { return own_threads() == before; }));
}

}  // namespace
}  // namespace brinvel::commands
