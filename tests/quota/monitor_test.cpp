// The monitor's rounds and rows over real discovery (MiniMax profiles and
// the Claude login), with the probe replaced so no provider is asked.
#include "quota/monitor.h"

#include <gtest/gtest.h>

#include "database/api_profiles.h"
#include "quota/store.h"
#include "quota/support.h"

namespace brinvel::quota {
namespace {

using testing::QuotaFixture;

class MonitorTest : public QuotaFixture {
 protected:
  void SetUp() override {
    QuotaFixture::SetUp();
    service = std::make_unique<QuotaService>(database, nullptr, nullptr);
    service->set_tick_override([this](TickDeps& d) {
      // The replacement notes each account key, so tests can check who was probed and in which
      // order. It reads the used field at call time, so a test may change the percentage after
      // SetUp.
      d.run_probe = [this](const ProbeDeps&, const QuotaAccount& a) -> Result<QuotaProbeOutcome> {
        probed.push_back(a.account_key);
        QuotaProbeOutcome o;
        o.meters = {new_window_meter("mm:x", "x", used, std::nullopt)};
        o.ok = true;
        o.status_code = 200;
        return o;
      };
    });
  }
  // The tool is claude-code, but the provider decides the account: the profile "a" appears as
  // "minimax:profile:a".
  void minimax(const std::string& id) {
    db::ApiProfile p;
    p.id = id;
    p.name = id;
    p.tool_id = "claude-code";
    p.provider = "minimax";
    p.api_key = "k-" + id;
    ASSERT_TRUE(db::insert_api_profile_row(database, p).ok());
  }
  std::int64_t round() {
    auto r = service->run_round();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text().shown(words_for_test()));
    // A failed round gives -1, which no expected count can match, so the comparison in the test
    // fails too.
    return r.ok() ? *r : -1;
  }

  std::unique_ptr<QuotaService> service;
  std::vector<std::string> probed;
  double used = 40;
};

TEST_F(MonitorTest, RoundsProbeOneDueAccountAtATime) {
  for (auto id : {"a", "b", "c"}) minimax(id);
  EXPECT_EQ(round(), 0) << "the monitor is off by default";
  EXPECT_TRUE(probed.empty());
  set("quota.monitorEnabled", "true");
  // All three accounts are due, yet each round takes only one, in the order a, b, c. The fourth
  // round finds nothing, because a probe moves the account's next time ahead.
  EXPECT_EQ(round(), 1);
  EXPECT_EQ(round(), 1);
  EXPECT_EQ(round(), 1);
  EXPECT_EQ(probed, (std::vector<std::string>{"minimax:profile:a", "minimax:profile:b", "minimax:profile:c"}));
  EXPECT_EQ(round(), 0) << "nothing is due any more";

  // An account whose only profile is opted out leaves the rounds, and its row goes as stale.
  ASSERT_TRUE(service->set_account_enrolled({"b"}, false).ok());
  // The mark makes the row due again. Without it, the round would pass over the account simply
  // because its time had not come, and the opt-out would not be tested.
  ASSERT_TRUE(db_mark_quota_exhausted(database, "minimax:profile:b", "minimax", std::nullopt, std::nullopt).ok());
  round();
  auto gone = db_get_quota_account_state(database, "minimax:profile:b");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // The one probe is from the earlier rounds; the round after the opt-out added none.
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "minimax:profile:b"), 1);

  // A switched-off tool keeps its rows but no round probes them.
  ASSERT_TRUE(service->set_tool_enabled("minimax", false).ok());
  // Made due in the same way, so that only the switched-off tool can explain why the round returns
  // 0. Unlike the row of the opted-out profile, this one stays.
  ASSERT_TRUE(db_mark_quota_exhausted(database, "minimax:profile:a", "minimax", std::nullopt, std::nullopt).ok());
  probed.clear();
  EXPECT_EQ(round(), 0);
  EXPECT_TRUE(probed.empty());
  auto kept = db_get_quota_account_state(database, "minimax:profile:a");
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_FALSE(service->set_tool_enabled("gemini", true).ok());
  EXPECT_EQ(service->set_account_enrolled({}, true).error().text().shown(words_for_test()),
            "该账号没有可保存勾选状态的配置档案（当前登录态账号恒被监控）");
}

