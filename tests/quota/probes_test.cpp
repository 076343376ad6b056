// Each probe's answer table against its stand-in on loopback: data, a
// rejected key, a rate limit with retry-after, a malformed body and a slow
// head; the mapping of the Codex snapshot; the Antigravity program.
#include "quota/probes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "api_profiles/store.h"
#include "database/api_profiles.h"
#include "quota/support.h"

namespace brinvel::quota {
namespace {

using testing::ProviderStandIn;
using testing::QuotaFixture;
using testing::Route;

class QuotaProbeTest : public QuotaFixture {
 protected:
  // Builds a new value on each call, with every HTTP base on loopback. The Kimi base already
  // carries its /coding/v1 prefix, the others are bare origins and the probe adds the whole path.
  // The database is borrowed by pointer, so the result must not outlive the fixture. The Claude
  // cache is not set here; a test that needs one sets it itself.
  ProbeDeps deps() {
    ProbeDeps d;
    d.db = &database;
    d.kimi_base = standin.origin() + "/coding/v1";
    d.minimax_base = standin.origin();
    d.opencode_base = standin.origin();
    d.claude.api_base = standin.origin();
    d.claude.token_urls = {standin.origin() + "/v1/oauth/token", standin.origin() + "/b/v1/oauth/token"};
    return d;
  }
  // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function and
  // this one hands back the id.
  std::string add_profile(const std::string& id, const std::string& tool, const std::string& provider,
                          const std::string& key) {
    db::ApiProfile p;
    p.id = id;
    p.name = id;
    p.tool_id = tool;
    p.provider = provider;
    p.api_key = key;
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    return id;
  }
  ProviderStandIn standin;
};

struct HttpCase {
  const char* name;
  Route route;
  bool ok;
  std::int64_t status;
  std::optional<ErrorKind> kind;
  bool auth_invalid;
  std::size_t meters;
};

// The ASSERT leaves only this function, not the calling test, so callers test r.ok() again before
// they look into the outcome. A provider's refusal still arrives as an ok Result whose inner ok is
// false.
void check(const Result<QuotaProbeOutcome>& r, const HttpCase& c) {
  ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->ok, c.ok) << c.name;
  EXPECT_EQ(r->status_code, c.status) << c.name;
  EXPECT_EQ(r->error_kind, c.kind) << c.name;
  EXPECT_EQ(r->auth_invalid, c.auth_invalid) << c.name;
  EXPECT_EQ(r->meters.size(), c.meters) << c.name;
}

TEST_F(QuotaProbeTest, KimiAnswers) {
  add_profile("k1", "kimi-code", "kimi", "sk-kimi");
  QuotaAccount a{"kimi-code:profile:k1", "kimi-code", {"k1"}, std::nullopt, std::string("k1"), false};
  // Figures come as numbers and as strings. The overall usage and five window entries must give
  // four meters, so two of the entries yield none: the tail holds one without a detail and one
  // with a limit of 0. A unit the reader does not know must not be dropped silently, it ends as
  // kimi:w-unknown.
  const std::string data = R"({"usage":{"limit":100,"used":30,"resetTime":"2030-01-01T00:00:00Z"},
    "limits":[{"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":"50","remaining":"10"}},
              {"window":{"duration":7,"timeUnit":"TIME_UNIT_DAY"},"detail":{"limit":10,"used":1}},
              {"window":{"duration":1,"timeUnit":"FORTNIGHT"},"detail":{"limit":10,"used":1}},
              {"window":{"duration":1}},{"detail":{"limit":0,"used":1}}]})";
  // Only a good answer and a refused key carry a status code. The other failures expect 0 and are
  // told apart by their error kind alone, so a new row needs the right kind more than the right
  // code.
  const HttpCase cases[] = {
      {"data", {200, data}, true, 200, std::nullopt, false, 4},
      {"rejected", {401, R"({"error":"bad key"})"}, false, 401, ErrorKind::Credential, true, 0},
      {"rate limited", {429, "slow down", {{"Retry-After", "30"}}}, false, 0, ErrorKind::RateLimited, false, 0},
      {"malformed", {200, "<html>"}, false, 0, ErrorKind::Format, false, 0},
      {"not an object", {200, "[1]"}, false, 0, ErrorKind::Format, false, 0},
      {"server error", {503, "down"}, false, 0, ErrorKind::Upstream, false, 0},
  };
  for (const auto& c : cases) {
    // Each row registers the same path again, and the latest answer has to be the one served.
    standin.route("GET /coding/v1/usages", c.route);
    auto r = quota_probe_account(deps(), a);
    check(r, c);
    if (std::string(c.name) == "data" && r.ok()) {
      const auto& m = r->meters;
      EXPECT_EQ(m[0].id, "kimi:usage");
      EXPECT_EQ(m[0].remaining, 70);
      EXPECT_EQ(m[0].usedPercent, 30);
      // The id keeps the window in minutes while the label is put in larger units: 300 minutes
      // read as 5 hours, and 7 days as 1 week. The detail has 10 left of 50, hence 20 percent
      // remaining.
      EXPECT_EQ(m[1].id, "kimi:w-300m");
      EXPECT_EQ(m[1].label, "5 小时");
      EXPECT_EQ(m[1].remainingPercent, 20);
      EXPECT_EQ(m[2].label, "1 周");
      EXPECT_EQ(m[3].id, "kimi:w-unknown");
      EXPECT_EQ(m[3].label, "其他窗口");
    }
  }
  // Looks at the last recorded request, to see that the stored profile's key travels as a bearer
  // token.
  auto seen = standin.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer sk-kimi");
  EXPECT_EQ(seen.back().header("Accept"), "application/json");
}

