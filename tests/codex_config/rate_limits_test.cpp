// Rate-limit records from both sources, and the one-shot exchange against
// small servers that answer the way the real one may.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "base/piped_child.h"
#include "base/testing.h"
#include "codex_config/rate_limits.h"

namespace brinvel::codex_config {
namespace {

// The credits list goes in with three entries and a separate count of 2, so the checks below can
// tell which figures come from where: the count is taken as sent, the list is filtered.
TEST(CodexRateLimits, AppServerSnapshotChoiceAndWindows) {
  Json r = Json::parse(R"({"rateLimits":{"primary":{"usedPercent":10,"windowDurationMins":300},
    "secondary":{"usedPercent":20,"windowDurationMins":10080,"resetsAt":5},"planType":"plus",
    "credits":{"hasCredits":true,"balance":"3"},"individualLimit":{"limit":"10","used":"2"}},
    "rateLimitResetCredits":{"availableCount":2,"credits":[{"id":"a","grantedAt":"x"},{"noid":1},[]]}})");
  auto rec = rate_limits_from_appserver(r);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->fiveHour->usedPercent, 10);
  EXPECT_EQ(rec->weekly->resetsAt, 5);
  // remainingPercent is not worked out from limit and used: 10 and 2 would give 80, but the input
  // has no such member and the record reads 0.
  EXPECT_EQ(rec->individualLimit->remainingPercent, 0);
  EXPECT_EQ(rec->resetCreditsAvailable, 2);
  // Of the three entries just the one with an "id" survives. The object without an id and the
  // empty array are dropped without failing the whole record.
  ASSERT_EQ(rec->resetCredits->size(), 1u);
  // "x" is not a usable time, so grantedAt stays unset while the credit itself is kept.
  EXPECT_FALSE((*rec->resetCredits)[0].grantedAt);
  // Same-length windows: the higher share wins, a tie keeps the first.
  r = Json::parse(R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":1440},"secondary":{"usedPercent":5}}})");
  EXPECT_EQ(rate_limits_from_appserver(r)->fiveHour->windowMinutes, 1440);
  // Both windows compete for the five-hour slot here, and the loser is dropped instead of being
  // moved to the weekly slot.
  EXPECT_FALSE(rate_limits_from_appserver(r)->weekly);
  // The "codex" entry is taken even without windows.
  r = Json::parse(R"({"rateLimits":{},"rateLimitsByLimitId":{"a":{"primary":{"usedPercent":1}},"codex":{}}})");
  // Entry "a" does have a window, yet the answer is the no-window error: choosing "codex" is
  // final, with no second look at the other entries.
  EXPECT_EQ(rate_limits_from_appserver(r).error().text().shown(words_for_test()), "app-server 返回的快照里没有任何窗口");
  EXPECT_EQ(rate_limits_from_appserver(Json::object()).error().text().shown(words_for_test()), "app-server 响应里没有可用的额度快照");
}

TEST(CodexRateLimits, TranscriptLinesKeepTheNewest) {
  // Builds one transcript line with a five-hour primary window. The reset time is compared with
  // the "now" that the test passes to the scan as its second argument, so both are on the same
  // scale of seconds.
  auto line = [](const char* ts, double used, std::int64_t resets, const char* plan) {
    Json l = {{"type", "event_msg"}, {"timestamp", ts},
              {"payload", {{"type", "token_count"}, {"rate_limits", {{"plan_type", plan},
                {"primary", {{"used_percent", used}, {"window_minutes", 300}, {"resets_at", resets}}}}}}}};
    return l.dump();
  };
  // The newest line stands first, so a scan that let the last line win would answer "plus" and 50.
  // The middle entry mentions rate_limits but does not parse, and it must be skipped without
  // ending the scan.
  std::vector<std::string> lines = {line("2025-01-02T10:00:00Z", 30, 0, "pro"), "rate_limits not json",
                                    line("2025-01-01T23:00:00Z", 50, 0, "plus")};
  // With now at 1000 a reset time of 0 would look long past, but the window is kept: 0 counts as
  // no known reset time, not as an expired one.
  auto r = scan_codex_rollout_rate_limits(lines, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->planType, "pro");
  EXPECT_EQ(r->fiveHour->usedPercent, 30);
  EXPECT_EQ(r->source, "rollout");
  // A window that has already reset is dropped.
  EXPECT_FALSE(scan_codex_rollout_rate_limits({line("t", 1, 999, "p")}, 1000));
  // At now 1000 a reset at 999 is over and one at 1001 is still ahead. When the sole window is
  // dropped, the scan returns nothing instead of a record without windows.
  EXPECT_TRUE(scan_codex_rollout_rate_limits({line("t", 1, 1001, "p")}, 1000));
}