TEST_F(MonitorTest, ListUsageAndMarkExhausted) {
  minimax("a");
  minimax("b");
  used = 100;
  // Both accounts are probed in one call, without the limit of one per round. The zero duration
  // keeps the test from waiting.
  EXPECT_EQ(service->refresh_all(std::chrono::milliseconds(0)), 2) << "refresh-all ignores the monitor switch";
  // Opted out only after the refresh, and no round follows, so the account still appears in the
  // list, now with its enrolled flag off.
  ASSERT_TRUE(service->set_account_enrolled({"a"}, false).ok());
  auto list = service->list_accounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["accountKey"], "minimax:profile:a");
  EXPECT_EQ((*list)[0]["linkedProfileIds"], Json::array({"a"}));
  EXPECT_EQ((*list)[0]["quotaEnrolled"], false);
  EXPECT_EQ((*list)[0]["quotaEnrollable"], true);
  EXPECT_EQ((*list)[1]["meters"][0]["usedPercent"], 100.0);

  auto usage = service->usage("minimax", "b");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usedPercent, 100);
  EXPECT_EQ(usage->detail, "额度快照显示已用 100%");
  auto verdicts = service->accounts("minimax");
  ASSERT_EQ(verdicts.size(), 2u);
  // The reason is looked up with the key from the verdict list, and its text must match the detail
  // that usage gave for the same 100 percent.
  auto reason = service->exhausted_reason(verdicts[1].key);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->shown(words_for_test()), "额度快照显示已用 100%");
  EXPECT_FALSE(service->usage("minimax", "nobody"));

  // No login or profile exists for this tool, so there is no account to mark. That is a normal
  // answer with registered false, not an error.
  auto kimi = service->mark_exhausted("kimi-code", std::nullopt);
  ASSERT_TRUE(kimi.ok());
  EXPECT_EQ((*kimi)["registered"], false);
  write(claude() / ".claude.json", R"({"oauthAccount":{"emailAddress":"C@x.test"}})");
  // Switching the tool off stops its probes but not the record of a limit that was hit: the mark
  // below still registers and stores its row.
  ASSERT_TRUE(service->set_tool_enabled("claude-code", false).ok());
  auto claude = service->mark_exhausted("claude-code", std::string("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ((*claude)["registered"], true);
  EXPECT_EQ((*claude)["monitorEnabled"], false);
  auto row = db_get_quota_account_state(database, "claude-code:c@x.test");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->exhausted_reset_hint, "2030-01-01T00:00:00Z");
}

}  // namespace
}  // namespace brinvel::quota

namespace brinvel::quota {
namespace {

TEST_F(MonitorTest, EveryRound1440PrunesTheNotifyLogAfter30Days) {
  {
    auto g = db::lock_conn(database.conn);
    // The two rows lie on either side of the 30-day limit, at 31 and 29 days. Their times are
    // local.
    ASSERT_TRUE(
        (*g)->execute("INSERT INTO quota_notify_log (account_key, kind, window_key, marker, notified_at) VALUES "
                      "('old', 'low', 'w', 'm', datetime('now', 'localtime', '-31 days')), "
                      "('new', 'low', 'w', 'm', datetime('now', 'localtime', '-29 days'))")
            .ok());
  }
  // Takes the connection for one count and gives it back on return, so it is not held while the
  // rounds run.
  auto rows = [&] {
    auto g = db::lock_conn(database.conn);
    return *(*g)->query_int64("SELECT COUNT(*) FROM quota_notify_log");
  };
  // Counting from 1 to below 1440 makes 1,439 calls, so the single call after the loop is the
  // 1,440th. The monitor switch is never set here, so pruning does not depend on it.
  for (int i = 1; i < 1440; ++i) service->periodic_round();
  EXPECT_EQ(rows(), 2) << "rounds 1 to 1,439 never prune";
  service->periodic_round();
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace brinvel::quota