TEST_F(QuotaProbeTest, SlowHeadIsANetworkFailure) {
  add_profile("k1", "kimi-code", "kimi", "sk-kimi");
  QuotaAccount a{"kimi-code:profile:k1", "kimi-code", {"k1"}, std::nullopt, std::string("k1"), false};
  standin.route("GET /coding/v1/usages", {200, "{}", {}, std::chrono::milliseconds(21500)});
  auto r = quota_probe_account(deps(), a);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error_kind, ErrorKind::Network);
  ASSERT_TRUE(r->last_error.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the transport and
  // is left open.
  EXPECT_EQ(r->last_error->shown(words_for_test()).rfind("请求 Kimi 额度失败: ", 0), 0u) << *r->last_error;
}

TEST_F(QuotaProbeTest, MiniMaxAnswers) {
  // The blanks around the key are deliberate: the header checked at the end must hold the trimmed
  // mm-key. The profile belongs to claude-code, yet its minimax provider lets the account be
  // probed under the minimax tool.
  add_profile("m1", "claude-code", "minimax", "  mm-key ");
  QuotaAccount a{"minimax:profile:m1", "minimax", {"m1"}, std::nullopt, std::string("m1"), false};
  // M1 and M2 give an interval and a weekly meter each, and the model with a blank name gives
  // none, which makes four. The weekly end time is a string here while the interval's times are
  // numbers, and both forms must be read.
  const std::string data = R"({"base_resp":{"status_code":0},"model_remains":[
     {"model_name":"M1","current_interval_total_count":100,"current_interval_remaining_percent":25,
      "start_time":1700000000,"end_time":1700018000,"current_weekly_total_count":500,
      "current_weekly_remaining_percent":40,"weekly_boost_permille":2000,"weekly_end_time":"1700600000"},
     {"model_name":"M2","current_interval_total_count":0,"current_weekly_total_count":0,
      "current_interval_status":3,"current_weekly_status":3},
     {"model_name":"  "}]})";
  // MiniMax can report a failure inside an HTTP 200, through base_resp.status_code. Code 1004 must
  // come out like a rejected key, with status 401 and auth_invalid, whereas 2013 is an upstream
  // failure that says nothing about the key.
  const HttpCase cases[] = {
      {"data", {200, data}, true, 200, std::nullopt, false, 4},
      {"business 1004",
       {200, R"({"base_resp":{"status_code":1004,"status_msg":"bad key"}})"},
       false,
       401,
       ErrorKind::Credential,
       true,
       0},
      {"business other", {200, R"({"base_resp":{"status_code":2013}})"}, false, 0, ErrorKind::Upstream, false, 0},
      {"rate limited", {429, "{}", {{"Retry-After", "5"}}}, false, 0, ErrorKind::RateLimited, false, 0},
      {"malformed", {200, "not json"}, false, 0, ErrorKind::Format, false, 0},
  };
  for (const auto& c : cases) {
    standin.route("GET /v1/token_plan/remains", c.route);
    auto r = quota_probe_account(deps(), a);
    check(r, c);
    if (std::string(c.name) == "data" && r.ok()) {
      const auto& m = r->meters;
      EXPECT_EQ(m[0].id, "mm:M1:interval");
      EXPECT_EQ(m[0].label, "M1 5 小时");
      // The answer gives only what remains, 25 percent, so the used share is derived as 100 - 25 =
      // 75.
      EXPECT_EQ(used_percent(m[0]), 75);
      // The weekly boost scales the remaining share: 40 percent times 2000 / 1000 is 80.
      EXPECT_EQ(m[1].remainingPercent, 80);
      EXPECT_TRUE(m[1].resetsAt.has_value());
      // M2 has totals of 0 and status 3. Its meters stay in the list but are marked unsupported
      // and kept out of the health figure, so that a plan without this model does not look
      // exhausted.
      EXPECT_EQ(m[2].entitlement, Entitlement::Unsupported);
      EXPECT_FALSE(m[2].countsTowardHealth);
    }
    if (std::string(c.name) == "business 1004" && r.ok()) {
      EXPECT_EQ(words_of(r->last_error), "MiniMax 返回业务错误 1004: bad key");
    }
  }
  EXPECT_EQ(standin.seen().back().header("Authorization"), "Bearer mm-key");
}

