// Monthly snapshots (high-water marks that outlive the transcripts), the heat
// map and the Markdown report.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/sqlite.h"
#include "support.h"
#include "usage/report.h"
#include "usage/snapshots.h"
#include "usage/token_stats.h"

namespace brinvel::usage {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Each test gets a database file of its own in a fresh temporary directory. `tmp` must stay
// declared before `db`: members are built in order and destroyed in reverse, so the directory
// exists when the file is opened, and the database goes before the directory does.
struct Db {
  TempDir tmp;
  db::Database db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
  // The lock lasts for this one call, so a test can run SQL between calls to the code under test.
  // A failed ASSERT here leaves only `exec`: the failure is recorded, but the calling test runs
  // on.
  void exec(const std::string& sql) {
    auto g = db::lock_conn(db.conn);
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE((*g)->exec(sql).ok()) << sql;
  }
};

// Mind the argument order: the cost stands before the two cache figures, cache creation and then
// cache read, which are zero unless given.
MonthlyStat month(std::string m, std::uint64_t in, std::uint64_t out, double cost, std::uint64_t cc = 0,
                  std::uint64_t cr = 0) {
  return MonthlyStat{std::move(m), in, out, cost, cc, cr};
}

// An overview as a live count would hand it over, its totals equal to the sum of its months. The
// sums are taken before `months` is moved from. Cache tokens enter no total here.
TokenStatsOverview with_months(std::vector<MonthlyStat> months) {
  TokenStatsOverview o;
  for (const auto& m : months) {
    o.total_input_tokens += m.input_tokens;
    o.total_output_tokens += m.output_tokens;
    o.total_cost_usd += m.cost_usd;
  }
  o.monthly_stats = std::move(months);
  return o;
}

TEST(MonthlySnapshots, KeepHighWaterMarksPerAgent) {
  Db d;
  auto first = with_months({month("2026-01", 100, 10, 1.0, 5, 7), month("2026-02", 50, 5, 0.5)});
  ASSERT_TRUE(token_stats_monthly_snapshots(d.db, "claude-code", first).ok());

  // January's transcripts are gone, February went down, March is new.
  auto later = with_months({month("2026-02", 40, 9, 0.4), month("2026-03", 30, 3, 0.3)});
  // The call stores and merges in one go: `later` goes in with two months and comes back with
  // three, in month order, January filled in from the table.
  ASSERT_TRUE(token_stats_monthly_snapshots(d.db, "claude-code", later).ok());
  ASSERT_EQ(later.monthly_stats.size(), 3u);
  EXPECT_EQ(later.monthly_stats[0].month, "2026-01");
  EXPECT_EQ(later.monthly_stats[0].input_tokens, 100u);
  EXPECT_EQ(later.monthly_stats[0].cache_read_tokens, 7u);
  // Each figure is raised by itself, not the row as a whole: February ends with input max(50, 40)
  // = 50, output max(5, 9) = 9 and cost max(0.5, 0.4) = 0.5, a mix of both counts.
  EXPECT_EQ(later.monthly_stats[1].input_tokens, 50u);  // stored figure kept
  EXPECT_EQ(later.monthly_stats[1].output_tokens, 9u);  // live figure raised the row
  EXPECT_NEAR(later.monthly_stats[1].cost_usd, 0.5, 1e-12);
  // Totals are at least the sum of the months.
  EXPECT_EQ(later.total_input_tokens, 180u);
  // The live count alone came to 70 input tokens and 0.7 dollars. With the merged months it is 100
  // + 50 + 30 = 180 and 1.0 + 0.5 + 0.3 = 1.8.
  EXPECT_NEAR(later.total_cost_usd, 1.8, 1e-12);

  // The other agent sees none of it.
  auto codex = with_months({});
  // An empty overview is the strict case: whatever came back could only be a row stored for the
  // other provider id.
  ASSERT_TRUE(token_stats_monthly_snapshots(d.db, "codex", codex).ok());
  EXPECT_TRUE(codex.monthly_stats.empty());
  EXPECT_EQ(codex.total_input_tokens, 0u);
}

TEST(MonthlySnapshots, OlderRulesAreReplacedAndCacheOnlyMonthsNotStored) {
  Db d;
  // Rows of the rules before: the first, and the one that counted a reply once per content block.
  d.exec("INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, output_tokens, cost_usd, algo_version)"
         " VALUES ('2026-01', 'claude-code', 999, 999, 9.0, 1), ('2025-12', 'claude-code', 404, 40, 4.0, 2)");
  // Both live figures are lower than the stored ones (303 against 404, 10 against 999), so a plain
  // maximum would keep the old rows. They win only because the rows' `algo_version` is older.
  // February has cache tokens and nothing else.
  auto o = with_months({month("2025-12", 303, 30, 3.0), month("2026-01", 10, 1, 0.1), month("2026-02", 0, 0, 0, 500, 500)});
  ASSERT_TRUE(token_stats_monthly_snapshots(d.db, "claude-code", o).ok());
  EXPECT_EQ(o.monthly_stats[0].input_tokens, 303u);
  EXPECT_EQ(o.monthly_stats[1].input_tokens, 10u);
  auto g = db::lock_conn(d.db.conn);
  EXPECT_EQ(*(*g)->query_int64("SELECT COUNT(*) FROM monthly_usage_snapshot WHERE month = '2026-02'"), 0);
  // The two months with input and output now carry the current version, so the next count treats
  // them as marks to keep.
  EXPECT_EQ(*(*g)->query_int64("SELECT COUNT(*) FROM monthly_usage_snapshot WHERE algo_version = ?1",
                               kSnapshotAlgoVersion),
            2);
}

TEST(MonthlySnapshots, ACountWritesOnlyTheMonthsItRaises) {
  Db d;
  auto first = with_months({month("2026-01", 100, 10, 1.0), month("2026-02", 20, 2, 0.2)});
  ASSERT_TRUE(token_stats_monthly_snapshots(d.db, "claude-code", first).ok());
  // Marked, to see which rows a later count writes.
  d.exec("UPDATE monthly_usage_snapshot SET updated_at = 'kept'");
  // Gives 1 when the month's row has lost the marker, which a write does by setting `updated_at`
  // anew, and 0 when the row was left alone.
  auto written = [&](const char* m) {
    auto g = db::lock_conn(d.db.conn);
    return *(*g)->query_int64("SELECT COUNT(*) FROM monthly_usage_snapshot WHERE updated_at != 'kept' AND month = ?1",
                              std::string(m));
  };
  // `january` and `february` are the results expected of `written` after the case has run.
  struct Case {
    const char* name;
    std::vector<MonthlyStat> months;
    std::int64_t january, february;
  };
  // The cases share one database and the marker is not put back between them, so the one that
  // writes must come last: after it February would read as written for any case that followed.
  for (const auto& c : std::vector<Case>{
           {"the same figures", {month("2026-01", 100, 10, 1.0), month("2026-02", 20, 2, 0.2)}, 0, 0},
           {"lower figures (transcripts gone)", {month("2026-01", 50, 5, 0.5)}, 0, 0},
           {"one figure raised", {month("2026-01", 100, 10, 1.0), month("2026-02", 20, 2, 0.3)}, 0, 1},
       }) {
    // A fresh overview for each case, since the call changes the one it is given.
    auto o = with_months(c.months);
    ASSERT_TRUE(token_stats_monthly_snapshots(d.db, "claude-code", o).ok()) << c.name;
    // Merged as before: the stored marks answer whatever was written.
    ASSERT_EQ(o.monthly_stats.size(), 2u) << c.name;
    // In the second case this is 100 although the live count said 50, and February is there
    // although it was not passed at all.
    EXPECT_EQ(o.monthly_stats[0].input_tokens, 100u) << c.name;
    EXPECT_EQ(written("2026-01"), c.january) << c.name;
    EXPECT_EQ(written("2026-02"), c.february) << c.name;
  }
  auto g = db::lock_conn(d.db.conn);
  // Only the cost went up, from 0.2 to 0.3. It is read as rounded thousandths, 300, so the
  // comparison is between integers and not doubles.
  EXPECT_EQ(*(*g)->query_int64("SELECT CAST(round(cost_usd * 1000) AS INTEGER) FROM monthly_usage_snapshot WHERE month = '2026-02'"), 300);
}

TEST(MonthlySnapshots, AFailingStoreFails) {
  Db d;
  d.exec("DROP TABLE monthly_usage_snapshot");
  auto o = with_months({month("2026-01", 10, 1, 0.1)});
  EXPECT_FALSE(token_stats_monthly_snapshots(d.db, "claude-code", o).ok());
}

TEST(ActivityHeatmap, CountsSessionsPerDayWithinTheWindow) {
  Db d;
  // The times are relative to the moment of the run, so the window does not age: two sessions now,
  // one three days back, and one at 400 days, outside the 180 asked for.
  d.exec("INSERT INTO sessions (id, title, project_path, status, created_at, updated_at) VALUES"
         " ('a', 't', '/p', 'closed', datetime('now'), datetime('now')),"
         " ('b', 't', '/p', 'closed', datetime('now'), datetime('now')),"
         " ('c', 't', '/p', 'closed', datetime('now', '-3 days'), datetime('now', '-3 days')),"
         " ('d', 't', '/p', 'closed', datetime('now', '-400 days'), datetime('now', '-400 days'))");
  auto all = activity_heatmap(d.db, 180);
  ASSERT_TRUE(all.ok()) << all.error().text().shown(words_for_test());
  // Days without a session get no entry, so there are two and not one for each day of the window.
  // The oldest comes first: one session, then today's two.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].count, 1u);
  EXPECT_EQ((*all)[1].count, 2u);
  EXPECT_LT((*all)[0].date, (*all)[1].date);
  auto today = activity_heatmap(d.db, 0);
  ASSERT_TRUE(today.ok());
  EXPECT_LE(today->size(), 1u);
}

TEST(UsageReport, TokenCountsAndText) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {{999, "999"}, {1000, "1.0K"}, {999999, "1000.0K"}, {1000000, "1.0M"}, {0, "0"}};
  // The unit is chosen before rounding: 999999 is below a million, so it is divided by 1000 and
  // 999.999 rounds to "1000.0K", not "1.0M".
  for (const auto& c : cases) EXPECT_EQ(format_token_count(c.n), c.text);

