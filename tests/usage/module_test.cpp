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

}  // namespace
}  // namespace brinvel::usage
