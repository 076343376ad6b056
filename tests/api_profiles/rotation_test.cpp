// Rotation: settings with their defaults and bounds, the order and health of
// profiles, the log, the pick of the next profile and the preflight test
// against a loopback stand-in API.
#include <gmock/gmock.h>

#include <ctime>

#include "api_profiles/rotation.h"
#include "api_profiles/store.h"
#include "base/time_text.h"
#include "database/api_profiles.h"
#include "support.h"

namespace brinvel::api_profiles {
namespace {

// Fixture for the rotation tests. Its helpers write order, enrolment, creation times and log rows
// straight into the database, so that tests control times which the normal functions would take
// from the clock.
class RotationTest : public testing::ProfilesFixture {
 protected:
  // Profiles are created one second apart in creation time, oldest first.
  std::string add(const std::string& name, int order, bool enrolled = true, const std::string& auth = "api_key",
                  const std::string& workspace = "local") {
    ApiProfile p;
    p.id = name;
    p.name = "name-" + name;
    p.tool_id = "claude-code";
    p.auth_type = auth;
    p.api_key = "sk-" + name;
    p.workspace_id = workspace;
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    auto guard = db::lock_conn(database.conn);
    // Creation times are counted back from now: the first profile is 99 seconds old, the second
    // 98, and so on. Rows inserted within the same second thus still have distinct ages, which the
    // tie-break on equal orders depends on. The scheme fits fewer than a hundred profiles per
    // test.
    EXPECT_TRUE((*guard)
                    ->execute("UPDATE api_profiles SET rotation_order = ?2, rotation_enrolled = ?3, created_at = "
                              "datetime('now', 'localtime', ?4) WHERE id = ?1",
                              name, std::int64_t(order), std::int64_t(enrolled ? 1 : 0),
                              "-" + std::to_string(100 - ++created_) + " seconds")
                    .ok());
    return name;
  }
  // Stores an enabled configuration for local Claude Code with the given hourly cap. Fields not
  // set here keep their defaults, and calling it again replaces the earlier settings.
  void enable(std::uint32_t max = 3) {
    RotationConfig c;
    c.workspace_id = "local";
    c.tool_id = "claude-code";
    c.enabled = true;
    c.max_switches_per_hour = max;
    ASSERT_TRUE(set_rotation_config(database, c).ok());
  }
  // Adds a log row with a chosen age and outcome. The age is an SQLite time modifier such as "-2
  // hours", which lets a test put a switch outside the last hour without waiting.
  void switched(const std::string& age = "-0 seconds", const std::string& outcome = "switched") {
    auto guard = db::lock_conn(database.conn);
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO rotation_log (workspace_id, tool_id, trigger, outcome, created_at) VALUES "
                              "('local', 'claude-code', 'quota', ?1, datetime('now', 'localtime', ?2))",
                              outcome, age)
                    .ok());
  }
  RotationPickResult pick(const std::optional<std::string>& current, QuotaVerdicts* quota = nullptr) {
    auto r = pick_next_rotation_profile(database, quota, "local", "claude-code", current);
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    return *r;
  }
  int created_ = 0;
};

// Quota verdicts set by hand. Accounts link an account key to the profiles that use it, and a key
// listed in exhausted counts as used up for the reason given there; a key without an entry is not
// exhausted.
class FixedQuota : public QuotaVerdicts {
 public:
  std::vector<Account> list;
  std::map<std::string, std::string> exhausted;
  std::vector<Account> accounts(const std::string&) override { return list; }
  std::optional<FailureText> exhausted_reason(const std::string& key) override {
    auto it = exhausted.find(key);
    if (it == exhausted.end()) return std::nullopt;
    return it->second;
  }
  // No usage figures are offered, so exhaustion can come only from the verdicts above.
  std::optional<ProfileQuotaUsage> usage(const std::string&, const std::string&) override { return std::nullopt; }
};