TEST_F(QuotaProbeTest, OpenCodeAnswers) {
  // OpenCode needs no stored profile: the key is taken from the environment and the account is
  // named by zen/go in place of a mail address.
  env.set("OPENCODE_GO_API_KEY", " oc-key ");
  QuotaAccount a{"opencode:zen/go", "opencode", {}, std::string("zen/go"), std::nullopt, true};
  // Three windows give two meters. The string 42.5 is read as a number, 130 is held to 100, and
  // n/a cannot be read, so that window is left out without failing the others. A 403 is reported
  // as 401, like any refused key.
  const HttpCase cases[] = {
      {"data",
       {200, R"({"plan":"go","usage":{"weekly":{"percent":"42.5","resets_at":"2030-01-01T00:00:00Z"},
                          "monthly":{"percent":130},"rolling":{"percent":"n/a"}}})"},
       true,
       200,
       std::nullopt,
       false,
       2},
      {"rate limited", {429, "{}", {{"Retry-After", "60"}}}, false, 0, ErrorKind::RateLimited, false, 0},
      {"forbidden", {403, "{}"}, false, 401, ErrorKind::Credential, true, 0},
      {"malformed", {200, "{"}, false, 0, ErrorKind::Format, false, 0},
  };
  for (const auto& c : cases) {
    standin.route("GET /zen/go/v1/usage", c.route);
    auto r = quota_probe_account(deps(), a);
    check(r, c);
    if (std::string(c.name) == "data" && r.ok()) {
      EXPECT_EQ(r->plan, "go");
      EXPECT_EQ(r->meters[0].id, "oc:weekly");
      EXPECT_EQ(r->meters[0].usedPercent, 42.5);
      EXPECT_EQ(r->meters[1].usedPercent, 100);
    }
  }
}