  db::DashboardStats dash;
  dash.total_sessions = 7;
  dash.month_sessions = 3;
  dash.streak_days = 2;
  dash.top_projects = {{"/home/u/app", 4, "x"}, {"/home/u/other/", 1, "y"}};
  // The token and cost totals stay zero here: the report's figures have to come from the days
  // within the period.
  TokenStatsOverview o;
  // The third day lies after the period's end, and its 100 dollars would show at once in the
  // total. The other two give 2000 input tokens (2.0K), 2000020 output tokens (2.0M) and 4
  // dollars.
  o.daily_stats = {{"2026-03-01", 1500, 20, 1.0, 0, 0}, {"2026-03-02", 500, 2000000, 3.0, 0, 0},
                   {"2026-03-09", 1, 1, 100.0, 0, 0}};
  // One path of each style, as the report prints only the last part: "app" and "b". The shares are
  // 3 and 1 of 4 dollars, 75.0% and 25.0%.
  o.project_stats = {{"/home/u/app", 0, 0, 3.0, 2}, {"C:\\work\\b", 0, 0, 1.0, 1}};
  o.model_stats = {{"Claude Opus 4.5", 0, 0, 4.0, 3}};
  o.total_sessions = 3;  // the period's, not the library's 7
  auto r = render_usage_report_markdown(dash, o, "2026-03-01", "2026-03-05", "2026-03-06 10:00");
  // The average divides by active days, 4 / 2 = 2.00, not by the five days of the period. Days are
  // listed newest first, and "/home/u/other/" is named "other" in spite of its trailing slash.
  EXPECT_EQ(r,
            "# AI 使用报告\n\n**报告周期**: 2026-03-01 ~ 2026-03-05\n\n**生成时间**: 2026-03-06 10:00\n\n---\n\n"
            "## 概览\n\n| 指标 | 数值 |\n|------|------|\n| 活跃天数 | 2 天 |\n| 总会话数 | 3 |\n| 本月会话 | 3 |\n"
            "| 连续使用 | 2 天 |\n| 输入 Token | 2.0K |\n| 输出 Token | 2.0M |\n| 总费用 | $4.00 |\n"
            "| 日均费用 | $2.00 |\n\n## 每日使用明细\n\n| 日期 | 输入 Token | 输出 Token | 费用 |\n"
            "|------|-----------|-----------|------|\n| 2026-03-02 | 500 | 2.0M | $3.00 |\n"
            "| 2026-03-01 | 1.5K | 20 | $1.00 |\n\n## 项目分布\n\n| 项目 | 会话数 | 费用 | 占比 |\n"
            "|------|--------|------|------|\n| app | 2 | $3.00 | 75.0% |\n| b | 1 | $1.00 | 25.0% |\n\n"
            "## 模型使用分布\n\n| 模型 | 会话数 | 费用 |\n|------|--------|------|\n| Claude Opus 4.5 | 3 | $4.00 |\n\n"
            "## 热门项目 (按使用次数)\n\n1. **app** — 4 次使用\n2. **other** — 1 次使用\n\n---\n\n*由岚序 Brinvel 自动生成*\n");

