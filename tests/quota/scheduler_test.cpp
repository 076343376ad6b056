// The scheduler with an injectable clock and probe: back-off, the base
// intervals and resets, and each notification once per window.
#include "quota/scheduler.h"

#include <gtest/gtest.h>

#include "quota/store.h"
#include "quota/support.h"

namespace brinvel::quota {
namespace {

using testing::QuotaFixture;

// The account rows live in the fixture's database, so each tick of a test starts from the state
// the tick before it stored. The order of the ticks is therefore part of what a test checks.
class SchedulerTest : public QuotaFixture {
 protected:
  // The closures hold `this`, and notifications land in `sent`, so the returned deps must not be
  // used after the fixture is gone. The probe ignores the deps and the account it is given: a test
  // decides the outcome alone.
  TickDeps deps(std::function<Result<QuotaProbeOutcome>()> probe) {
    TickDeps d;
    d.probe.db = &database;
    d.run_probe = [probe](const ProbeDeps&, const QuotaAccount&) { return probe(); };
    // Read at each call, so a test that changed the member `now` would move the scheduler's clock
    // too.
    d.now = [this] { return now; };
    d.notify = [this](const desktop::NotificationPayload& p) -> Status<> {
      sent.push_back(p);
      return ok_unit();
    };
    return d;
  }
  static Result<QuotaProbeOutcome> meters(std::vector<QuotaMeter> m) {
    QuotaProbeOutcome o;
    o.meters = std::move(m);
    o.ok = true;
    o.status_code = 200;
    return o;
  }
  // The returned state is only checked for success; what the tests see is read back from the
  // database by account key. A value that the tick computed but failed to store would thus show up
  // here.
  QuotaAccountState tick(const QuotaAccount& a, std::function<Result<QuotaProbeOutcome>()> probe) {
    auto s = quota_scheduler_tick(deps(std::move(probe)), database, a);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text().shown(words_for_test()));
    auto row = db_get_quota_account_state(database, a.account_key);
    EXPECT_TRUE(row.ok() && *row);
    return row.ok() && *row ? **row : QuotaAccountState{};
  }
  // Seconds from the test's clock to the stored next probe. The state must have a next_probe_at,
  // since it is dereferenced unchecked; -1 means that its text could not be parsed.
  std::int64_t wait_of(const QuotaAccountState& s) {
    auto t = parse_local_text(*s.next_probe_at);
    return t ? *t - now : -1;
  }