TEST_F(QuotaProbeTest, ClaudeLiveLoginUsesTheSharedCacheAndCoolsDownAfter429) {
  // The expiry lies far in the future, so the token counts as valid and no renewal comes between
  // the probe and the usage request. The answer names no plan; the max expected below comes from
  // subscriptionType here.
  write(
      claude() / ".credentials.json",
      R"({"claudeAiOauth":{"accessToken":"at-1","refreshToken":"rt","expiresAt":99999999999999,"subscriptionType":"max"}})");
  write(claude() / ".claude.json", R"({"oauthAccount":{"emailAddress":"Ann@X.test"}})");
  // The account key holds the address in lower case while the email keeps the spelling of the
  // login file. The address has to match the current login, or the guard refuses the probe.
  QuotaAccount a{"claude-code:ann@x.test", "claude-code", {}, std::string("Ann@X.test"), std::nullopt, true};
  // Declared before the deps that point to it and shared by all calls of this test. Clearing it
  // imitates a new process that finds only the files on disk.
  ClaudeQuotaCache cache;
  auto d = deps();
  d.claude_cache = &cache;
  // A null window gives no meter, so only the five-hour one is expected.
  standin.route("GET /api/oauth/usage",
                {200, R"({"five_hour":{"utilization":91,"resets_at":"2030-01-01T00:00:00Z"},"seven_day":null})"});
  auto r = quota_probe_account(d, a);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(r->ok);
  ASSERT_EQ(r->meters.size(), 1u);
  EXPECT_EQ(r->meters[0].id, "claude:5h");
  EXPECT_EQ(r->plan, "max");
  EXPECT_EQ(standin.seen().back().header("anthropic-beta"), "oauth-2025-04-20");
  struct stat st {};
  ASSERT_EQ(::stat((claude() / ".quota-cache.json").c_str(), &st), 0);
  // The cache file lies beside the credentials and must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh shared cache answers without a request, also after the in-process entry is gone.
  cache.clear();
  auto before = standin.count("GET /api/oauth/usage");
  ASSERT_TRUE(quota_probe_account(d, a).ok());
  EXPECT_EQ(standin.count("GET /api/oauth/usage"), before);

  // A 429 starts the cooldown; the stale windows of the cache stand in.
  std::filesystem::remove(claude() / ".quota-cache.json");
  cache.clear();
  standin.route("GET /api/oauth/usage", {429, "{}", {{"Retry-After", "120"}}});
  auto limited = quota_probe_account(d, a);
  ASSERT_TRUE(limited.ok());
  // Claude keeps 429 as its status code, unlike the Kimi, MiniMax and OpenCode tables above, which
  // expect 0 for a rate limit.
  EXPECT_EQ(limited->status_code, 429);
  EXPECT_EQ(limited->error_kind, ErrorKind::RateLimited);
  auto lock = Json::parse(*fs::read_file(claude() / ".statusline-refresh.lock"));
  // The streak is kept in a file, so the cooldown holds for other processes too. The first 429
  // sets it to 1.
  EXPECT_EQ(lock["anthropic_cooldown_streak"], 1);
  // Drops the in-process memory once more, so that only the file can hold the next request back.
  cache.clear();
  before = standin.count("GET /api/oauth/usage");
  ASSERT_TRUE(quota_probe_account(d, a).ok());
  EXPECT_EQ(standin.count("GET /api/oauth/usage"), before) << "no request during the cooldown";
}