// A tool whose settings were not stored yet gets the defaults. Stored values are limited to 1 to
// 20 switches per hour and a threshold of 50 to 99.
TEST_F(RotationTest, SettingsHaveDefaultsAndBounds) {
  auto d = load_rotation_config(database, "local", "codex").value();
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.max_switches_per_hour, 3u);
  EXPECT_EQ(d.resume_prompt, "");
  EXPECT_TRUE(d.preflight_check);
  EXPECT_FALSE(d.proactive_enabled);
  EXPECT_EQ(d.proactive_threshold, 95u);
  struct Case {
    // The first case raises 0 to 1 and 10 to 50, the second lowers 50 to 20 and 120 to 99. The
    // largest unsigned value ends at the lower bounds, 1 and 50, which is where a signed reading
    // of it as -1 would fall.
    std::uint32_t max, threshold, want_max, want_threshold;
  } cases[] = {{0, 10, 1, 50}, {50, 120, 20, 99}, {7, 80, 7, 80}, {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 50}};
  for (const auto& c : cases) {
    RotationConfig cfg{"local", "codex", true, c.max, "go on", false, true, c.threshold};
    ASSERT_TRUE(set_rotation_config(database, cfg).ok());
    auto back = load_rotation_config(database, "local", "codex").value();
    EXPECT_EQ(back.max_switches_per_hour, c.want_max) << c.max;
    EXPECT_EQ(back.proactive_threshold, c.want_threshold) << c.threshold;
    EXPECT_TRUE(back.enabled);
    EXPECT_EQ(back.resume_prompt, "go on");
    EXPECT_FALSE(back.preflight_check);
  }
}

// The pick walks on from the current profile in rotation order and wraps at the end: after B comes
// C, after C comes A. With no current profile, or one that is not known, it starts from the
// beginning. D is not enrolled and is not picked.
TEST_F(RotationTest, PickOrder) {
  add("A", 0);
  add("B", 1);
  add("C", 2);
  add("D", 3, /*enrolled=*/false);
  enable();
  struct Case {
    std::optional<std::string> current;
    const char* want;
  } cases[] = {{std::string("B"), "C"}, {std::string("C"), "A"}, {std::nullopt, "A"},
               {std::string("D"), "A"},  // not enrolled, still the start of the walk (wraps)
               {std::string("gone"), "A"}};
  for (const auto& c : cases) {
    auto r = pick(c.current);
    EXPECT_EQ(r.reason, "ok");
    EXPECT_EQ(r.profileId, std::optional<std::string>(c.want)) << c.current.value_or("(none)");
    EXPECT_EQ(r.profileName, std::optional<std::string>(std::string("name-") + c.want));
  }
}

// The end of a cooling is compared as text with the database's local time: a
// text in another form would keep the profile cooling for ever, so it is refused.
TEST_F(RotationTest, ACoolingEndNotInTheRowsFormatIsRefused) {
  add("p", 1);
  // A word, a date without a time, a T as separator, impossible numbers in the right shape, a
  // month without its zero, a trailing zone and an empty text. "tomorrow" shows the danger: a
  // letter sorts after the digits, so as text it would remain later than any present time.
  for (const char* bad : {"tomorrow", "2099-01-01", "2099-01-01T00:00:00", "9999-99-99 99:99:99", "2099-1-01 00:00:00",
                          "2099-01-01 00:00:00Z", ""}) {
    auto r = mark_profile_cooling(database, "p", std::string(bad), std::string("quota"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text().shown(words_for_test()), std::string("参数无效: 冷却截止时间格式应为 YYYY-MM-DD HH:MM:SS: ") + bad);
  }
  // None of the refused calls may have changed the state; the valid one after it does.
  EXPECT_TRUE(list_rotation_meta(database, "local", "claude-code").value().at(0).state != "cooling");
  ASSERT_TRUE(mark_profile_cooling(database, "p", std::string("2099-12-31 23:59:59"), std::nullopt).ok());
  EXPECT_EQ(list_rotation_meta(database, "local", "claude-code").value().at(0).state, "cooling");
}

// Old and new share order 1, so the older one comes first until its health rules it out. The steps
// then take the candidates away one by one.
TEST_F(RotationTest, EqualOrdersGoByCreationAndHealthDecides) {
  add("old", 1);
  add("new", 1);
  add("first", 0);
  enable();
  EXPECT_EQ(pick(std::string("first")).profileId, std::optional<std::string>("old"));
  ASSERT_TRUE(set_profile_unreachable(database, "old", "401").ok());
  EXPECT_EQ(pick(std::string("first")).profileId, std::optional<std::string>("new"));
  // A cool-down that has ended is over before the pick reads health.
  ASSERT_TRUE(mark_profile_cooling(database, "new", time_text::local_now(), std::string("quota")).ok());
  EXPECT_EQ(pick(std::string("first")).profileId, std::optional<std::string>("new"));
  // Without an end the profile still cools, now for a period that has not passed yet.
  ASSERT_TRUE(mark_profile_cooling(database, "new", std::nullopt, std::string("quota")).ok());
  auto r = pick(std::string("first"));
  // The profile "first" is healthy but is the current one, and it is not offered as its own
  // successor. With old unreachable and new cooling, nothing is left.
  EXPECT_EQ(r.reason, "exhausted");
  EXPECT_EQ(r.profileId, std::nullopt);
  auto meta = list_rotation_meta(database, "local", "claude-code").value();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0].profile_id, "first");
  EXPECT_EQ(meta[1].profile_id, "old");
  EXPECT_EQ(meta[1].state, "unreachable");
  EXPECT_EQ(words_of(meta[1].last_error), std::optional<std::string>("401"));
  EXPECT_EQ(meta[2].state, "cooling");
}

