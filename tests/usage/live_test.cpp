// The live usage of one running session, per agent, and the command's rules
// around it (blank and unsafe references, agents without a reader, today's spend).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agents/agent.h"
#include "base/time_text.h"
#include "database/database.h"
#include "database/sqlite.h"
#include "support.h"
#include "usage/live.h"
#include "providers/gemini/provider.h"
#include "providers/opencode/provider.h"

namespace brinvel::usage {
namespace {

using testing::EnvGuard;
using testing::TempDir;

struct Home {
  usagetest::UtcZone utc;
  TempDir tmp;
  EnvGuard env;
  UsageStats stats;
  db::Database db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
  Home() {
    env.set("HOME", tmp.path().string());
    env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "claude").string());
    env.set("CODEX_HOME", (tmp.path() / "codex").string());
    env.set("GROK_HOME", (tmp.path() / "grok").string());
    env.unset("PI_CODING_AGENT_DIR");
    usagetest::write_claude_store(tmp.path() / "claude");
    usagetest::write_codex_store(tmp.path() / "codex");
  }
  Result<std::optional<LiveSessionUsage>> call(const std::string& provider, const std::string& ref,
                                               std::optional<std::string> project = std::nullopt) {
    return get_live_session_usage(provider, ref, project);
  }
};

TEST(LiveSessionUsage, ClaudeCodeSumsTheSessionAndItsLastTurn) {
  Home h;
  auto r = h.call("claude-code", "s1", "/home/u/app");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_TRUE(*r);
  const auto& u = **r;
  EXPECT_EQ(u.provider_id, "claude-code");
  EXPECT_EQ(u.turn_count, 2u);  // the streamed copy of msg_1 is not a turn
  EXPECT_EQ(u.session_input_tokens, 110u);
  EXPECT_EQ(u.session_cache_creation_tokens, 1000u);
  EXPECT_EQ(u.session_cache_read_tokens, 2100u);
  EXPECT_NEAR(u.session_cost_usd, 0.005535, 1e-12);
  EXPECT_EQ(u.turn_input_tokens, 10u);
  EXPECT_EQ(u.turn_output_tokens, 5u);
  EXPECT_EQ(u.context_tokens, 115u);
  EXPECT_EQ(u.model, "claude-sonnet-4-5-20250929");
  EXPECT_TRUE(u.cost_available);
  EXPECT_FALSE(u.cost_is_estimate);
  // The fixture's days are in the past.
  EXPECT_EQ(u.today_cost_usd, 0.0);
  // Without the project path every project folder is searched.
  auto any = h.call("claude-code", "s2");
  ASSERT_TRUE(any.ok() && *any);
  EXPECT_EQ((*any)->session_input_tokens, 1001u);
}