  // Taken once per test and never advanced, so the waits can be compared as exact seconds however
  // long the test runs.
  std::time_t now = std::time(nullptr);
  std::vector<desktop::NotificationPayload> sent;
  QuotaAccount profile{"codex:p", "codex", {"p1"}, std::string("p@x"), std::string("p1"), false};
  QuotaAccount live{"codex:l", "codex", {}, std::string("l@x"), std::nullopt, true};
};

TEST_F(SchedulerTest, IntervalsAfterSuccess) {
  // The inner lambda copies `pct` and `reset`, which it needs because the probe is stored in the
  // table and runs after this call has returned.
  auto at = [&](double pct, std::optional<std::time_t> reset = std::nullopt) {
    return [=] {
      return meters(
          {new_window_meter("w", "W", pct, reset ? std::optional<std::string>(rfc3339_utc(*reset)) : std::nullopt)});
    };
  };
  struct Case {
    const char* name;
    QuotaAccount account;
    std::function<Result<QuotaProbeOutcome>()> probe;
    std::int64_t wait;
  };
  // A use of exactly 80 already takes the shorter interval, while 79.9 keeps 7200. A reset 600 s
  // away pulls the probe forward to 600 + 90 = 690 s, just after the window has turned; one 10800
  // s away lies beyond the base interval and changes nothing.
  const Case cases[] = {
      {"live login at 95 %", live, at(95), 600},
      {"profile at exactly 80", profile, at(80), 1800},
      {"profile at 79.9", profile, at(79.9), 7200},
      {"no used percent", profile, [] { return meters({}); }, 7200},
      {"reset in 10 minutes", profile, at(20, now + 600), 690},
      {"reset in 3 hours", profile, at(20, now + 3 * 3600), 7200},
  };
  for (const auto& c : cases) {
    auto s = tick(c.account, c.probe);
    EXPECT_EQ(wait_of(s), c.wait) << c.name;
    EXPECT_EQ(s.consecutive_errors, 0) << c.name;
  }
}

TEST_F(SchedulerTest, BackOffAndClassification) {
  auto failing = [] { return Result<QuotaProbeOutcome>(AppError::other("upstream said 500")); };
  // The wait doubles with each failure in a row and stops at 14400, which the fifth failure shows
  // by repeating it. The loop relies on the stored error count, so no success may come between
  // these ticks.
  const std::int64_t waits[] = {1800, 3600, 7200, 14400, 14400};
  for (auto w : waits) {
    auto s = tick(profile, failing);
    EXPECT_EQ(wait_of(s), w);
    EXPECT_EQ(s.error_kind, ErrorKind::Upstream);
  }
  auto net = tick(profile, [] { return Result<QuotaProbeOutcome>(AppError::network("Connection refused")); });
  EXPECT_EQ(net.error_kind, ErrorKind::Network);
  // A rejected login leaves the doubling series: it waits a whole day, 86400 s, which is beyond
  // the 14400 cap of ordinary failures.
  auto dead = tick(profile, [] { return Result<QuotaProbeOutcome>(AppError::auth_failed("invalid_grant: gone")); });
  EXPECT_EQ(dead.status_code, 401);
  EXPECT_EQ(dead.error_kind, ErrorKind::Credential);
  EXPECT_EQ(wait_of(dead), 86400);
  // An empty outcome is no error and keeps nothing of the failures.
  auto empty = tick(profile, [] { return Result<QuotaProbeOutcome>(QuotaProbeOutcome{}); });
  // Seven failures precede this tick (five upstream, one network, one credential), so a zero here
  // shows that the count was reset and not merely left alone.
  EXPECT_EQ(empty.consecutive_errors, 0);
}

TEST_F(SchedulerTest, AFailureIsClassifiedByItsKindNotItsWords) {
  struct Case {
    AppError error;
    ErrorKind kind;
    std::int32_t status;
  } cases[] = {
      // Words that once decided count for nothing; the kind decides.
      {AppError::other("invalid_grant 登录凭据已失效 connection timed out"), ErrorKind::Upstream, 0},
      {AppError::auth_failed("登录凭据已失效，需要重新登录: x"), ErrorKind::Credential, 401},
      {AppError::timed_out("app-server account/rateLimits/read 请求超时（20s）"), ErrorKind::Network, 0},
      {AppError::refused("周额度请求失败: Failed to connect"), ErrorKind::Network, 0},
      {AppError::network("unreachable"), ErrorKind::Network, 0},
  };
  for (const auto& c : cases) {
    // Every case uses the same account, so each failure overwrites the kind, status and text
    // stored by the one before.
    auto s = tick(profile, [&] { return Result<QuotaProbeOutcome>(c.error); });
    EXPECT_EQ(s.error_kind, c.kind) << c.error.text().shown(words_for_test());
    EXPECT_EQ(s.status_code, c.status) << c.error.text().shown(words_for_test());
    // What the person reads is the failure's text, unchanged.
    EXPECT_EQ(words_of(s.last_error), c.error.text().shown(words_for_test()));
  }
}

TEST_F(SchedulerTest, LowOncePerWindowAndResetAnnounced) {
  std::string reset = rfc3339_utc(now + 3600);
  auto at = [&](double pct, std::string r) {
    return [=] { return meters({new_window_meter("w", "5 小时", pct, r)}); };
  };
  // No threshold is stored in this database, so the default of 85 applies: 70 is below it and 90
  // above.
  tick(profile, at(70, reset));
  EXPECT_TRUE(sent.empty());
  tick(profile, at(90, reset));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "quota_low");
  EXPECT_EQ(sent[0].elapsed, "90%");
  EXPECT_EQ(sent[0].message_preview, "Codex 账号 p@x 的5 小时已用 90%（阈值 85%），接近上限。");
  // Still high with the same reset, so the notice already sent covers it. This works across ticks
  // only because the sent notice is remembered in between.
  tick(profile, at(92, reset));
  EXPECT_EQ(sent.size(), 1u);
  // A reset moved by 60 s is the same window; by more than two minutes a new one.
  tick(profile, at(93, rfc3339_utc(now + 3660)));
  EXPECT_EQ(sent.size(), 1u);
  // The reset jumps from now + 3660 to now + 10800, far over two minutes, and use has dropped to 5
  // %: a new window with room in it, hence the recovery notice.
  tick(profile, at(5, rfc3339_utc(now + 3 * 3600)));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].event, "quota_recovered");
}