  // No day in the period: no average and no daily table.
  auto none = render_usage_report_markdown({}, {}, "2026-04-02", "2026-04-01", "t");
  // The closing rule follows the total cost directly, so the project, model and top project
  // sections are left out as well when they have no rows.
  EXPECT_NE(none.find("| 总费用 | $0.00 |\n\n---"), std::string::npos);
  EXPECT_EQ(none.find("日均费用"), std::string::npos);

  // An English reader gets the same report in English.
  auto english = render_usage_report_markdown(dash, o, "2026-03-01", "2026-03-05", "2026-03-06 10:00",
                                              db::Language::English);
  // The figures and their order match the Chinese text. English also needs a singular, "4 uses"
  // but "1 use", where the Chinese wording is the same for both.
  EXPECT_EQ(english,
            "# AI usage report\n\n**Period**: 2026-03-01 ~ 2026-03-05\n\n**Generated**: 2026-03-06 10:00\n\n---\n\n"
            "## Overview\n\n| Measure | Value |\n|------|------|\n| Active days | 2 days |\n| Sessions | 3 |\n"
            "| Sessions this month | 3 |\n| Streak | 2 days |\n| Input tokens | 2.0K |\n| Output tokens | 2.0M |\n"
            "| Total cost | $4.00 |\n| Cost per active day | $2.00 |\n\n## Daily usage\n\n"
            "| Date | Input tokens | Output tokens | Cost |\n|------|-----------|-----------|------|\n"
            "| 2026-03-02 | 500 | 2.0M | $3.00 |\n| 2026-03-01 | 1.5K | 20 | $1.00 |\n\n## Projects\n\n"
            "| Project | Sessions | Cost | Share |\n|------|--------|------|------|\n| app | 2 | $3.00 | 75.0% |\n"
            "| b | 1 | $1.00 | 25.0% |\n\n## Models\n\n| Model | Sessions | Cost |\n|------|--------|------|\n"
            "| Claude Opus 4.5 | 3 | $4.00 |\n\n## Top projects (by use)\n\n1. **app** — 4 uses\n2. **other** — 1 use\n\n"
            "---\n\n*Generated by Brinvel*\n");
}

}  // namespace
}  // namespace brinvel::usage