// Goes through the reasons for not picking in turn: disabled, then the hourly cap, then quota.
TEST_F(RotationTest, DisabledThrottledAndQuotaExhausted) {
  add("A", 0);
  add("B", 1);
  // Of these three rows only the first counts towards the cap. The second is more than an hour old
  // and the third is a failed attempt, so the number of switches in the last hour is 1, and it is
  // reported even while rotation is off.
  switched();
  switched("-2 hours");
  switched("-0 seconds", "failed");
  auto off = pick(std::nullopt);
  EXPECT_EQ(off.reason, "disabled");
  EXPECT_EQ(off.switchesLastHour, 1);
  // One switch has been made and one is allowed, so the cap is reached; raising it to 2 leaves
  // room for another.
  enable(1);
  auto capped = pick(std::nullopt);
  EXPECT_EQ(capped.reason, "throttled");
  EXPECT_EQ(capped.profileId, std::nullopt);
  enable(2);
  EXPECT_EQ(pick(std::nullopt).reason, "ok");
  FixedQuota quota;
  // Each profile has an account of its own, so using up the first account moves the pick from A to
  // B, and using up both leaves no candidate.
  quota.list = {{"claude-code:a@x", {"A"}}, {"claude-code:b@x", {"B"}}};
  quota.exhausted["claude-code:a@x"] = "5h 窗口已用 100%";
  EXPECT_EQ(pick(std::nullopt, &quota).profileId, std::optional<std::string>("B"));
  quota.exhausted["claude-code:b@x"] = "7d 窗口已用 100%";
  EXPECT_EQ(pick(std::nullopt, &quota).reason, "exhausted");
}