TEST_F(QuotaProbeTest, ClaudeUsageNeedsLoginOrRefreshOn401) {
  // Both logins meet the same 401. This one's refresh token ran out just after the epoch, so only
  // a new sign-in helps; the other names no such expiry and is taken as renewable.
  const std::string expired = R"({"claudeAiOauth":{"accessToken":"a","refreshTokenExpiresAt":1000}})";
  const std::string valid = R"({"claudeAiOauth":{"accessToken":"a"}})";
  standin.route("GET /api/oauth/usage", {401, "{}"});
  auto ep = deps().claude;
  auto q1 = fetch_claude_quota(ep, std::nullopt, std::nullopt, expired, false);
  auto q2 = fetch_claude_quota(ep, std::nullopt, std::nullopt, valid, false);
  // Each answer is a Result around an optional, and both layers are tested from left to right
  // before the value is read.
  ASSERT_TRUE(q1.ok() && *q1 && q2.ok() && *q2);
  EXPECT_TRUE((*q1)->needsLogin);
  EXPECT_FALSE((*q1)->needsRefresh);
  EXPECT_TRUE((*q2)->needsRefresh);
  EXPECT_EQ(words_of((*q2)->error), "额度接口返回 401");
  // Credentials without an access token are no error: the Result is ok and its optional is empty.
  auto none = fetch_claude_quota(ep, std::nullopt, std::nullopt, R"({"claudeAiOauth":{}})", false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(QuotaProbeFrame, NormaliseAndCodexSnapshot) {
  QuotaMeter over = new_window_meter("x", "x", std::nullopt, std::nullopt);
  // 30 used of 20 would leave -10 and make 150 percent; normalising holds these at 0 and 100.
  over.used = 30;
  over.limit = 20;
  over = normalize_quota_meter(over);
  EXPECT_EQ(over.remaining, 0);
  EXPECT_EQ(over.usedPercent, 100);
  QuotaMeter unlimited = new_window_meter("u", "u", 50, std::nullopt);
  unlimited.entitlement = Entitlement::Unlimited;
  // The unlimited meter loses its 50 percent and its part in the health figure, but it stays in
  // the list. The meter whose percentage is not a number is dropped. One meter is left, which is
  // enough for the outcome to be ok.
  auto done = finish_probe_outcome({{unlimited, new_window_meter("n", "n", std::nan(""), std::nullopt)}});
  ASSERT_EQ(done.meters.size(), 1u);
  EXPECT_FALSE(done.meters[0].usedPercent.has_value());
  EXPECT_FALSE(done.meters[0].countsTowardHealth);
  EXPECT_TRUE(done.ok);

  codex_config::CodexRateLimits s;
  s.planType = "plus";
  // The reset is given relative to the window's own timestamp: 3600.4 seconds after midnight gives
  // 01:00:00, with the fraction gone. The weekly window below gives an absolute time in epoch
  // seconds instead.
  s.fiveHour =
      codex_config::CodexRateLimitWindow{20, std::nullopt, std::nullopt, 3600.4, std::string("2030-01-01T00:00:00Z")};
  s.weekly = codex_config::CodexRateLimitWindow{50, std::nullopt, 1900000000, std::nullopt, std::nullopt};
  s.credits = codex_config::CodexCredits{true, false, std::string("12.5")};
  auto o = codex_outcome(s, 0);
  ASSERT_EQ(o.meters.size(), 3u);
  EXPECT_EQ(o.meters[0].resetsAt, "2030-01-01T01:00:00Z");
  EXPECT_EQ(o.meters[1].resetsAt, rfc3339_utc(1900000000));
  EXPECT_EQ(o.meters[2].remaining, 12.5);
  EXPECT_FALSE(o.meters[2].countsTowardHealth);
  EXPECT_EQ(o.plan, "plus");
  codex_config::CodexRateLimits bad;
  // A balance that is no number yields no meter. With nothing else in the snapshot the outcome is
  // not ok and its status stays 0.
  bad.credits = codex_config::CodexCredits{true, false, std::string("lots")};
  auto none = codex_outcome(bad, 0);
  EXPECT_TRUE(none.meters.empty());
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.status_code, 0);
}

// The readers of the whole answers, without a server: out-of-range figures
// are held to what a meter or a code can mean.
TEST(QuotaAnswers, ReadersHoldFiguresInRange) {
  // The readers share one signature, a status and a body, so a row can name its reader by function
  // pointer. Only the first meter's remaining percentage is compared, and it is empty when there
  // is no meter.
  struct Case {
    const char* name;
    QuotaProbeOutcome (*read)(long, const std::string&);
    long status;
    std::string body;
    bool ok;
    std::optional<ErrorKind> kind;
    std::optional<std::string> error;
    std::optional<double> first_remaining_percent;
  };
  // A percentage of 500 is held to 100. Codes of 1e300 and -1e300 fit no 64-bit integer and are
  // held to its two ends, so the message can still print them. The code 0.5 raises no business
  // error, but without models there is no meter either: not ok, yet with no kind and no text.
  const Case cases[] = {
      {"minimax percent past 100", read_minimax_answer, 200,
       R"({"model_remains":[{"model_name":"M","current_interval_remaining_percent":500}]})", true, std::nullopt,
       std::nullopt, 100},
      {"minimax boosted week past 100", read_minimax_answer, 200,
       R"({"model_remains":[{"model_name":"M","current_interval_remaining_percent":20,
          "current_weekly_remaining_percent":80,"weekly_boost_permille":2000}]})",
       true, std::nullopt, std::nullopt, 20},
      {"minimax code beyond any integer", read_minimax_answer, 200,
       R"({"base_resp":{"status_code":1e300,"status_msg":"x"}})", false, ErrorKind::Upstream,
       "MiniMax 返回业务错误 9223372036854775807: x", std::nullopt},
      {"minimax negative code beyond any integer", read_minimax_answer, 200,
       R"({"base_resp":{"status_code":"-1e300"}})", false, ErrorKind::Upstream,
       "MiniMax 返回业务错误 -9223372036854775808: 未知错误", std::nullopt},
      {"minimax fractional code", read_minimax_answer, 200, R"({"base_resp":{"status_code":0.5}})", false, std::nullopt,
       std::nullopt, std::nullopt},
      {"kimi refused", read_kimi_answer, 403, "no", false, ErrorKind::Credential, "Kimi 额度接口返回 403: no",
       std::nullopt},
      {"opencode not an object", read_opencode_answer, 200, "[]", false, ErrorKind::Format,
       "OpenCode 额度返回体不是对象", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = c.read(c.status, c.body);
    EXPECT_EQ(o.ok, c.ok) << c.name;
    EXPECT_EQ(o.error_kind, c.kind) << c.name;
    EXPECT_EQ(words_of(o.last_error), c.error) << c.name;
    std::optional<double> first = o.meters.empty() ? std::nullopt : o.meters[0].remainingPercent;
    EXPECT_EQ(first, c.first_remaining_percent) << c.name;
    // The table sees only the interval meter with its 20 percent. The week is checked here: 80
    // times 2 would be 160 and is held to 100.
    if (std::string(c.name) == "minimax boosted week past 100") {
      ASSERT_EQ(o.meters.size(), 2u);
      EXPECT_EQ(o.meters[1].remainingPercent, 100);
    }
  }
}