TEST(LiveSessionUsage, ClaudeCodeCountsAReplyOnceAndItsSubAgents) {
  Home h;
  auto config = h.tmp.path() / "claude";
  usagetest::copy_real_claude_store(config);
  auto folder = config / "projects" / "-work-app";
  struct Case {
    const char* ref;
    std::uint32_t turns, replies;
  } cases[] = {
      // Four replies of its own, the last of a thinking and a text line, and its sub-agent's.
      {usagetest::kRealSession, 4, 5},
      // The fork's own reply: the replies it copied are the spend of the session it forked.
      {usagetest::kRealFork, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = h.call("claude-code", c.ref, "/work/app");
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    ASSERT_TRUE(*r);
    const auto& u = **r;
    EXPECT_EQ(u.turn_count, c.turns);
    EXPECT_EQ(u.session_input_tokens, c.replies * 12u);
    EXPECT_EQ(u.session_output_tokens, c.replies * 5u);
    EXPECT_NEAR(u.session_cost_usd, c.replies * 0.000185, 1e-12);
    EXPECT_EQ(u.turn_input_tokens, 12u);
    EXPECT_EQ(u.turn_output_tokens, 5u);
    EXPECT_EQ(u.context_tokens, 17u);
    EXPECT_EQ(u.model, "claude-opus-4-5-20251101");
  }
  // What Claude Code itself recorded for the session.
  auto session = h.call("claude-code", usagetest::kRealSession, "/work/app");
  ASSERT_TRUE(session.ok() && *session);
  EXPECT_NEAR((*session)->session_cost_usd,
              usagetest::claude_recorded_cost(folder / (std::string(usagetest::kRealSession) + ".jsonl")), 1e-12);
}

TEST(LiveSessionUsage, CodexPricesAsAnEstimateAndKeepsTheWindow) {
  Home h;
  auto r = h.call("codex", "abc");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_TRUE(*r);
  const auto& u = **r;
  EXPECT_EQ(u.turn_count, 3u);
  EXPECT_EQ(u.session_input_tokens, 301010u);
  EXPECT_EQ(u.session_cache_read_tokens, 820u);
  EXPECT_NEAR(u.session_cost_usd, 1.523855, 1e-12);
  EXPECT_EQ(u.turn_input_tokens, 10u);
  EXPECT_EQ(u.context_tokens, 10u);
  EXPECT_EQ(u.context_window, 400000u);  // later events without it keep it
  EXPECT_EQ(u.model, "gpt-5.4");
  EXPECT_TRUE(u.cost_is_estimate);
}

// Today's spend is the session's own: each row of the running list says what
// that session cost today, not what the agent cost today over every session.
TEST(LiveSessionUsage, TodaysSpendIsTheSessionsOwnRequestsOfToday) {
  Home h;
  auto now = time_text::local_now("%Y-%m-%dT%H:%M:%SZ");
  auto dir = h.tmp.path() / "claude" / "projects" / "-home-u-app";
  testing::write_text(dir / "today.jsonl",
                      usagetest::claude_assistant("m", "r", "claude-sonnet-4", 1000000, 0, 0, 0, now) + "\n");
  // Another session: one request long ago, one today.
  testing::write_text(dir / "mixed.jsonl",
                      usagetest::claude_assistant("m1", "r1", "claude-sonnet-4", 1000000, 0, 0, 0, "2020-01-01T10:00:00Z") +
                          "\n" + usagetest::claude_assistant("m2", "r2", "claude-sonnet-4", 2000000, 0, 0, 0, now) + "\n");
  auto claude = h.call("claude-code", "today");
  ASSERT_TRUE(claude.ok() && *claude);
  EXPECT_NEAR((*claude)->today_cost_usd, 3.0, 1e-9);
  auto mixed = h.call("claude-code", "mixed");
  ASSERT_TRUE(mixed.ok() && *mixed);
  EXPECT_NEAR((*mixed)->session_cost_usd, 9.0, 1e-9);
  EXPECT_NEAR((*mixed)->today_cost_usd, 6.0, 1e-9);
  // The fixture's sessions are all of another day.
  EXPECT_EQ(h.call("claude-code", "s1").value()->today_cost_usd, 0.0);
  EXPECT_EQ(h.call("codex", "abc").value()->today_cost_usd, 0.0);

  // A Grok session reports its own cost; today's figure is not Claude's.
  auto grok = h.tmp.path() / "grok" / "sessions" / "w" / "g1";
  stdfs::create_directories(grok);
  testing::write_text(grok / "summary.json", R"({"info":{"session_id":"g1"},"current_model_id":"grok-4"})");
  testing::write_text(grok / "updates.jsonl",
                      R"({"params":{"update":{"sessionUpdate":"turn_completed","usage":{"inputTokens":10,"outputTokens":2,"cacheCreationTokens":1,"cachedReadTokens":3,"costUsdTicks":12345678900}}}})"
                      "\n");
  auto g = h.call("grok", "g1");
  ASSERT_TRUE(g.ok()) << g.error().text().shown(words_for_test());
  ASSERT_TRUE(*g);
  EXPECT_NEAR((*g)->session_cost_usd, 1.23456789, 1e-12);
  EXPECT_EQ((*g)->context_tokens, 14u);
  EXPECT_EQ((*g)->model, "grok-4");
  EXPECT_EQ((*g)->today_cost_usd, 0.0);
}

TEST(LiveSessionUsage, ReferencesAndAgentsWithoutAnAnswer) {
  Home h;
  struct Case {
    const char* provider;
    const char* ref;
    bool error;
  } cases[] = {
      {"claude-code", "   ", false},        // blank: nothing is read
      {"gemini", "s1", false},              // no reader
      {"antigravity", "s1", false},
      {"claude-code", "missing", false},    // not found
      {"codex", "zzz", false},
      {"grok", "nope", false},
      {"opencode", "ses_1", false},         // no database
      {"claude-code", "../s1", true},       // would leave the store
      {"codex", "a/b", true},
      {"pi", "..", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.ref);
    auto r = h.call(c.provider, c.ref);
    EXPECT_EQ(!r.ok(), c.error);
    if (r.ok()) {
      EXPECT_FALSE(r->has_value());
    }
  }
  // A missing Claude Code directory is an error, not an empty answer.
  h.env.set("CLAUDE_CONFIG_DIR", (h.tmp.path() / "none").string());
  EXPECT_FALSE(h.call("claude-code", "s1").ok());
}

// Every agent answers for a session its store does not hold: none, whether
// or not it has a reader; none refuses a plain reference.
TEST(LiveSessionUsage, EveryAgentAnswersNoneForASessionItDoesNotHold) {
  Home h;
  for (const agents::Agent* a : agents::kAll) {
    SCOPED_TRACE(std::string(a->id));
    auto r = h.call(std::string(a->id), "no-such-session", "/srv/app");
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_FALSE(r->has_value());
  }
}

}  // namespace
}  // namespace brinvel::usage