TEST_F(RotationTest, OrderEntriesAreCheckedBeforeAnyIsWritten) {
  add("A", 0);
  add("B", 1);
  // In the first two lists the entry for A is valid and the fault is in B's: a missing flag, then
  // an order given as text. Writing entry by entry would have moved A to 5 before the fault was
  // met. The third is an object instead of a list.
  for (const char* bad : {R"([["A",5,true],["B",1]])", R"([["A",5,true],["B","1",true]])", R"({"A":1})"}) {
    auto r = set_rotation_order(database, Json::parse(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(list_rotation_meta(database, "local", "claude-code").value()[0].rotation_order, 0);
  // An id without a profile does not make the call fail. A goes to order 5 and B to 2, so B is now
  // listed first, and A stays in the list although it is no longer enrolled.
  ASSERT_TRUE(set_rotation_order(database, Json::parse(R"([["A",5,false],["B",2,true],["nobody",1,true]])")).ok());
  auto meta = list_rotation_meta(database, "local", "claude-code").value();
  EXPECT_EQ(meta[0].profile_id, "B");
  EXPECT_EQ(meta[1].profile_id, "A");
  EXPECT_FALSE(meta[1].rotation_enrolled);
}

TEST_F(RotationTest, TheLogIsNewestFirstClampedAndRecordsUse) {
  add("A", 0);
  // More rows than the upper limit of 200, so that a request for 500 shows the clamp. Odd numbers
  // are switches and even ones are skipped, which makes n204 a skip and n203 a switch.
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(log_rotation(database, "local", "claude-code", std::nullopt, std::string("A"), std::string("B"),
                             "quota", i % 2 ? "switched" : "skipped", "n" + std::to_string(i))
                    .ok());
  struct Case {
    std::optional<std::int32_t> limit;
    // No limit means 20, anything below 1 becomes 1, and anything above 200 becomes 200.
    size_t want;
  } cases[] = {{std::nullopt, 20}, {0, 1}, {-3, 1}, {500, 200}, {7, 7}};
  for (const auto& c : cases)
    EXPECT_EQ(list_rotation_log(database, "local", "claude-code", c.limit).value().size(), c.want);
  auto newest = list_rotation_log(database, "local", "claude-code", 2).value();
  EXPECT_EQ(newest[0].detail, std::optional<std::string>("n204"));
  EXPECT_EQ(newest[1].detail, std::optional<std::string>("n203"));
  EXPECT_EQ(newest[1].outcome, "switched");
  EXPECT_EQ(newest[0].from_profile, std::optional<std::string>("A"));
  EXPECT_TRUE(list_rotation_log(database, "remote:h", "claude-code", 5).value().empty());
  // A switch records when its target was last used; a row without a target only logs.
  auto guard = db::lock_conn(database.conn);
  // B was not added as a profile in this test, so its health row can only come from logging the
  // switches to it.
  auto used = (*guard)->query_text("SELECT last_used_at FROM profile_health WHERE profile_id = 'B'");
  ASSERT_TRUE(used.ok());
  EXPECT_TRUE(used->has_value());
}

// The preflight passes a login profile without needing an endpoint for it, and answers false, not
// an error, for an unknown id. A key profile is tried against its API, and a refusal is recorded
// in its health.
TEST_F(RotationTest, PreflightMarksAProfileWhoseKeyIsRefused) {
  testing::StandIn api{{"--key", "sk-good"}};
  ASSERT_TRUE(api.up()) << "python3 and the stand-in API are needed";
  add("login", 0, true, "oauth");
  EXPECT_TRUE(preflight_rotation_profile(database, "login").value());
  EXPECT_FALSE(preflight_rotation_profile(database, "nobody").value());
  // Built by hand because add() sets neither the provider nor the base URL, and the request has to
  // go to the loopback API.
  ApiProfile bad;
  bad.id = "bad";
  bad.name = "bad";
  bad.tool_id = "claude-code";
  bad.provider = "custom";
  bad.api_key = "sk-wrong";
  bad.base_url = api.base();
  ASSERT_TRUE(db::insert_api_profile_row(database, bad).ok());
  EXPECT_FALSE(preflight_rotation_profile(database, "bad").value());
  auto meta = list_rotation_meta(database, "local", "claude-code").value();
  // The login profile is in the list too, so the row is looked up by id instead of by position.
  auto it = std::find_if(meta.begin(), meta.end(), [](auto& m) { return m.profile_id == "bad"; });
  ASSERT_NE(it, meta.end());
  EXPECT_EQ(it->state, "unreachable");
  EXPECT_THAT(words_of(it->last_error).value_or(""), ::testing::HasSubstr("invalid x-api-key"));
  // The same record goes in again with another id and the accepted key. Nothing else changes, so
  // the different outcome is down to the key.
  bad.id = "good";
  bad.api_key = "sk-good";
  ASSERT_TRUE(db::insert_api_profile_row(database, bad).ok());
  EXPECT_TRUE(preflight_rotation_profile(database, "good").value());
}

}  // namespace
}  // namespace brinvel::api_profiles