// A server written for one case: python reads our lines and answers per its script.
// Its answers may come late on a busy machine (python's own start), so the
// exchange's limit is one only a hang reaches, except where the limit is
// what a case is about.
struct FakeServer {
  // The options carry just a path into this directory, so the FakeServer has to outlive every
  // exchange that uses them.
  testing::TempDir dir;
  OneShotOptions options(const std::string& script,
                         std::chrono::milliseconds deadline = std::chrono::milliseconds(120000)) {
    auto prog = dir / "codex";
    // The temporary stream is closed at the end of this statement. The script is therefore
    // complete on disk, and no longer open for writing, before anything runs it.
    std::ofstream(prog) << "#!/usr/bin/python3\nimport sys, json\n" << script;
    // The file is started directly through its shebang line, which needs the execute bit.
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    OneShotOptions o;
    o.program = prog.string();
    o.deadline = deadline;
    o.grace = std::chrono::milliseconds(200);
    o.client_version = "6.0.3";
    return o;
  }
};

TEST(CodexRateLimits, OneShotExchange) {
  // A case without a failure text expects success and compares result; otherwise result is
  // ignored.
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> failure;
    Json result;
    std::chrono::milliseconds deadline = std::chrono::milliseconds(120000);
  };
  // The exchange has to pass over a line that is not JSON, a notification without an id and an
  // error answer to the handshake, and still send its request as id 2. The reply with the string
  // id "2" must not match; the one with the number 2 does. The flushes matter because Python
  // buffers output to a pipe. If an assert fails, the script ends without answering and the case
  // fails.
  const char* echo_two = R"(
sys.stdin.readline()
print('not json'); print(json.dumps({"method":"n","params":{}}))
print(json.dumps({"id":1,"error":{"code":1,"message":"no"}}), flush=True)
req = json.loads(sys.stdin.readline())
assert req["id"] == 2 and req["method"] == "m" and req["params"] == {"k":1}
print(json.dumps({"id":"2","result":0})); print(json.dumps({"id":2,"result":None}), flush=True)
)";
  // A result that is present but null is a success, while a missing one is a failure, and an error
  // wins over a result sent beside it. The silent server never answers even the handshake, yet the
  // message names the m request. Its limit of 1500 ms is shown in whole seconds, as 1s.
  std::vector<Case> cases = {
      {"handshake noise and an error answer", echo_two, std::nullopt, nullptr},
      {"both members", R"(
sys.stdin.readline(); print(json.dumps({"id":1,"result":{}}), flush=True); sys.stdin.readline()
print(json.dumps({"id":2,"result":1,"error":{"message":"bad"}}), flush=True)
)",
       "app-server 拒绝 m 请求: bad", nullptr},
      {"neither member", R"(
sys.stdin.readline(); print(json.dumps({"id":1,"result":{}}), flush=True); sys.stdin.readline()
print(json.dumps({"id":2}), flush=True)
)",
       "app-server 的 m 响应缺 result", nullptr},
      {"ends before the handshake", "sys.stdin.readline()\n", "app-server 未完成 initialize 握手", nullptr},
      {"never answers", "sys.stdin.read()\n", "app-server m 请求超时（1s）", nullptr,
       std::chrono::milliseconds(1500)},
  };
  for (auto& c : cases) {
    FakeServer f;
    auto r = spawn_codex_app_server("m", Json{{"k", 1}}, f.options(c.script, c.deadline));
    if (c.failure) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text().shown(words_for_test()), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, c.result) << c.name;
    }
  }
}