TEST_F(SchedulerTest, ResetHeldBackWhileAnotherWindowIsHighAndExhaustionCleared) {
  // The week keeps this one reset throughout, so only the five-hour window ever turns over.
  std::string week = rfc3339_utc(now + 5 * 86400);
  auto two = [&](double a, std::string ra, double b) {
    return [=] { return meters({new_window_meter("5h", "5h", a, ra), new_window_meter("wk", "周", b, week)}); };
  };
  tick(profile, two(90, rfc3339_utc(now + 600), 95));
  // The count is taken as a baseline, as both windows are above the threshold here and the checks
  // below concern only what is added later.
  auto lows = sent.size();
  tick(profile, two(5, rfc3339_utc(now + 18000), 95));
  EXPECT_EQ(sent.size(), lows) << "the week is still high";

  ASSERT_TRUE(db_mark_quota_exhausted(database, profile.account_key, "codex", profile.email, std::nullopt).ok());
  auto one = [&](double a, std::string r) { return [=] { return meters({new_window_meter("5h", "5h", a, r)}); }; };
  // From here on only the 5h meter is reported, so the week can no longer hold a recovery back.
  // Its reset equals that of the previous tick, which makes 97 % fall in the window marked as
  // exhausted.
  tick(profile, one(97, rfc3339_utc(now + 18000)));
  EXPECT_EQ(sent.size(), lows) << "no low notice while exhausted in the same window";
  // The reset moves on by 22000 s and use is low: one recovery is announced and the exhaustion
  // mark goes with it.
  auto after = tick(profile, one(10, rfc3339_utc(now + 40000)));
  ASSERT_EQ(sent.size(), lows + 1);
  EXPECT_EQ(sent.back().event, "quota_recovered");
  EXPECT_FALSE(after.exhausted_at.has_value());
}

TEST_F(SchedulerTest, LoginExpiryReminderOncePerExpiry) {
  // Rewrites the credentials file in the fixture's Claude directory with an expiry in
  // milliseconds, counted from the test's clock, which is in seconds.
  auto expiring = [&](std::int64_t ms_left) {
    write(claude() / ".credentials.json",
          Json{{"claudeAiOauth", {{"accessToken", "a"}, {"refreshTokenExpiresAt", now * 1000LL + ms_left}}}}.dump());
  };
  QuotaAccount claude_live{"claude-code:c@x", "claude-code", {}, std::string("c@x"), std::nullopt, true};
  // An outcome without meters, so any notice comes from the credentials file and not from usage.
  auto nothing = [] { return Result<QuotaProbeOutcome>(QuotaProbeOutcome{}); };
  expiring(4LL * 86400000);
  tick(claude_live, nothing);
  EXPECT_TRUE(sent.empty());
  // With four full days left nothing was sent; 3 days and 23 hours is inside the limit, and the
  // text counts whole days only, giving "3 天". The second tick sees the same expiry and stays
  // silent.
  expiring(3LL * 86400000 + 23LL * 3600000);
  tick(claude_live, nothing);
  tick(claude_live, nothing);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "quota_credential");
  EXPECT_EQ(sent[0].elapsed, "3 天");
}

TEST(QuotaSchedulerHelpers, ThresholdAndMarker) {
  // Values outside 50 to 99 are pulled to the nearer end, and those within pass unchanged.
  EXPECT_EQ(clamp_threshold(120), 99);
  EXPECT_EQ(clamp_threshold(10), 50);
  EXPECT_EQ(clamp_threshold(85), 85);
  // What the threshold reads as when nothing or no integer is stored.
  EXPECT_EQ(db::read_setting(db::SettingPairs{{"quota.lowThreshold", "abc"}}, kLowThreshold), 85);
  EXPECT_EQ(db::read_setting(db::SettingPairs{}, kLowThreshold), 85);
  // The marker is the reset rounded to the nearest minute: 89 s gives 1 and 91 s gives 2. Small
  // shifts of a reset mostly keep their marker, but two seconds across a half minute change it.
  EXPECT_EQ(quota_dedup_marker(std::string("1970-01-01T00:01:29Z")), "m1");
  EXPECT_EQ(quota_dedup_marker(std::string("1970-01-01T00:01:31Z")), "m2");
  EXPECT_EQ(quota_dedup_marker(std::nullopt), "no-reset");
}

}  // namespace
}  // namespace brinvel::quota