TEST_F(QuotaProbeTest, OtherToolsAndTheLoginGuard) {
  // An unknown tool is an error of the Result itself, not an outcome with ok false.
  auto r = quota_probe_account(deps(), {"gemini:x", "gemini"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "不支持的额度监控工具: gemini");
  // No Codex login is written here, so the current login cannot be a@x. The guard must refuse,
  // since the figures read would belong to another account.
  QuotaAccount codex{"codex:a@x", "codex", {}, std::string("a@x"), std::nullopt, true};
  auto guarded = quota_probe_account(deps(), codex);
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().text().shown(words_for_test()), "当前登录账号已变化，跳过本轮探测（该工具只能读当前登录账号的额度）");
}

// A stand-in `agy` (a shell script) as the user's own path of the program.
class AgyTest : public QuotaProbeTest {
 protected:
  // Writes the script to one fixed path, so a later call replaces the earlier program, and marks
  // it executable. The path is captured by value because the local is gone when the probe asks for
  // it.
  ProbeDeps agy(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(40)) {
    auto path = dir / "agy";
    write(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
    auto d = deps();
    d.agy_custom_path = [path] { return std::optional<std::string>(path.string()); };
    d.agy_limit = limit;
    return d;
  }
};

TEST_F(AgyTest, GuardStopsBeforeTheProgramRuns) {
  // The script leaves a file behind when it runs, so the file's absence proves that the guard came
  // first.
  auto d = agy("touch " + (dir / "ran").string() + "\n");
  auto r = quota_probe_account(d, {"antigravity:a@x", "antigravity", {}, std::string("a@x"), std::nullopt, true});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(AgyTest, ReportsAndFailures) {
  // Two buckets, of which the one with an empty id must be dropped. The text holds no single
  // quote, so it can stand between single quotes in the shell script.
  const std::string report =
      R"({"status":"success","command":{"name":"usage","data":{"groups":[{"name":"Gemini Models","buckets":[)"
      R"({"id":"g5","window":"5h","remaining_fraction":0.25,"reset_time":"2030-01-01T00:00:00Z"},{"id":"","remaining_fraction":1}]}]}}})";
  struct Case {
    const char* name;
    std::string script;
    std::optional<ErrorKind> kind;
    bool auth_invalid;
    std::optional<std::string> error;
    std::size_t meters;
  };
  // Lines before and after the JSON are tolerated. A sign-in request on stderr decides the kind
  // before the exit code does: exit 1 with that text is Credential, a plain exit 3 is Upstream. A
  // program killed by a signal has no exit code, which the message shows as None.
  const Case cases[] = {
      {"banner then JSON", "echo 'agy 1.0 ready'\necho '" + report + "'\necho trailing\n", std::nullopt, false,
       std::nullopt, 1},
      {"asks to sign in", "echo 'Please sign in first' >&2\nexit 1\n", ErrorKind::Credential, true,
       "Please sign in first", 0},
      {"killed by a signal", "kill -9 $$\n", ErrorKind::Upstream, false, "agy 退出码 None", 0},
      {"exit code", "exit 3\n", ErrorKind::Upstream, false, "agy 退出码 Some(3)", 0},
      {"no JSON", "echo hello\n", ErrorKind::Format, false, "agy 没有返回 JSON", 0},
      {"not usage",
       R"(echo '{"command":{"name":"help"}}')"
       "\n",
       ErrorKind::Format, false, "agy 返回的不是 usage 命令的结果", 0},
      {"bad status",
       R"(echo '{"status":"FAILED"}')"
       "\n",
       ErrorKind::Upstream, false, "agy 返回状态 FAILED", 0},
  };
  for (const auto& c : cases) {
    // Calls the reader directly, past quota_probe_account and its login guard, so no login has to
    // be set up.
    auto r = antigravity_usage(agy(c.script));
    EXPECT_EQ(r.error_kind, c.kind) << c.name;
    EXPECT_EQ(r.auth_invalid, c.auth_invalid) << c.name;
    EXPECT_EQ(words_of(r.last_error), c.error) << c.name;
    ASSERT_EQ(r.meters.size(), c.meters) << c.name;
    if (c.meters) {
      EXPECT_EQ(r.meters[0].id, "agy:g5");
      EXPECT_EQ(r.meters[0].label, "Gemini 5 小时");
      EXPECT_EQ(r.meters[0].remainingPercent, 25);
      EXPECT_EQ(r.status_code, 200);
    }
  }
}

TEST_F(AgyTest, AHungProgramIsKilledAtItsLimit) {
  auto pidfile = dir / "agy.pid";
  auto start = std::chrono::steady_clock::now();
  // The shell writes its own pid, and exec then puts sleep in its place under the same pid. The
  // file therefore names the very process that hangs.
  auto r = antigravity_usage(agy("echo $$ > " + pidfile.string() + "\nexec sleep 60\n", std::chrono::seconds(1)));
  // Ten seconds leave room for a busy machine and still lie far below the 60 of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.error_kind, ErrorKind::Network);
  EXPECT_EQ(words_of(r.last_error), "agy 查询额度超时（1 秒）");
  auto pid = std::stoi(*fs::read_file(pidfile));
  // Signal 0 only asks whether the process exists. A killed but unreaped child would still count
  // as existing, so this also shows that it was waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
}

}  // namespace
}  // namespace brinvel::quota