namespace brinvel::usage {
namespace {

// OpenCode prices each reply itself (its database as OpenCode wrote it, the
// model priced in its configuration): the live usage spends what it recorded.
TEST(LiveSessionUsage, OpenCodeSpendsWhatItRecordedPerReply) {
  Home h;
  h.env.set("XDG_DATA_HOME", (h.tmp.path() / "xdg").string());
  stdfs::create_directories(h.tmp.path() / "xdg/opencode");
  stdfs::copy_file(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/opencode/opencode.db",
                   h.tmp.path() / "xdg/opencode/opencode.db");
  const std::string sid = "ses_d7e079ee2ffeInmVCS5Rulg4sK";
  auto msgs = providers::OpenCodeProvider().read_messages(sid, "");
  ASSERT_TRUE(msgs.ok()) << msgs.error().text();
  double recorded = 0;
  for (const auto& m : *msgs)
    if (m.token_usage && m.token_usage->cost_usd) recorded += *m.token_usage->cost_usd;
  ASSERT_GT(recorded, 0.0);
  auto r = h.call(std::string(agents::kOpenCodeData.id), sid);
  ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "none" : r.error().text().shown(words_for_test()));
  EXPECT_TRUE((*r)->cost_available);
  EXPECT_DOUBLE_EQ((*r)->session_cost_usd, recorded);
  EXPECT_EQ((*r)->turn_count, 2u);
}

// The live meter and the session's usage count OpenCode's replies from its
// database alike: as OpenCode wrote it, and with a message row whose data is
// no JSON (a row cut short), which both pass over as the conversation's
// reader does, so the meter still answers.
TEST(LiveSessionUsage, OpenCodesMeterCountsTheRepliesTheSessionsUsageCounts) {
  const std::string sid = "ses_d7e079ee2ffeInmVCS5Rulg4sK";
  const struct {
    const char* what;
    const char* planted;
  } cases[] = {
      {"as OpenCode wrote it", ""},
      {"a row whose data is no JSON",
       "INSERT INTO message (id, session_id, time_created, time_updated, data) SELECT 'msg_cut', session_id, "
       "time_created + 1, time_updated, '{\"role\":\"assistant\",\"tokens\":{\"input\":' FROM message "
       "WHERE session_id = 'ses_d7e079ee2ffeInmVCS5Rulg4sK' LIMIT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    h.env.set("XDG_DATA_HOME", (h.tmp.path() / "xdg").string());
    const auto db = h.tmp.path() / "xdg/opencode/opencode.db";
    stdfs::create_directories(db.parent_path());
    stdfs::copy_file(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/opencode/opencode.db", db);
    if (*c.planted) {
      auto conn = db::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->exec(c.planted).ok());
    }
    auto own = providers::OpenCodeProvider().token_usage(sid, "");
    ASSERT_TRUE(own.ok() && *own) << (own.ok() ? "none" : own.error().text().shown(words_for_test()));
    auto r = h.call(std::string(agents::kOpenCodeData.id), sid);
    ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "none" : r.error().text().shown(words_for_test()));
    EXPECT_GT((*own)->input_tokens + (*own)->output_tokens, 0u);
    EXPECT_EQ((*r)->session_input_tokens, (*own)->input_tokens);
    EXPECT_EQ((*r)->session_output_tokens, (*own)->output_tokens);
    EXPECT_EQ((*r)->session_cache_read_tokens, (*own)->cache_read_tokens.value_or(0));
    EXPECT_EQ((*r)->session_cache_creation_tokens, (*own)->cache_creation_tokens.value_or(0));
    EXPECT_DOUBLE_EQ((*r)->session_cost_usd, (*own)->cost_usd.value_or(0));
    EXPECT_EQ((*r)->turn_count, 2u);
  }
}

// Gemini CLI writes each reply's tokens beside it: the live usage sums the
// replies of the chat it wrote (one reply written three times as it grew).
TEST(LiveSessionUsage, GeminiSumsTheRepliesTokens) {
  Home h;
  h.env.set("GEMINI_HOME", (h.tmp.path() / "gem").string());
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/gemini/compress", h.tmp.path() / "gem",
              stdfs::copy_options::recursive);
  const std::string sid = "bc18b408-b747-4300-9fb7-9cf572cb1d07";
  auto own = providers::GeminiProvider().token_usage(sid, "");
  ASSERT_TRUE(own.ok() && *own);
  auto r = h.call(std::string(agents::kGemini.id), sid);
  ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "none" : r.error().text().shown(words_for_test()));
  EXPECT_EQ((*r)->session_input_tokens, (*own)->input_tokens);
  EXPECT_EQ((*r)->session_output_tokens, (*own)->output_tokens);
  EXPECT_EQ((*r)->turn_count, 5u);
  EXPECT_EQ((*r)->model, "gemini-standin-model");
}

}  // namespace
}  // namespace brinvel::usage