TEST(CodexRateLimits, AMissingProgramIsNamedAsTheSystemSaysIt) {
  OneShotOptions o;
  o.program = "/nonexistent/codex";
  auto r = spawn_codex_app_server("m", Json::object(), o);
  // Starting the same missing program directly yields the system's own wording, so the expected
  // text is not tied to one platform or language.
  auto started = process::spawn_piped(process::Command("/nonexistent/codex", {"app-server"}));
  ASSERT_FALSE(started.ok());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "启动 codex app-server 失败: " + started.error().text().shown(words_for_test()));
}

// A read that fails falls back on the figures Codex wrote into its own
// transcripts; with none there, the failure is what the caller gets.
TEST(CodexRateLimits, AFailedReadFallsBackOnTheTranscriptsOrFails) {
  testing::TempDir home;
  testing::EnvGuard env;
  // Points the transcript search at an empty directory, so that sessions of whoever runs the tests
  // cannot supply figures.
  env.set("CODEX_HOME", home.path().string());
  OneShotOptions o;
  o.program = (home / "no-codex").string();
  // No cache is given, so the second read below really tries again and cannot reuse an earlier
  // answer.
  RateLimitReader r{[o] { return o; }, nullptr};
  auto none = read_codex_rate_limits_appserver(r);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().text().shown(words_for_test()), ::testing::StartsWith("额度请求失败: 启动 codex app-server 失败: "));

  std::filesystem::create_directories(home / "sessions" / "2026" / "12" / "15");
  // The reset time lies an hour ahead of the real clock, because a fixed one would some day be
  // past and the window would be dropped.
  Json line = {{"type", "event_msg"}, {"timestamp", "2026-12-15T10:00:00Z"},
               {"payload", {{"type", "token_count"}, {"rate_limits", {{"plan_type", "plus"},
                 {"primary", {{"used_percent", 42}, {"window_minutes", 300},
                              {"resets_at", std::time(nullptr) + 3600}}}}}}}};
  std::ofstream(home / "sessions" / "2026" / "12" / "15" / "rollout-2026-12-15T10-00-00-x.jsonl") << line.dump() << "\n";
  auto local = read_codex_rate_limits_appserver(r);
  ASSERT_TRUE(local.ok()) << local.error().text().shown(words_for_test());
  // Success and having figures are separate: the read can succeed with an empty value, so both are
  // checked before the record is used.
  ASSERT_TRUE(*local);
  EXPECT_EQ((*local)->source, "rollout");
  EXPECT_EQ((*local)->fiveHour->usedPercent, 42);
}

// The settings page's read: a refusal reads as "no figures", as before, but a
// read that ran out of time says so instead of passing for an account without
// limits.
TEST(CodexRateLimits, ThePageTellsARunOutReadFromNoFigures) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds deadline;
    std::optional<std::string> failure;  // none: no figures (null)
  };
  const Case cases[] = {
      {"refused", R"(
sys.stdin.readline(); print(json.dumps({"id":1,"result":{}}), flush=True); sys.stdin.readline()
print(json.dumps({"id":2,"error":{"message":"not signed in"}}), flush=True)
)",
       std::chrono::milliseconds(120000), std::nullopt},
      // The limit is what this case is about: its own, short one.
      {"never answers", "sys.stdin.read()\n", std::chrono::milliseconds(1500),
       "额度请求失败: app-server account/rateLimits/read 请求超时（1s）"},
  };
  for (auto& c : cases) {
    FakeServer f;
    testing::EnvGuard env;
    // This directory is never created, so the fallback finds no transcripts and the outcome
    // depends on the server's behaviour alone.
    env.set("CODEX_HOME", (f.dir / "home").string());
    auto o = f.options(c.script, c.deadline);
    RateLimitReader r{[o] { return o; }, nullptr};
    auto got = get_codex_rate_limits(r, std::nullopt);
    if (!c.failure) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text().shown(words_for_test());
      EXPECT_FALSE(*got) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    // The kind must survive the prefix added to the text, since it is what sets a timeout apart
    // from other failures.
    EXPECT_EQ(got.error().kind(), AppError::Kind::TimedOut) << c.name;
    EXPECT_EQ(got.error().text().shown(words_for_test()), *c.failure) << c.name;
  }
  // Only a hang reaches the limit a real read runs with.
  EXPECT_GE(OneShotOptions{}.deadline, std::chrono::seconds(60));
}

