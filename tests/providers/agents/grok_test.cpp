/*
 * These tests pin how the Grok provider turns a session store on disk into listings, messages,
 * titles, search hits, token usage, Markdown and launch commands. Each test builds a temporary
 * store through GrokStore and then questions a GrokProvider. Only the GROK_HOME variable links the
 * two, so the store has to exist before the provider is asked. The two builders at the top give
 * single JSON lines of the update log, which lets a test's expected result be traced from the
 * calls that set it up.
 */
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "../helpers.h"
#include "fixtures.h"
#include "providers/grok/provider.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

namespace {

// One line of updates.jsonl. When no time is given the timestamp key is left out altogether, so
// chunks with and without a time can be mixed in one log.
std::string update(const std::string& kind, const std::string& text, std::optional<long long> ts = std::nullopt) {
  Json j = {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params", {{"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  if (ts) j["timestamp"] = *ts;
  return j.dump();
}

// Unlike update(), this line has neither a jsonrpc nor a method key, so its usage has to be found
// through params.update alone.
std::string turn_completed(Json usage) {
  return Json{{"params", {{"update", {{"sessionUpdate", "turn_completed"}, {"usage", usage}}}}}}.dump();
}

struct GrokStore : Home {
  // The variable holds the path with a space on each side, while the files are written under the
  // bare path. Sessions are found only if the provider trims the value.
  GrokStore() { env.set("GROK_HOME", " " + (dir / "grok").string() + " "); }
  // With no updates given, updates.jsonl is not created at all, which is the state the
  // older-history test needs. The returned folder lets a test add further files to the session.
  stdfs::path session(const std::string& group, const std::string& name, const Json& summary,
                      const std::vector<std::string>& updates = {}) {
    auto d = dir / "grok/sessions" / group / name;
    put(d / "summary.json", summary.dump());
    if (!updates.empty()) put_lines(d / "updates.jsonl", updates);
    return d;
  }
};

}  // namespace

TEST(Grok, SessionsAreFoundByTheirSummaries) {
  GrokStore s;
  GrokProvider p;
  // The folder name and the id differ here, and the id under info wins. The time is in
  // milliseconds: 1769850307123 has to come out as second 1769850307.
  s.session("g1", "dir-a", {{"info", {{"sessionId", "from-info"}, {"cwd", "/home/u/proj"}}}, {"updated_at", 1769850307123LL}},
            {update("user_message_chunk", "hello")});
  s.session("g1", "dir-b", {{"cwd", "/home/u/Proj"}, {"updated_at", 1769850000}});
  // The same facts under other keys: workspace for the project and an ISO text for the time.
  // 08:00:00Z is second 1769846400, earlier than the first session's 1769850307, which is why this
  // session is listed second.
  s.session("g2", "dir-c", {{"workspace", "/home/u/proj/"}, {"updatedAt", "2026-01-31T08:00:00Z"}});
  // A summary that does not parse costs only its own session: the count below stays at three.
  put(s.dir / "grok/sessions/g2/dir-bad/summary.json", "{oops");

  EXPECT_EQ(grok_session_summary().size(), 3u);
  auto listed = p.list_sessions("/home/u/proj/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);  // the /home/u/Proj session differs in letter case
  EXPECT_EQ((*listed)[0].id, "from-info");
  EXPECT_EQ((*listed)[0].updated_at, time_text::local(1769850307));  // milliseconds read as such
  EXPECT_EQ((*listed)[0].message_count, 1u);
  // Trailing slashes do not matter when paths are compared, and the listing shows the path that
  // was asked for: this session stored /home/u/proj without the slash.
  EXPECT_EQ((*listed)[0].project_path, "/home/u/proj/");
  EXPECT_EQ((*listed)[1].id, "dir-c");  // no id key: the folder's name
  EXPECT_EQ(*p.detect_latest_session("/home/u/proj"), "from-info");
  // An empty project path turns the filter off, so the newest of all three sessions is taken.
  EXPECT_EQ(*p.detect_latest_session(""), "from-info");
  EXPECT_TRUE(*p.session_exists("dir-b", ""));
  EXPECT_EQ(*p.session_state("dir-x", ""), SessionState::Missing);
  auto all = p.list_all_sessions();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(p.read_messages("nope", "").error().text().shown(words_for_test()), "未找到: Grok 会话 'nope' 未找到");
}

TEST(Grok, UpdatesJoinChunksOfOneTurn) {
  GrokStore s;
  GrokProvider p;
  // The tool call between "Hel" and "lo" does not end the agent's message, so they join to
  // "Hello"; a line that is not JSON is passed over. Only a chunk of the other role starts a new
  // message here.
  s.session("g", "s1", {{"id", "s1"}},
            {update("user_message_chunk", "  Question ", 1769850307), update("agent_message_chunk", "Hel", 1769850308),
             R"({"params":{"update":{"sessionUpdate":"tool_call"}}})", update("agent_message_chunk", "lo"),
             "not json", update("user_message_chunk", "next"), update("agent_message_chunk", "   "),
             update("agent_message_chunk", "x", 99999999999999999LL)});
  auto msgs = p.read_messages("s1", "");
  ASSERT_TRUE(msgs.ok());
  // Question, Hello, next and x are the four messages, and the fifth entry is the note about
  // unread records.
  ASSERT_EQ(msgs->size(), 5u);
  EXPECT_EQ((*msgs)[0].content, "Question");
  EXPECT_EQ((*msgs)[0].timestamp, time_text::local(1769850307));
  EXPECT_EQ((*msgs)[1].content, "Hello");
  EXPECT_EQ((*msgs)[2].role, "human");
  // "   " then "x" form one message; its out-of-range time gives none.
  EXPECT_EQ((*msgs)[3].content, "x");
  // The tool call is no update the layout names: said after the conversation.
  EXPECT_EQ((*msgs)[4].content, "── 未读的记录 1 条（tool_call ×1） ──");
  // The note is left out of the count, so this is one less than the number of entries read.
  EXPECT_EQ(*p.count_messages("s1", ""), 4u);
}

TEST(Grok, OlderSessionsReadChatHistory) {
  GrokStore s;
  GrokProvider p;
  auto d = s.session("g", "old", {{"id", "old"}});
  // This session has no updates.jsonl, so the history file is read instead. A user line counts
  // only with a prompt_index and loses its user_query tags and outer blanks; text parts are joined
  // by a newline and the part without text is dropped. The synthetic line and the one without an
  // index vanish silently, while the system line is counted in the note.
  put_lines(d / "chat_history.jsonl",
            {R"({"type":"user","content":"no prompt index"})",
             R"({"type":"user","prompt_index":0,"content":"<user_query>  fix it  </user_query>"})",
             R"({"type":"assistant","content":[{"text":"a"},{"text":"b"},{"image":"x"}]})",
             R"({"type":"assistant","synthetic_reason":"x","content":"made up"})",
             R"({"type":"system","content":"s"})"});
  auto msgs = p.read_messages("old", "");
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[0].content, "fix it");
  EXPECT_EQ((*msgs)[1].content, "a\nb");
  EXPECT_EQ((*msgs)[2].content, "── 未读的记录 1 条（system ×1） ──");
  EXPECT_EQ(*p.count_messages("old", ""), 2u);
  EXPECT_EQ(p.list_sessions("")->front().message_count, 2u);  // the listing counts the older history alike
}

TEST(Grok, TitlesPreferCjkText) {
  GrokStore s;
  GrokProvider p;
  // Only the first line of the prompt can become the title. It holds CJK text and the generated
  // title does not, so the prompt wins.
  s.session("g", "a", {{"id", "a"}, {"generated_title", "English title"}}, {update("user_message_chunk", "修复登录页面\n细节")});
  // With CJK text on both sides the generated title keeps its precedence.
  s.session("g", "b", {{"id", "b"}, {"generated_title", "中文标题"}}, {update("user_message_chunk", "修复")});
  // A blank title is passed over for the next candidate, the summary, which still comes before an
  // English prompt.
  s.session("g", "c", {{"id", "c"}, {"title", "  "}, {"summary", "Summary"}}, {update("user_message_chunk", "english prompt")});
  // Ninety characters are over the limit, so 77 are kept and three dots bring the title to 80.
  s.session("g", "d", {{"id", "d"}}, {update("user_message_chunk", repeat("y", 90))});
  EXPECT_EQ(*p.session_title("a", ""), "修复登录页面");
  EXPECT_EQ(*p.session_title("b", ""), "中文标题");
  EXPECT_EQ(*p.session_title("c", ""), "Summary");
  EXPECT_EQ(*p.session_title("d", ""), repeat("y", 77) + "...");
  // An unknown session has an empty title rather than an error.
  EXPECT_EQ(*p.session_title("zz", ""), std::nullopt);
}

TEST(Grok, SearchGivesOneHitPerSession) {
  GrokStore s;
  GrokProvider p;
  // Both the summary and a message hold the word, yet one hit is expected, and its text is the
  // summary's.
  s.session("g", "a", {{"id", "a"}, {"cwd", "/w"}, {"summary", "About the NEEDLE"}, {"updated_at", 1769850307}},
            {update("user_message_chunk", "needle again")});
  s.session("g", "b", {{"id", "b"}}, {update("agent_message_chunk", "a needle in a reply")});
  s.session("g", "c", {{"id", "c"}}, {update("agent_message_chunk", "nothing")});
  auto hits = p.search_sessions("Needle", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  // Session b has no updated_at, so the test picks out a by its id instead of relying on the order
  // of the two hits.
  const auto& a = (*hits)[0].session_id == "a" ? (*hits)[0] : (*hits)[1];
  EXPECT_EQ(a.matched_text, "About the NEEDLE");
  EXPECT_EQ(a.project_path, "/w");
  EXPECT_EQ(a.timestamp, time_text::local(1769850307));
  EXPECT_TRUE(p.search_sessions("  ", 10)->empty());
  EXPECT_EQ(p.search_sessions("needle", 1)->size(), 1u);
}

// Logs are skipped by their raw bytes; what is found must not change.
TEST(Grok, SearchFindsWhatTheJoinedChunksHold) {
  // Each filler line is over 100 bytes long, so the match lies more than 2 MB into the log. The
  // fillers are agent chunks and the last line is a user chunk, so the matched message is that
  // line alone.
  std::vector<std::string> big;
  for (int i = 0; i < 20000; ++i) big.push_back(update("agent_message_chunk", "filler line " + std::to_string(i)));
  big.push_back(update("user_message_chunk", "ask about quartz"));
  struct Session {
    Json summary;
    std::vector<std::string> updates;
  };
  struct Case {
    const char* what;
    std::vector<Session> sessions;
    std::string query;
    size_t limit;
    std::vector<std::string> want;  // matched texts in order
  };
  const std::vector<Session> two = {{{{"id", "a"}}, {update("user_message_chunk", "quartz one")}},
                                    {{{"id", "b"}}, {update("agent_message_chunk", "quartz two")}}};
  std::vector<Case> cases = {
      {"hit past the first block", {{{{"id", "big"}}, big}}, "QUARTZ", 10, {"ask about quartz"}},
      {"query across chunks",
       {{{{"id", "c"}}, {update("agent_message_chunk", "rose qua"), update("agent_message_chunk", "rtz here")}}},
       "quartz",
       10,
       {"rose quartz here"}},
      {"escaped letter",
       {{{{"id", "e"}},
         {R"({"params":{"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"\u0071uartz!"}}}})"}}},
       "quartz",
       10,
       {"quartz!"}},
      {"escaped quote",
       {{{{"id", "q"}}, {update("agent_message_chunk", R"(say "jazz")")}}},
       "\"JAZZ\"",
       10,
       {R"(say "jazz")"}},
      {"summary only", {{{{"id", "s"}, {"summary", "About Quartz"}}, {}}}, "quartz", 10, {"About Quartz"}},
      {"id and folder only", {{{{"id", "quartz-id"}, {"cwd", "/quartz"}}, {update("agent_message_chunk", "x")}}},
       "quartz", 10, {}},
      {"limit 0", two, "quartz", 0, {}},
      {"limit 1", two, "quartz", 1, {"quartz one"}},
      {"all in order", two, "quartz", 10, {"quartz one", "quartz two"}},
  };
  for (const auto& c : cases) {
    GrokStore s;
    for (size_t i = 0; i < c.sessions.size(); ++i)
      s.session("g", "s" + std::to_string(i), c.sessions[i].summary, c.sessions[i].updates);
    auto got = brinvel::test::matched_texts(GrokProvider(), c.query, c.limit);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(Grok, TokenUsageAndCost) {
  GrokStore s;
  GrokProvider p;
  // The turns are summed: input is 10 + 1 = 11, and output stays 5 because the text "x" is no
  // number. The cost is 20000000 + 5000000 = 25000000 ticks, and at 10^10 ticks to the dollar that
  // is 0.0025.
  s.session("g", "a", {{"id", "a"}},
            {turn_completed({{"inputTokens", 10}, {"outputTokens", 5}, {"cachedReadTokens", 2}, {"costUsdTicks", 20000000}}),
             turn_completed({{"inputTokens", 1}, {"costUsdTicks", 5000000}, {"outputTokens", "x"}}),
             update("agent_message_chunk", "hi")});
  // A finished turn is enough for a usage result, but zero ticks give no cost instead of a cost of
  // 0. Session c has no finished turn and therefore no usage at all.
  s.session("g", "b", {{"id", "b"}}, {turn_completed({{"costUsdTicks", 0}})});
  s.session("g", "c", {{"id", "c"}}, {update("agent_message_chunk", "hi")});
  auto a = p.token_usage("a", "");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->input_tokens, 11u);
  EXPECT_EQ((*a)->output_tokens, 5u);
  EXPECT_EQ((*a)->cache_read_tokens, 2u);
  EXPECT_EQ((*a)->cache_creation_tokens, 0u);
  EXPECT_DOUBLE_EQ(*(*a)->cost_usd, 0.0025);
  auto b = p.token_usage("b", "");
  ASSERT_TRUE(b->has_value());
  EXPECT_FALSE((*b)->cost_usd.has_value());
  EXPECT_EQ((*b)->cache_read_tokens, 0u);
  EXPECT_FALSE(p.token_usage("c", "")->has_value());
}

TEST(Grok, LaunchAndExport) {
  GrokStore s;
  GrokProvider p;
  SpawnOptions o;
  o.project_path = "/p";
  o.model = "grok-4.5";
  o.resume_session_id = "abc";
  auto c = p.spawn_config(o);
  EXPECT_EQ(c->command, "grok");
  EXPECT_EQ(c->args, (std::vector<std::string>{"-m", "grok-4.5", "-r", "abc"}));
  EXPECT_EQ(c->env.at("TERM"), "xterm-256color");

  s.session("g", "a", {{"id", "a"}, {"title", "T"}}, {update("user_message_chunk", "q"), update("agent_message_chunk", "r")});
  // Without the agent's own export, the Markdown is built from the messages.
  auto built = p.export_markdown("a", "/proj");
  ASSERT_TRUE(built.ok());
  // The heading is the summary's title, since the prompt "q" has no CJK text to displace it. The
  // two blanks at the end of the quoted lines are Markdown line breaks and belong to the expected
  // text.
  EXPECT_EQ(*built, "# T\n\n> **项目路径**: `/proj`  \n> **会话 ID**: `a`  \n> **消息数**: 2\n\n### 👨💻 User\n\nq\n\n### 🤖 Grok\n\nr\n\n");

  // The agent installed in its own place is launched and asked first.
  auto bin = s.home() / ".grok/bin/grok";
  put(bin, "");
  // The script answers only to "export" and prints its second argument, the session id, with blank
  // space around the heading. The expected text has none, so the output must be trimmed.
  brinvel::testing::write_script(bin, "#!/bin/sh\n[ \"$1\" = export ] && printf '\\n  # exported %s  \\n' \"$2\"\n");
  EXPECT_EQ(p.spawn_config(o)->command, bin.string());
  EXPECT_EQ(*p.export_markdown("a", "/proj"), "# exported a");
  // An id that reads as an option is never handed to it.
  EXPECT_EQ(p.export_markdown("--help", "/proj").error().text().shown(words_for_test()), "未找到: Grok 会话 '--help' 未找到");
  EXPECT_TRUE(p.install_hint().starts_with("irm https://"));
  EXPECT_TRUE(p.install_hint().ends_with("/cli/install.ps1 | iex"));
}

// The updates' layout as the reader knows it: the user's and the agent's
// chunks are read, a turn's end is bookkeeping (its usage is read by the
// statistics); an update of any other kind is counted and said after the
// conversation, and counts as no message.
TEST(Grok, AnUpdateOfAKindNobodyNamedIsCountedAndSaid) {
  // Each case adds its lines to the same short conversation. A record without an update is named
  // in the note by its method, as session/ping shows.
  const PlantedKinds cases[] = {
      {"chunks and a turn's end", {turn_completed({{"inputTokens", 3}})}, std::nullopt},
      {"an update of a later release", {update("hologram_chunk", "h")}, "── 未读的记录 1 条（hologram_chunk ×1） ──"},
      {"a line that is no update", {R"({"jsonrpc":"2.0","method":"session/ping"})"},
       "── 未读的记录 1 条（session/ping ×1） ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GrokStore s;
    std::vector<std::string> lines = {update("user_message_chunk", "ask"), update("agent_message_chunk", "answer")};
    lines.insert(lines.end(), c.planted.begin(), c.planted.end());
    s.session("g", "s1", {{"id", "s1"}, {"cwd", "/w"}}, lines);
    GrokProvider p;
    auto msgs = p.read_messages("s1", "");
    ASSERT_TRUE(msgs.ok());
    // The conversation must read the same in each case; only the note at its end may differ.
    EXPECT_EQ(shown_lines(*msgs), with_note({"human: ask", "assistant: answer"}, c));
    EXPECT_EQ(*p.count_messages("s1", ""), 2u);
    EXPECT_EQ(p.list_sessions("/w")->front().message_count, 2u);
    // The reader's note is no text a search finds.
    EXPECT_TRUE(p.search_sessions("未读的记录", 5)->empty());
  }
}
