// The module's periodic job: the monthly snapshots are stored even when
// nobody opens the view, for both agents, and a failing side stops nothing.
#include <gtest/gtest.h>

#include "commands/modules.h"
#include "database/sqlite.h"
#include "platform/app_state.h"
#include "headless/headless_app.h"
#include "support.h"
#include "usage/token_stats.h"

namespace brinvel::usage {
namespace {

TEST(UsageModule, TheSnapshotJobStoresTheMonthsOfBothAgents) {
  usagetest::UtcZone utc;
  testing::TempDir tmp;
  testing::EnvGuard env;
  env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "claude").string());
  env.set("CODEX_HOME", (tmp.path() / "codex").string());
  usagetest::write_claude_store(tmp.path() / "claude");
  usagetest::write_codex_store(tmp.path() / "codex");

  const commands::Module* usage = nullptr;
  for (const auto& m : commands::all_modules())
    if (m.name == "usage") usage = &m;
  ASSERT_NE(usage, nullptr);
  ASSERT_EQ(usage->jobs.size(), 1u);
  const auto& job = usage->jobs[0];
  EXPECT_EQ(job.first_delay, std::chrono::seconds(300));
  EXPECT_EQ(job.period, std::chrono::seconds(21600));

  shell::HeadlessApp app;
  auto state = std::make_shared<platform::AppState>();
  state->db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
  app.state().manage(state);
  app.state().manage(std::make_shared<UsageStats>());
  job.run(app);

  auto stored = [&](const char* sql) {
    auto g = db::lock_conn(state->db.conn);
    return g.ok() ? (*g)->query_int64(sql).value_or(-1) : -1;
  };
  EXPECT_EQ(stored("SELECT input_tokens FROM monthly_usage_snapshot WHERE provider_id = 'claude-code' AND month = '2026-03'"), 1111);
  EXPECT_EQ(stored("SELECT input_tokens FROM monthly_usage_snapshot WHERE provider_id = 'codex' AND month = '2026-03'"), 301000);

  // Claude Code's directory gone: the pass logs it and goes on; the stored months stay.
  env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "gone").string());
  job.run(app);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM monthly_usage_snapshot"), 2);
}

// A compaction's model calls, recorded beside the session's transcript in
// "<session>/subagents/model-calls/calls.jsonl.record" (Claude Code 2.1.348
// wrote the fixture: two calls of 12 input and 5 output tokens), count in
// the month's snapshot once, with their session: Claude Code's own count of
// the session holds them, so the store with the record stores what the same
// store without it stores, a second pass adds nothing, and the month keeps them once the session's
// files are gone.
TEST(UsageModule, TheSnapshotCountsACompactionsModelCallsOnceWithItsSession) {
  namespace stdfs = std::filesystem;
  usagetest::UtcZone utc;
  const commands::Module* usage = nullptr;
  for (const auto& m : commands::all_modules())
    if (m.name == "usage") usage = &m;
  ASSERT_NE(usage, nullptr);
  const std::string compacted = "e973a1ee-d919-4150-acc6-c44730a7cc28";
  struct Stored {
    std::int64_t input = -1, output = -1;
    double cost = -1;
  };
  struct Side {
    testing::TempDir tmp;
    shell::HeadlessApp app;
    std::shared_ptr<platform::AppState> state = std::make_shared<platform::AppState>();
    stdfs::path folder() const { return tmp.path() / "claude/projects/-work-app"; }
    Side() {
      stdfs::create_directories(tmp.path() / "claude/projects");
      stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/chain/projects",
                  tmp.path() / "claude/projects", stdfs::copy_options::recursive);
      state->db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
      app.state().manage(state);
      // The counts kept between runs go to this side's own folder.
      testing::EnvGuard env;
      env.set("XDG_CACHE_HOME", (tmp.path() / "cache").string());
      app.state().manage(std::make_shared<UsageStats>());
    }
    Stored run(const commands::Module& m) {
      testing::EnvGuard env;
      env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "claude").string());
      m.jobs[0].run(app);
      auto g = db::lock_conn(state->db.conn);
      if (!g.ok()) return {};
      const char* where = " FROM monthly_usage_snapshot WHERE provider_id = 'claude-code' AND month = '2026-12'";
      Stored s;
      s.input = (*g)->query_int64(std::string("SELECT input_tokens") + where).value_or(-1);
      s.output = (*g)->query_int64(std::string("SELECT output_tokens") + where).value_or(-1);
      // The cost in billionths of a dollar, rounded, read as an integer.
      s.cost = static_cast<double>(
                   (*g)->query_int64(std::string("SELECT CAST(round(cost_usd * 1e9) AS INTEGER)") + where).value_or(-1)) /
               1e9;
      return s;
    }
  };
  Side with, without;
  std::error_code ec;
  ASSERT_TRUE(stdfs::remove_all(without.folder() / compacted / "subagents/model-calls", ec) > 0);
  const Stored a = with.run(*usage), b = without.run(*usage);
  ASSERT_GT(b.input, 0);
  // Claude Code counted the compaction's calls in its own count of the
  // session's spend (its cost-state), which is the session's: with their
  // record or without it, they count once.
  EXPECT_EQ(a.input, b.input);
  EXPECT_EQ(a.output, b.output);
  EXPECT_NEAR(a.cost, b.cost, 1e-9);
  // Counted again, nothing is added.
  const Stored again = with.run(*usage);
  EXPECT_EQ(again.input, a.input);
  EXPECT_NEAR(again.cost, a.cost, 1e-12);
  // The session's transcript and its folder gone: the month keeps its spend.
  stdfs::remove_all(with.folder() / compacted, ec);
  stdfs::remove(with.folder() / (compacted + ".jsonl"), ec);
  const Stored kept = with.run(*usage);
  EXPECT_EQ(kept.input, a.input);
  EXPECT_EQ(kept.output, a.output);
  EXPECT_NEAR(kept.cost, a.cost, 1e-12);
}

}  // namespace
}  // namespace brinvel::usage