TEST(CodexRateLimits, CacheAndResetCreditConsumption) {
  FakeServer f;
  // Logs each request that follows a handshake, so the number of lines is the number of exchanges
  // that got that far. The log is closed before the reply is printed, which means a caller that
  // has its answer can already read the entry.
  auto o = f.options(R"(
import os
sys.stdin.readline(); print(json.dumps({"id":1,"result":{}}), flush=True)
req = json.loads(sys.stdin.readline())
with open(os.path.join(os.path.dirname(sys.argv[0]), "calls"), "a") as log: log.write(json.dumps(req) + "\n")
if req["method"] == "account/rateLimits/read":
    print(json.dumps({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":9}}}}), flush=True)
else:
    print(json.dumps({"id":2,"result":{}}), flush=True)
)");
  RateLimitCache cache;
  auto now = RateLimitCache::Clock::now();
  // The clock is read through a reference to now, so moving that variable ages the cache without
  // any sleeping.
  RateLimitReader r{[o] { return o; }, &cache, [&] { return now; }};
  testing::EnvGuard env;
  env.set("CODEX_HOME", (f.dir / "home").string());
  auto first = read_codex_rate_limits_appserver(r);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->source, "appServer");
  EXPECT_EQ((*first)->fiveHour->usedPercent, 9);
  // Nine seconds later the cached answer must still serve: the log below holds one call after two
  // reads.
  now += std::chrono::seconds(9);
  ASSERT_TRUE(read_codex_rate_limits_appserver(r).ok());
  auto calls = [&] {
    std::ifstream in(f.dir / "calls");
    std::vector<Json> v;
    for (std::string l; std::getline(in, l);) v.push_back(Json::parse(l));
    return v;
  };
  EXPECT_EQ(calls().size(), 1u);
  // The server answers with an empty object that names no outcome, which is reported as "unknown"
  // and not as a failure. Leaving out the workspace works like naming "local".
  auto a = consume_codex_reset_credit(r, std::nullopt, std::nullopt);
  auto b = consume_codex_reset_credit(r, std::string("local"), std::string("c1"));
  EXPECT_EQ(a.value(), "unknown");
  EXPECT_EQ(b.value(), "unknown");
  auto all = calls();
  ASSERT_EQ(all.size(), 3u);
  // Without a chosen credit the member is left out altogether, not sent as null.
  EXPECT_FALSE(all[1]["params"].contains("creditId"));
  EXPECT_EQ(all[2]["params"]["creditId"], "c1");
  // Two separate uses need different keys; with a shared one the second could be taken for a
  // repeat of the first.
  EXPECT_NE(all[1]["params"]["idempotencyKey"], all[2]["params"]["idempotencyKey"]);
  // The cache was emptied: the next read asks again.
  ASSERT_TRUE(read_codex_rate_limits_appserver(r).ok());
  // The clock has not moved since the cached read, so expiry cannot explain the fourth call: one
  // read, two credits, one read.
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(consume_codex_reset_credit(r, std::string("remote:h"), std::nullopt).error().text().shown(words_for_test()),
            "远程主机暂不支持使用额度重置券，请在该主机本机的 Codex 里操作");
}

}  // namespace
}  // namespace brinvel::codex_config
