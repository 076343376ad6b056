// The tool executor and its session and knowledge families, run the way the
// host runs a call: through run_tool_with_audit against a real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "api_profiles/mcp_tools.h"
#include "api_profiles/store.h"
#include "base/encoding.h"
#include "base/env.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "mcp_host/audit.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/executor.h"
#include "mcp_host/knowledge_tools.h"
#include "mcp_host/self_check.h"
#include "mcp_host/session_tools.h"
#include "memories/mcp_tools.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "sessions/claude_sessions.h"
#include "sessions/records.h"
#include "usage/mcp_tools.h"
#include "base/text.h"
#include "base/testing.h"
#include "agent_sessions/tools.h"
#include "browser/mcp_tools.h"
#include "project_broker/tools.h"
#include "tasks/tools.h"

namespace brinvel::mcp_host {
namespace {

namespace stdfs = std::filesystem;

// Runs tools as the host does, against a fresh database in a temporary folder. SetUp opens the
// database, fills the registry with the built-in, memory, profile and usage tools, and puts the
// database into the shared context. A call copies that context, adds its own scope and caller, and
// goes through the audited executor, so it leaves an audit row whether it succeeds or not. Tests
// prepare rows through the owning modules, or change `ctx` and `registry`, before they call.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    // The context shares ownership of the database with the fixture, so tools and the tests'
    // direct calls work on the same one.
    database = std::make_shared<db::Database>(std::move(*opened));
    register_builtin_tools(registry);
    // The families the host carries for their owners.
    memories::register_memory_tools(registry);
    api_profiles::register_api_profile_tools(registry);
    usage::register_usage_tools(registry);
    ctx.db = database;
  }

  ToolResult call(const std::string& tool, const Json& args, TokenScope scope = std::nullopt,
                  std::optional<std::string> caller = std::nullopt) {
    // The scope goes into a copy, so a limited call does not restrict the calls after it. The
    // caller travels in RpcCall instead, and the executor receives it from there.
    ToolContext c = ctx;
    c.scope = std::move(scope);
    return run_tool_with_audit(registry, c, RpcCall{tool, args, "test", std::move(caller)});
  }
  // A failure is reported with its kind and message, and null is returned, so the test goes on.
  // Indexing into the result after a failure may therefore add further failures that only follow
  // from the first.
  Json ok(const std::string& tool, const Json& args = Json::object(), TokenScope scope = std::nullopt,
          std::optional<std::string> caller = std::nullopt) {
    auto r = call(tool, args, std::move(scope), std::move(caller));
    EXPECT_TRUE(r.ok()) << tool << ": " << (r.ok() ? "" : std::string(mcp_tool::kind_word(r.error().kind)) + " " + r.error().message.shown(words_for_test()));
    return r.ok() ? *r : Json();
  }
  void expect_error(const std::string& tool, const Json& args, const std::string& kind, const std::string& message,
                    TokenScope scope = std::nullopt) {
    auto r = call(tool, args, std::move(scope));
    // A failed ASSERT leaves this helper only, not the test that called it; it is needed because
    // `r.error()` is read below.
    ASSERT_FALSE(r.ok()) << tool << " " << args.dump();
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), kind) << tool << " " << args.dump();
    EXPECT_EQ(r.error().message.shown(words_for_test()), message) << tool << " " << args.dump();
  }
  // The input names no workspace, and such a session counts as one of the workspace "local".
  // Without a `claude_id` it has no transcript to be found by.
  std::string session(const std::string& id, const std::string& title, std::optional<std::string> project,
                      const std::string& model = "sonnet", std::optional<std::string> claude_id = std::nullopt) {
    sessions::CreateSessionInput in;
    in.id = id;
    in.title = title;
    in.project_path = std::move(project);
    in.model = model;
    in.claude_session_id = std::move(claude_id);
    auto s = sessions::create_session(*database, in);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text().shown(words_for_test()));
    return id;
  }

  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  ToolRegistry registry;
  ToolContext ctx;
};

// A scope without a value is a full one, and a set limits the token to the workspaces it names.
// `kElsewhere` names a workspace that no test puts a session in, so it stands for a token that
// should see nothing.
const TokenScope kLocalOnly = std::set<std::string>{"local"};
const TokenScope kElsewhere = std::set<std::string>{"ws-remote"};

// Names are not trimmed or folded to lower case: each of the first four comes back in the message
// exactly as it was sent.
TEST_F(Tools, NamesAreMatchedExactlyAndPingTellsTheScope) {
  for (const std::string name : {"Ping", " ping", "ping ", "no_such_tool"})
    expect_error(name, Json::object(), "notfound", "未知工具 " + name);
  ctx.instance = 7;
  EXPECT_EQ(ok("ping").dump(), R"({"instance_id":7,"pong":true,"scope":"full"})");
  ctx.instance.reset();
  // An empty set is a limit to nothing and must not be mistaken for a full scope. Null arguments
  // are accepted here, since ping needs none.
  EXPECT_EQ(ok("ping", Json(), std::set<std::string>{}).dump(),
            R"({"instance_id":null,"pong":true,"scope":{"limited_to":[]}})");
  // A catalogue tool of a family this program has not built answers plainly.
  expect_error("browser_open", Json{{"url", "x"}}, "unsupported", "browser_open: not available yet");
  // Scope rules come before any argument is read, registered or not.
  expect_error("read_project_file", Json::object(), "denied",
               "project_* 工具需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘", kLocalOnly);
  // The call leaves out all arguments, so being denied rather than told of a missing field shows
  // that the scope is judged first.
  auto r = call("start_agent_session", Json::object(), kLocalOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "denied");
  // The executor answers the catalogue's names and the internal ones only.
  for (const auto& name : executor_tool_names())
    EXPECT_TRUE(mcp_tool_router().find(name) || name == "ping" || name.starts_with("__")) << name;
}

TEST_F(Tools, ArgumentsOfTheWrongTypeCountAsAbsent) {
  // Read by hand (the browser's handlers of the raw JSON).
  Json args = {{"a", 20.5}, {"b", -3}, {"c", "20"}, {"d", 7}, {"e", true}, {"f", "x"}};
  // A fraction, a negative number and a number written as text are each treated as absent; nothing
  // is rounded or converted.
  EXPECT_FALSE(mcp_tool::arg_u64(args, "a"));
  EXPECT_FALSE(mcp_tool::arg_u64(args, "b"));
  EXPECT_FALSE(mcp_tool::arg_u64(args, "c"));
  EXPECT_EQ(mcp_tool::arg_u64(args, "d"), 7u);
  EXPECT_FALSE(mcp_tool::arg_text(args, "d"));
  EXPECT_FALSE(mcp_tool::arg_bool(args, "f"));
  EXPECT_EQ(mcp_tool::arg_bool(args, "e"), true);
  // Arguments that are no object at all read as having no members, rather than making the library
  // throw.
  EXPECT_FALSE(mcp_tool::arg_text(Json(nullptr), "f"));
  // The values of a decoded record: clamped with a fallback, blank texts none.
  EXPECT_EQ(mcp_tool::clamped(7, 10, 1, 5), 5u);
  // The bounds apply only to a value that was given: 7 within 1 to 5 becomes 5, while an absent
  // value returns the fallback 10 untouched, although it lies above the upper bound.
  EXPECT_EQ(mcp_tool::clamped(std::nullopt, 10, 1, 5), 10u);
  EXPECT_EQ(mcp_tool::nonblank(std::string(" x ")), "x");
  EXPECT_EQ(mcp_tool::nonblank(std::string(" \t")), std::nullopt);

  // A service failure's kind decides the tool failure's kind, in one mapping;
  // the message is its display text, whatever it says.
  struct Case {
    AppError error;
    std::string kind, message;
  };
  // Two rows carry a bracketed kind inside their text. It is neither stripped nor obeyed: a plain
  // AppError reading `[timeout] plain failure` remains an `error`. The prefixes 未找到 and 数据库错误
  // belong to the display text of their kinds.
  for (const auto& c : std::vector<Case>{{AppError::timed_out("it took too long"), "timeout", "it took too long"},
                                         {AppError::gone("[notfound] x"), "notfound", "[notfound] x"},
                                         {AppError::not_found("x"), "notfound", "未找到: x"},
                                         {AppError::refused("no"), "denied", "no"},
                                         {AppError::auth_failed("no"), "denied", "no"},
                                         {AppError::unsupported("no"), "unsupported", "no"},
                                         {AppError("[timeout] plain failure"), "error", "[timeout] plain failure"},
                                         {AppError::database("locked"), "error", "数据库错误: locked"}}) {
    auto e = tool_error_of(c.error);
    EXPECT_EQ(mcp_tool::kind_word(e.kind), c.kind) << c.message;
    EXPECT_EQ(e.message.shown(words_for_test()), c.message);
  }
}

TEST_F(Tools, SessionsAreListedFilteredAndMarked) {
  session("s1", "Alpha login flow", "/p/a", "opus");
  session("s2", "Beta", "/p/b", "sonnet");
  session("s3", "No project", std::nullopt, "sonnet");
  // Marking the second session as a favourite is what brings it to the front of the unfiltered
  // list.
  ASSERT_TRUE(sessions::db_toggle_session_favorite(*database, "s2").ok());

  auto all = ok("list_sessions");
  ASSERT_EQ(all["sessions"].size(), 3u);
  EXPECT_EQ(all["sessions"][0]["id"], "s2");  // favourites first
  EXPECT_EQ(all["yourSessionId"], nullptr);
  // Without a caller no row can be marked, and the note tells the agent why `isYou` is false
  // everywhere.
  EXPECT_EQ(all["note"], "isYou 全是 false：本次调用没带上发起会话身份（多半是 CLI 不由 Brinvel 启动）。");

  // The caller s1 uses opus, so the sonnet filter leaves s2 and s3 and drops the caller's own row.
  // Its id is still given beside the list, and the note points to it.
  auto you = ok("list_sessions", Json{{"model", "sonnet"}}, std::nullopt, "s1");
  EXPECT_EQ(you["sessions"].size(), 2u);
  EXPECT_EQ(you["yourSessionId"], "s1");
  EXPECT_EQ(you["note"], "你自己那条不在上面的列表里（被过滤条件或 limit 挡掉了）—— 用 yourSessionId 字段。");
  auto me = ok("list_sessions", Json{{"project_path", "/p/a"}}, std::nullopt, "s1");
  ASSERT_EQ(me["sessions"].size(), 1u);
  EXPECT_EQ(me["sessions"][0]["isYou"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : me["sessions"][0].items()) keys.push_back(k);
  // The whole list of keys is compared, so a member added to a row or dropped from it fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"favorite", "id", "isYou", "model", "projectPath", "provider", "status",
                                            "title"}));

  // False is a filter of its own and selects the two sessions that are not favourites. Leaving the
  // argument out is what lists all three.
  EXPECT_EQ(ok("list_sessions", Json{{"favorited", false}})["sessions"].size(), 2u);
  EXPECT_EQ(ok("list_sessions", Json{{"favorited", true}})["sessions"].size(), 1u);
  // A limit of zero is raised to one; it neither empties the list nor means unlimited.
  EXPECT_EQ(ok("list_sessions", Json{{"limit", 0}})["sessions"].size(), 1u);
  // A call past the catalogue is decoded by the tool's record alike: a value
  // of another type is refused, not taken for an absent one.
  expect_error("list_sessions", Json{{"limit", "2"}}, "error",
               "failed to deserialize parameters: invalid type: string \"2\", expected u32 (field `limit`)");
  // The session library is the workspace "local".
  EXPECT_EQ(ok("list_sessions", Json::object(), kLocalOnly)["sessions"].size(), 3u);
  // A listing outside the token's scope is an empty success. Only tools that name one session
  // answer with an error.
  EXPECT_EQ(ok("list_sessions", Json::object(), kElsewhere)["sessions"].size(), 0u);
  ASSERT_TRUE(sessions::db_soft_delete_session(*database, "s3").ok());
  EXPECT_EQ(ok("list_sessions")["sessions"].size(), 2u);
}

// The scope decides before the session is looked at: one outside it answers
// exactly as one that is not there, whatever workspace holds it.
TEST_F(Tools, OneSessionOutsideTheScopeAnswersAsAMissingOne) {
  session("s1", "Alpha", "/p/a", "opus");
  auto d = ok("get_session", Json{{"id", "s1"}});
  // These two members are taken out before the comparison; everything else in the answer is pinned
  // as one text.
  d.erase("color");
  d.erase("status");
  EXPECT_EQ(d.dump(),
            R"({"effort":null,"favorite":false,"hasMemory":false,"id":"s1","lastMessage":null,"model":"opus","projectPath":"/p/a","provider":"claude-code","title":"Alpha"})");
  expect_error("get_session", Json{{"id", 5}}, "error",
               "failed to deserialize parameters: invalid type: integer `5`, expected a string (field `id`)");
  // Built by hand because the `session` helper cannot set a workspace.
  sessions::CreateSessionInput remote;
  remote.id = "s2";
  remote.title = "Remote";
  remote.project_path = "/srv/b";
  remote.workspace_id = "remote:h1";
  ASSERT_TRUE(sessions::create_session(*database, remote).ok());
  struct Case {
    const char* id;
    TokenScope scope;
  };
  // Each is one the token may not see: the local library for a token of
  // another workspace, a remote workspace's session for a token of the library.
  for (const auto& c : std::vector<Case>{{"s1", kElsewhere}, {"s2", kLocalOnly}})
    for (const char* tool : {"get_session", "open_session", "read_session_transcript"}) {
      // The two answers differ only in the id that was asked for, so a token cannot learn from
      // them whether a session exists outside its scope.
      expect_error(tool, Json{{"id", c.id}}, "notfound", std::string("会话 ") + c.id + " 不存在", c.scope);
      expect_error(tool, Json{{"id", "zz"}}, "notfound", "会话 zz 不存在", c.scope);
    }
  // A scope holding both sees both; a full scope sees every one.
  const TokenScope both = std::set<std::string>{"local", "remote:h1"};
  EXPECT_EQ(ok("get_session", Json{{"id", "s2"}}, both)["title"], "Remote");
  EXPECT_EQ(ok("get_session", Json{{"id", "s1"}}, both)["title"], "Alpha");
  EXPECT_EQ(ok("get_session", Json{{"id", "s2"}})["title"], "Remote");
  // The listings hold to the same rule.
  auto ids = [](const Json& listed) {
    std::set<std::string> out;
    for (const auto& s : listed["sessions"]) out.insert(s["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(ok("list_sessions", Json::object(), kLocalOnly)), std::set<std::string>{"s1"});
  // The filter names the remote session's own project, yet the result stays empty: a filter
  // narrows what the scope allows and never widens it.
  EXPECT_EQ(ids(ok("list_sessions", Json{{"project_path", "/srv/b"}}, kLocalOnly)), std::set<std::string>{});
  EXPECT_EQ(ids(ok("list_sessions", Json::object(), both)), (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(ids(ok("search_sessions", Json{{"query", "remote"}}, kLocalOnly)), std::set<std::string>{});
  EXPECT_EQ(ids(ok("search_sessions", Json{{"query", "remote"}}, both)), std::set<std::string>{"s2"});
  auto resource = call("__read_brinvel_resource", Json{{"uri", "brinvel://session/s2"}}, kLocalOnly);
  ASSERT_FALSE(resource.ok());
  // The resource reader has its own wording, but it too describes the session as missing and not
  // as forbidden.
  EXPECT_EQ(resource.error().message.shown(words_for_test()), "session s2 不存在");
  ASSERT_TRUE(sessions::db_soft_delete_session(*database, "s1").ok());
  // A softly deleted session answers like one that never existed, even to a full scope.
  expect_error("get_session", Json{{"id", "s1"}}, "notfound", "会话 s1 不存在");
}

TEST_F(Tools, OpenSessionAsksTheMainWindowWhenThereIsOne) {
  session("s1", "Alpha", "/p/a");
  // The fixture leaves `ctx.emit` unset, which stands for a host without a main window. The call
  // then succeeds with `opened` false and a note, since the session itself was found.
  auto closed = ok("open_session", Json{{"id", "s1"}});
  EXPECT_EQ(closed["opened"], false);
  EXPECT_EQ(closed["note"], "主应用 UI 未就绪，无法打开（此能力仅在 Brinvel App 运行时可用）。");
  std::vector<std::pair<std::string, Json>> sent;
  // The hook records each event in place of a window, so the test can check the name and the
  // payload that would be sent.
  ctx.emit = [&](const shell::SentEvent& e) -> Status<> {
    sent.emplace_back(e.name(), e.payload());
    return ok_unit();
  };
  EXPECT_EQ(ok("open_session", Json{{"id", "s1"}})["opened"], true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "workspace:open-session-in-main");
  EXPECT_EQ(sent[0].second.dump(), R"({"sessionId":"s1"})");
  // A window that is there but fails to take the event is an error, unlike no window at all.
  ctx.emit = [](const shell::SentEvent&) -> Status<> { return err(AppError::other("window gone")); };
  expect_error("open_session", Json{{"id", "s1"}}, "error", "emit 失败: window gone");
}

TEST_F(Tools, SearchFindsTitlesPathsAndLastMessagesIgnoringCase) {
  session("s1", "Fix the OAuth refresh", "/p/a");
  session("s2", "Other", "/p/oauth-lib");
  // The match stands after 10 characters and before 190, so a snippet has little to cut on its
  // left and much on its right.
  session("s3", std::string(10, 'x') + "needle" + std::string(190, 'y'), "/p/c");
  // The query is trimmed before use and echoed in its trimmed form with its capitals kept; only
  // the matching ignores case. It finds s1 by its title and s2 by its path.
  auto r = ok("search_sessions", Json{{"query", "  OAUTH "}});
  EXPECT_EQ(r["query"], "OAUTH");
  ASSERT_EQ(r["sessions"].size(), 2u);
  std::map<std::string, Json> by_id;
  // The results are looked up by id because their order is not what this test is about.
  for (const auto& s : r["sessions"]) by_id[s["id"]] = s;
  EXPECT_EQ(by_id["s1"]["snippet"], "Fix the OAuth refresh");
  EXPECT_EQ(by_id["s2"]["snippet"], nullptr);  // matched by its path alone
  // A blank query gives an empty list without the `query` member, and does not match everything.
  // Leaving the query out altogether is a decoding error, as the next line shows.
  EXPECT_EQ(ok("search_sessions", Json{{"query", "   "}}).dump(), R"({"sessions":[]})");
  expect_error("search_sessions", Json::object(), "error", "failed to deserialize parameters: missing field `query`");
  EXPECT_EQ(ok("search_sessions", Json{{"query", "oauth"}}, kElsewhere)["sessions"].size(), 0u);

  auto s = snippet_around(std::string(10, 'x') + "needle" + std::string(190, 'y'), "needle");
  ASSERT_TRUE(s);
  // The 10 characters before the match fit the window, so the snippet starts at the very beginning
  // without an ellipsis. The 190 after it do not, so only the end is marked as cut.
  EXPECT_EQ(s->rfind("xxxxxxxxxxneedle", 0), 0u);
  EXPECT_TRUE(s->ends_with("…"));
  // A window edge inside a multi-byte character keeps the character whole.
  std::string wide = std::string(39, 'a') + "é" + "hit" + std::string(100, 'b');
  // The match begins at byte 44: 3 for 中, 39 for the a's and 2 for é. An edge counted back from
  // there in bytes can fall within a character.
  auto w = snippet_around("中" + wide, "hit");
  ASSERT_TRUE(w);
  EXPECT_TRUE(text::is_valid_utf8(*w));
}

TEST_F(Tools, RecentProjectsFollowTheLocalScope) {
  ASSERT_TRUE(sessions::add_recent_project(*database, "/p/one", "local").ok());
  ASSERT_TRUE(sessions::add_recent_project(*database, "/p/two", "local").ok());
  // Both projects are in the store, so a single row shows the limit at work.
  auto r = ok("recent_projects", Json{{"limit", 1}});
  ASSERT_EQ(r["projects"].size(), 1u);
  EXPECT_EQ(r["projects"][0]["useCount"], 1);
  EXPECT_EQ(ok("recent_projects", Json::object(), kLocalOnly)["projects"].size(), 2u);
  EXPECT_EQ(ok("recent_projects", Json::object(), kElsewhere)["projects"].size(), 0u);
}

TEST_F(Tools, TranscriptPagesTrimMessagesAndCutLongOnes) {
  // Five messages are offered and four kept: the one that is blank after trimming is dropped.
  // Positions count the kept ones, so the last has `i` 3, and the role `human` is stored as
  // `user`.
  std::vector<TranscriptMessage> all;
  add_transcript_message(all, "human", "  hello  ");
  add_transcript_message(all, "assistant", "[使用工具: Bash]\ndone");
  add_transcript_message(all, "system", "   ");
  add_transcript_message(all, "assistant", "again");
  add_transcript_message(all, "user", "bye");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].role, "user");
  EXPECT_EQ(all[0].text, "hello");
  EXPECT_EQ(all[3].i, 3u);

  // Each ask passes through `transcript_options` first, which brings its values into range; the
  // page builder then works on the cleaned options.
  auto page = [&](TranscriptAsk ask) { return build_transcript_page(all, transcript_options(ask)); };
  // Pages count from 1, and page 0 is read as the first one.
  EXPECT_EQ(page({.page = 0, .page_size = 2}).messages, page({.page = 1, .page_size = 2}).messages);
  // A page size of zero becomes 1, so the page holds one of the four messages and reports more to
  // come.
  auto first = page({.page_size = 0});
  EXPECT_EQ(first.messages.size(), 1u);
  EXPECT_TRUE(first.has_more);
  // A page past the end is empty but no error, and the total still tells how many messages there
  // are.
  auto past = page({.page = 9});
  EXPECT_TRUE(past.messages.empty());
  EXPECT_FALSE(past.has_more);
  EXPECT_EQ(past.total, 4u);
  // `matched` counts matches in the whole conversation, not on the page: page 3 lies past the only
  // match and the count is still 1.
  auto grep = page({.page = 3, .grep = "DONE"});
  EXPECT_EQ(grep.matched, 1u);
  EXPECT_FALSE(grep.has_more);
  EXPECT_EQ(transcript_options({.grep = "   "}).grep, std::nullopt);
  // The pattern is lower-cased but keeps its outer blanks, so a search for a word set off by
  // spaces stays possible. A pattern of blanks alone, as in the line before, counts as none.
  EXPECT_EQ(transcript_options({.grep = " Ab "}).grep, " ab ");
  EXPECT_EQ(transcript_options({.max_chars = 5}).max_chars, 100u);

  // These are one character either side of the cut, given that 100 is also the lowest `max_chars`
  // that can be asked for, as 5 being raised to 100 shows.
  std::string exact(100, 'z'), longer(101, 'z');
  std::vector<TranscriptMessage> long_ones;
  add_transcript_message(long_ones, "user", exact);
  add_transcript_message(long_ones, "user", longer);
  auto cut = build_transcript_page(long_ones, transcript_options({.max_chars = 100}));
  EXPECT_EQ(cut.messages[0]["text"], exact);
  // The marker is added after the 100 kept characters, so a shortened message is longer than the
  // limit.
  EXPECT_EQ(cut.messages[1]["text"], exact + "…[已截断]");
}

// Transcripts the real agents wrote (trimmed): a Claude Code conversation
// that went on after /clear in a second transcript, each with the request
// blobs Claude Code now records, and a Codex rollout.
TEST_F(Tools, TranscriptsAreTheLibrarysMessagesForEveryAgent) {
  // Puts the environment back when the test ends, because the variables set below belong to the
  // whole test process.
  testing::EnvGuard env;
  auto claude = dir / "claude";
  stdfs::create_directories(claude);
  // The Claude Code transcripts are read from a copy in the temporary folder, and the variable set
  // next points there. The Codex ones are read where they lie in the source tree.
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/clear/projects", claude / "projects",
              stdfs::copy_options::recursive);
  env.set("CLAUDE_CONFIG_DIR", claude.string());
  env.set("CODEX_HOME", (stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/codex").string());

  // The transcript before /clear; the one after it is found by the chain.
  const std::string before = "07227214-b700-4479-9537-194f9e16158b";
  session("s-claude", "Cleared", "/work/app", "opus", before);
  // The library's own reading supplies the expected messages, so the test follows the agent's
  // format without spelling out each line of the fixture.
  auto library = sessions::read_session_messages_local(*database, "/work/app", before);
  ASSERT_TRUE(library.ok()) << library.error().text().shown(words_for_test());
  // The large page size is meant to bring the whole conversation onto one page, since the loop
  // below indexes every message of the library.
  auto t = ok("read_session_transcript", Json{{"id", "s-claude"}, {"page_size", 100}});
  ASSERT_EQ(t["totalMessages"], library->size());
  for (std::size_t i = 0; i < library->size(); ++i) {
    // Message i must be the library's message i after the changes that `add_transcript_message`
    // makes: trimmed text, and `human` renamed to `user`.
    EXPECT_EQ(t["messages"][i]["text"], std::string(text::trim((*library)[i].content))) << i;
    EXPECT_EQ(t["messages"][i]["role"], (*library)[i].role == "human" ? "user" : (*library)[i].role) << i;
  }
  // The request blobs' environment block is no message of the conversation.
  EXPECT_EQ(t.dump().find("# Environment"), std::string::npos);
  EXPECT_EQ(t["messages"][0]["text"], "first words alpha");
  // A word said after /clear is found.
  auto found = ok("read_session_transcript", Json{{"id", "s-claude"}, {"grep", "zebra"}});
  // The word occurs only after the /clear, while the session was stored with the id of the
  // transcript before it. Finding it requires following the chain.
  ASSERT_GE(found["matched"], 1);
  EXPECT_EQ(found["messages"][0]["text"], "after the clear zebra");
  // Read through the library, the session now names the newest transcript of
  // its chain, and reads the same conversation from there.
  EXPECT_EQ(ok("read_session_transcript", Json{{"id", "s-claude"}, {"page_size", 100}})["totalMessages"],
            library->size());

  const std::string rollout = "01a27aa5-a0eb-7362-a216-c3dc96a98d92";
  sessions::CreateSessionInput in;
  in.id = "s-codex";
  in.title = "Walrus";
  in.project_path = "/work/app";
  in.model = "gpt-5.4";
  in.claude_session_id = rollout;
  in.provider_id = "codex";
  ASSERT_TRUE(sessions::create_session(*database, in).ok());
  // This local name hides the fixture's tool registry within the test body only; `ok` still runs
  // the tools of the fixture's registry.
  auto registry = providers::build_provider_registry();
  auto provider = providers::read_provider_messages(*registry, "codex", rollout, "/work/app");
  ASSERT_TRUE(provider.ok()) << provider.error().text().shown(words_for_test());
  // An empty conversation must stop the test here, because the last message is addressed below as
  // size minus one.
  ASSERT_FALSE(provider->empty());
  auto codex = ok("read_session_transcript", Json{{"id", "s-codex"}, {"page_size", 100}});
  // For Codex the provider's reading is the measure, as the session library's was for Claude Code.
  ASSERT_EQ(codex["totalMessages"], provider->size());
  EXPECT_EQ(codex["messages"][provider->size() - 1]["text"], "Hello from the stand-in.");
  auto walrus = ok("read_session_transcript", Json{{"id", "s-codex"}, {"grep", "walrus"}});
  ASSERT_EQ(walrus["matched"], 1);
  EXPECT_EQ(walrus["messages"][0]["role"], "user");
  // The same through a reference to it.
  auto ref = "brinvel-session://v1/" + encoding::base64url_encode(Json{{"provider", "codex"}, {"id", "s-codex"}}.dump());
  // The reference names the session by its id in this library, so it resolves to the local session
  // and gives the same number of messages.
  EXPECT_EQ(ok("resolve_session_ref", Json{{"ref", ref}, {"page_size", 100}})["totalMessages"], provider->size());
}

TEST_F(Tools, SessionReferencesAreReadLocallyOrFromACheckedConfigDirectory) {
  stdfs::path home = dir / "home";
  stdfs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // The value is copied before HOME changes, because the pointer from getenv may not outlive a
  // setenv of the same name.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  // A destructor restores HOME on each way out of the test, including the early return of a failed
  // ASSERT.
  struct Restore {
    std::string v;
    ~Restore() { setenv("HOME", v.c_str(), 1); }
  } restore{saved};

  // A transcript of another instance's configuration directory.
  stdfs::path cfg = home / ".claude-instance-3";
  // Claude Code keeps transcripts under a folder named after the encoded project path, so the
  // folder has to be built with the same encoder the reader uses.
  auto folder = cfg / "projects" / providers::claude::encode_claude_project_dir("/p/x");
  stdfs::create_directories(folder);
  std::ofstream(folder / "c-1.jsonl") << R"({"type":"user","message":{"role":"user","content":"remote words"}})"
                                      << "\n";
  // A reference is a fixed prefix followed by the payload's JSON in base64url. Building it here
  // lets each case choose which members the payload has.
  auto ref = [](const Json& payload) {
    return "brinvel-session://v1/" + encoding::base64url_encode(payload.dump());
  };
  auto remote = ok("resolve_session_ref",
                   Json{{"ref", ref(Json{{"cfg", cfg.string()}, {"p", "/p/x"}, {"c", "c-1"}, {"t", "Far"}})}});
  EXPECT_EQ(remote["origin"], "remote-instance");
  // `found` remains false although a message was read: the text came from the other instance's
  // files, and this library has no such session yet.
  EXPECT_EQ(remote["found"], false);
  EXPECT_EQ(remote["totalMessages"], 1);
  EXPECT_EQ(remote["messages"][0]["text"], "remote words");

  struct Refused {
    std::string what, cfg;
  };
  // Each row breaks one condition on the directory: it must be given, lie below the home, and have
  // a name starting with a dot. The last row looks right until it is resolved: from
  // `home/.claude`, two steps up lead to the folder above the home, so `.claude` there is outside.
  for (const auto& c : std::vector<Refused>{{"empty", ""},
                                            {"the home itself", home.string()},
                                            {"no dot", (home / "claude").string()},
                                            {"outside", "/etc/.claude"},
                                            {"climbs out", (home / ".claude/../../.claude").string()}}) {
    auto r = call("resolve_session_ref", Json{{"ref", ref(Json{{"cfg", c.cfg}, {"p", "/p/x"}, {"c", "c-1"}})}});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "denied") << c.what;
  }
  // The session part is one plain name, never a path.
  auto climbing = call("resolve_session_ref",
                       Json{{"ref", ref(Json{{"cfg", cfg.string()}, {"p", "/p/x"}, {"c", "../../../etc/passwd"}})}});
  // The directory is the accepted one from above, so the refusal comes from the session part
  // alone.
  ASSERT_FALSE(climbing.ok());
  EXPECT_EQ(mcp_tool::kind_word(climbing.error().kind), "denied");
  // A link inside the home that leads out of it is refused by its target.
  stdfs::create_directories(dir / "elsewhere" / ".claude");
  stdfs::create_directory_symlink(dir / "elsewhere" / ".claude", home / ".claude-link");
  // The link's own name would pass, being dotted and inside the home. Its target lies beside the
  // home, and that is what counts.
  EXPECT_FALSE(checked_config_dir((home / ".claude-link").string()));

  // The same session known here is read as local.
  session("s1", "Here", "/p/x", "opus", "c-1");
  // The payload leaves out the project path, and the local session is found by its Claude session
  // id alone. The directory is still readable, so the answer also shows that the local copy takes
  // precedence.
  auto local = ok("resolve_session_ref", Json{{"ref", ref(Json{{"cfg", cfg.string()}, {"c", "c-1"}})}});
  EXPECT_EQ(local["origin"], "local");
  EXPECT_EQ(local["id"], "s1");
  // A reference of another agent's session that is not here.
  auto codex = ok("resolve_session_ref", Json{{"ref", ref(Json{{"provider", "codex"}, {"id", "s9"}})}});
  // A session that is known to neither side is a success without messages, marked by `found`, and
  // not an error.
  EXPECT_EQ(codex["totalMessages"], 0);
  EXPECT_EQ(codex["found"], false);

  expect_error("resolve_session_ref", Json{{"ref", "other://x"}}, "error",
               "ref 格式不对：应为 brinvel-session://v1/ 开头的会话标识符");
  // The encoding is unpadded, so a trailing `=` makes the payload unreadable.
  expect_error("resolve_session_ref", Json{{"ref", ref(Json{{"p", "/p"}}) + "="}}, "error", "ref 载荷 base64 解码失败");
  expect_error("resolve_session_ref", Json{{"ref", ref(Json{{"p", "/q"}, {"cfg", cfg.string()}})}}, "error",
               "引用缺少 项目路径 / 会话 id，无法读取正文");
  // The payload is empty and would fail for its missing members under a full scope. Being denied
  // instead shows that the scope is checked before the payload is judged complete.
  expect_error("resolve_session_ref", Json{{"ref", ref(Json::object())}}, "denied", "该会话不在当前 token 的作用域内",
               kElsewhere);
}

// The tools of what this computer keeps for the user refuse a token limited
// to other workspaces before reading their arguments, and change nothing; a
// token that names the local library calls them as a full one does.
TEST_F(Tools, TheLocalLibrarysToolsNeedATokenThatMayReadIt) {
  // Inserting a profile with a key needs a master key, so one is installed in the temporary folder
  // first.
  ASSERT_TRUE(db::install_master_key(dir.path()).ok());
  db::ApiProfile p;
  p.id = "p1";
  p.name = "prod";
  p.provider = "anthropic";
  p.api_key = "sk-secret-value";
  p.tool_id = "claude-code";
  ASSERT_TRUE(db::insert_api_profile_row(*database, p).ok());
  struct Case {
    const char* tool;
    Json args;
  };
  // The table mixes tools that read with tools that write, so the counts after the loop can show
  // that refused writes left nothing behind.
  const Case cases[] = {
      {"list_snippets", Json::object()},
      {"get_snippet", Json{{"id", "none"}}},
      {"save_snippet", Json{{"title", "t"}, {"content", "c"}}},
      {"dashboard_summary", Json::object()},
      {"list_memories", Json{{"project_path", "/p"}}},
      {"add_memory", Json{{"project_path", "/p"}, {"title", "t"}, {"content", "c"}}},
      {"list_api_profiles", Json::object()},
      {"switch_api_profile", Json{{"id", "p1"}}},
      {"token_stats", Json::object()},
  };
  for (const auto& c : cases) {
    // Denied before the arguments are read: none given is refused alike.
    for (const Json& args : {c.args, Json::object()})
      expect_error(c.tool, args, "denied", mcp_tool::kLocalLibraryNeedsLocalScope, kElsewhere);
    // The local scope has to get past the permission check, not succeed: `get_snippet` asks for an
    // id that does not exist and still fails, though not as denied.
    auto r = call(c.tool, c.args, kLocalOnly);
    if (!r.ok()) {
      EXPECT_NE(mcp_tool::kind_word(r.error().kind), "denied") << c.tool;
    }
  }
  // What the refused calls would have changed is as it was; the allowed ones did change it.
  EXPECT_EQ(ok("list_snippets")["snippets"].size(), 1u);
  // `add_memory` was called three times, twice refused and once allowed, so exactly one memory
  // proves both halves. The snippet count above follows the same sum.
  EXPECT_EQ(ok("list_memories", Json{{"project_path", "/p"}})["memories"].size(), 1u);
  EXPECT_EQ(ok("list_api_profiles")["profiles"][0]["isActive"], true);
  // The rule comes with the tool's registration, so the catalogue carries it.
  auto catalogue = registry.catalogue();
  ASSERT_TRUE(catalogue.ok());
  for (const auto& c : cases) {
    // The tool is looked up by name because its position in the catalogue carries no meaning here.
    auto it = std::find_if((*catalogue)["tools"].begin(), (*catalogue)["tools"].end(),
                           [&](const Json& t) { return t["name"] == c.tool; });
    ASSERT_NE(it, (*catalogue)["tools"].end()) << c.tool;
    EXPECT_EQ(it->value("localLibraryOnly", ""), mcp_tool::kLocalLibraryNeedsLocalScope) << c.tool;
  }
}

TEST_F(Tools, SnippetsAreSavedListedAndRead) {
  // One item of the wrong type refuses the whole call; it is not skipped or turned into a text.
  expect_error("save_snippet", Json{{"title", "x"}, {"content", "body"}, {"variables", Json{"a", 1, "b"}}}, "error",
               "failed to deserialize parameters: invalid type: integer `1`, expected a string (field `variables`)");
  auto saved = ok("save_snippet", Json{{"title", "  x  "}, {"content", "body"}, {"variables", Json{"a", "b"}}});
  EXPECT_EQ(saved["title"], "x");
  // No category was given, so the stored one is the default.
  EXPECT_EQ(saved["category"], "default");
  auto id = saved["id"].get<std::string>();
  // The length is that of a UUID in its usual form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  auto got = ok("get_snippet", Json{{"id", id}});
  EXPECT_EQ(got["variables"], Json::array({"a", "b"}));
  EXPECT_EQ(got["content"], "body");
  expect_error("save_snippet", Json{{"title", "   "}, {"content", "c"}}, "error",
               "failed to deserialize parameters: 不能为空 (field `title`)");
  auto empty = call("save_snippet", Json{{"title", "t"}, {"content", ""}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(mcp_tool::kind_word(empty.error().kind), "error");
  EXPECT_NE(empty.error().message.shown(words_for_test()).find("内容不能为空"), std::string::npos);
  expect_error("get_snippet", Json{{"id", "nope"}}, "notfound", "snippet nope 不存在");
  // With the snippet saved above this makes seven in all, six of them in category k, so the limits
  // and the filter below each have something to leave out.
  for (int i = 0; i < 6; ++i) ok("save_snippet", Json{{"title", "t" + std::to_string(i)}, {"content", "c"}, {"category", "k"}});
  EXPECT_EQ(ok("list_snippets", Json{{"limit", 0}})["snippets"].size(), 1u);
  EXPECT_EQ(ok("list_snippets", Json{{"limit", 5}})["snippets"].size(), 5u);
  // The number is 2 to the power of 32, plus 5. Cut down to 32 bits it would pass as a limit of 5,
  // the very value used in the line before, so it must be refused instead.
  expect_error("list_snippets", Json{{"limit", 4294967301ull}}, "error",
               "failed to deserialize parameters: invalid value: integer `4294967301`, expected u32 (field `limit`)");
  EXPECT_EQ(ok("list_snippets", Json{{"category", "k"}})["snippets"].size(), 6u);
  // The listing leaves the body out; an agent gets it by asking `get_snippet` for one id.
  EXPECT_FALSE(ok("list_snippets")["snippets"][0].contains("content"));
}

TEST_F(Tools, ProfilesNeverShowTheirKeyAndSwitchOnlyKnownOnes) {
  // Keys are sealed at rest: the test process gets a master key of its own.
  ASSERT_TRUE(db::install_master_key(dir.path()).ok());
  db::ApiProfile p;
  p.id = "p1";
  p.name = "prod";
  p.provider = "anthropic";
  p.api_key = "sk-secret-value";
  p.tool_id = "claude-code";
  p.model = "opus";
  auto inserted = db::insert_api_profile_row(*database, p);
  ASSERT_TRUE(inserted.ok()) << inserted.error().text().shown(words_for_test());
  auto list = ok("list_api_profiles");
  // The whole answer is searched as text, so the key would be noticed under any member name.
  EXPECT_EQ(list.dump().find("sk-secret-value"), std::string::npos);
  ASSERT_EQ(list["profiles"].size(), 1u);
  // The number of members is pinned, so a field added to the profile record cannot slip into the
  // answer unnoticed.
  EXPECT_EQ(list["profiles"][0].size(), 9u);
  // The unknown id is tried before the valid switch, and the profile can still be switched to
  // afterwards.
  expect_error("switch_api_profile", Json{{"id", "nope"}}, "notfound", "profile nope 不存在");
  EXPECT_EQ(ok("switch_api_profile", Json{{"id", "p1"}})["switched"], true);
  EXPECT_EQ(ok("list_api_profiles")["profiles"][0]["isActive"], true);
}

TEST_F(Tools, MemoriesAreAddedAndListedPerProject) {
  expect_error("add_memory", Json{{"project_path", "/p"}, {"title", " "}, {"content", "c"}}, "error",
               "failed to deserialize parameters: 不能为空 (field `title`)");
  // A relative path is refused because it would not be resolved against any folder, and the
  // message quotes it so that the agent can correct it.
  expect_error("add_memory", Json{{"project_path", "relative/p"}, {"title", "t"}, {"content", "c"}}, "error",
               "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「relative/p」 (field "
               "`project_path`)");
  auto added = ok("add_memory", Json{{"project_path", "/p"}, {"title", " Fix "}, {"content", "how"}});
  EXPECT_EQ(added["title"], "Fix");
  EXPECT_EQ(added["category"], "general");
  // This second project's entry is what the listing below must leave out.
  ok("add_memory", Json{{"project_path", "/other"}, {"title", "t"}, {"content", "c"}, {"category", "bug"}});
  auto list = ok("list_memories", Json{{"project_path", "/p"}});
  ASSERT_EQ(list["memories"].size(), 1u);
  // An entry added through the tool is marked as automatic, although the call says nothing about
  // it.
  EXPECT_EQ(list["memories"][0]["isAuto"], true);
  EXPECT_FALSE(list["memories"][0].contains("content"));
  expect_error("list_memories", Json::object(), "error", "failed to deserialize parameters: missing field `project_path`");
}

TEST_F(Tools, ResourcesAreListedAndRenderedAsMarkdown) {
  // A Windows path is used so that the resource name has to be built from backslash-separated
  // parts: the last two, work and app, are joined by a slash.
  ASSERT_TRUE(sessions::add_recent_project(*database, "C:\\work\\app", "local").ok());
  session("s1", "Alpha", "C:\\work\\app", "opus");
  auto list = ok("__list_brinvel_resources");
  std::vector<std::string> uris;
  for (const auto& r : list["resources"]) uris.push_back(r["uri"]);
  // The three are the dashboard, one recent project and one session, in that order.
  ASSERT_EQ(uris.size(), 3u);
  EXPECT_EQ(uris[0], "brinvel://dashboard");
  EXPECT_EQ(list["resources"][1]["name"], "project: work/app");
  // A token without the local library sees none of it, the dashboard (its
  // top projects and snippet) included.
  EXPECT_EQ(ok("__list_brinvel_resources", Json::object(), kElsewhere)["resources"].size(), 0u);
  expect_error("__read_brinvel_resource", Json{{"uri", "brinvel://dashboard"}}, "denied",
               mcp_tool::kLocalLibraryNeedsLocalScope, kElsewhere);

  // The URI is taken from the listing and not written by hand, so the test also covers the way
  // back from the URI to a path with backslashes and a colon.
  auto project = ok("__read_brinvel_resource", Json{{"uri", uris[1]}});
  EXPECT_NE(project["text"].get<std::string>().find("- **关联会话**: 1 条（最近 10 条见下）\n"), std::string::npos);
  auto page = ok("__read_brinvel_resource", Json{{"uri", "brinvel://session/s1"}});
  EXPECT_EQ(page["mimeType"], "text/markdown");
  // `rfind` with position 0 succeeds only at the start of the text, so this checks the page's
  // beginning.
  EXPECT_EQ(page["text"].get<std::string>().rfind("# Alpha\n\n- **ID**: `s1`\n", 0), 0u);
  EXPECT_TRUE(ok("__read_brinvel_resource", Json{{"uri", "brinvel://dashboard"}})["text"].get<std::string>().ends_with(
      "\n（费用 / token 详情见 `token_stats` 工具）\n"));
  // The dashboard's URI is matched exactly, and a trailing slash makes it unreadable.
  expect_error("__read_brinvel_resource", Json{{"uri", "brinvel://dashboard/"}}, "notfound",
               "无法解析 URI: brinvel://dashboard/");
  expect_error("__read_brinvel_resource", Json{{"uri", "other://x"}}, "notfound", "无法解析 URI: other://x");
  expect_error("__read_brinvel_resource", Json{{"uri", "brinvel://widget/1"}}, "notfound",
               "未知 URI kind: widget（仅支持 session/snippet/project/dashboard）");
  // This token has no access to the local library at all and is denied outright. A token that has
  // it, asking for a session of another workspace, is told that the session is missing.
  expect_error("__read_brinvel_resource", Json{{"uri", "brinvel://session/s1"}}, "denied",
               "该会话不在当前 token 的作用域内", kElsewhere);
}

TEST_F(Tools, EveryCallIsAuditedWithoutCredentials) {
  ok("ping");
  (void)call("no_such_tool", Json::object());
  std::string long_arg(5000, 'x');
  (void)call("list_snippets", Json{{"category", "中" + long_arg}});
  (void)call("browser_set_cookies",
       Json{{"label", "embed-1"}, {"cookies", Json::array({Json{{"name", "sid"}, {"value", "secret-cookie"}}})}});
  (void)call("browser_storage_set", Json{{"label", "embed-1"}, {"items", Json{{"k", "secret-storage"}}}});
  (void)call("list_sessions", Json{{"apiKey", "sk-leak"}, {"nested", Json{{"access_token", "tok-leak"}}}});
  // The rows come newest first. Six calls were made, so ping, the first, is at index 5, the
  // unknown tool at 4, the long argument at 3 and the cookies at 2.
  auto rows = list_audit_rows(*database, 100);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 6u);
  const auto& ping = rows->back();
  EXPECT_EQ(ping.tool, "ping");
  EXPECT_EQ(ping.verdict, "ok");
  EXPECT_EQ(ping.result, "ok");
  EXPECT_FALSE(ping.error.has_value());
  EXPECT_TRUE(ping.durationMs);
  // A call that reached no tool is recorded too, with its error kind as the verdict and a plain
  // `error` as the result.
  const auto& unknown = (*rows)[4];
  EXPECT_EQ(unknown.verdict, "notfound");
  EXPECT_EQ(unknown.result, "error");
  EXPECT_EQ(words_of(unknown.error), "未知工具 no_such_tool");
  std::size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts characters. The limit
  // holds in characters: 中 alone takes 3 bytes, so the byte length is above 4096.
  for (unsigned char c : (*rows)[3].params) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 4096u);
  for (const auto& r : *rows)
    for (const char* secret : {"secret-cookie", "secret-storage", "sk-leak", "tok-leak"})
      EXPECT_EQ(r.params.find(secret), std::string::npos) << r.tool;
  // Only the cookie's value is withheld; its name stays, so the record still tells which cookie
  // was set.
  EXPECT_NE((*rows)[2].params.find("\"sid\""), std::string::npos);

  auto recent = query_recent_sources(*database);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].source, "test");
  // Refused and failed calls count towards the source just as successful ones do.
  EXPECT_EQ(recent[0].count24h, 6);
}

TEST(AuditParams, StorageEntriesGivenAsOneTextAreReplacedToo) {
  // Here the entries arrive as one text that happens to hold JSON. Masking by member name inside
  // an object would not see the secret, so the text is replaced as a whole, while `kind` beside it
  // is kept.
  auto text = audit_params_text("browser_storage_set",
                                Json{{"label", "embed-1"}, {"items", "{\"token\":\"secret-storage\"}"}, {"kind", "local"}});
  EXPECT_EQ(text.find("secret-storage"), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"local\""), std::string::npos) << text;
}

TEST_F(Tools, TheBrowserGuardKeepsOtherSessionsTabs) {
  std::vector<std::string> errors, activity;
  browser::BrowserHooks hooks;
  // One panel is registered: owned by A, shared with B, and not open to all. No value for other
  // labels means the label is not registered.
  hooks.panel = [](const std::string& label) -> std::optional<browser::PanelOwnership> {
    if (label == "embed-mine") return browser::PanelOwnership{"A", {"B"}, false};
    return std::nullopt;
  };
  // The two lists tell apart how far a call got: activity is noted for calls that pass the guard,
  // and errors for those that pass and then fail.
  hooks.activity = [&](const std::string& label, const std::string&) { activity.push_back(label); };
  hooks.error = [&](const std::string& tool, const std::optional<std::string>&, const std::string&,
                    const FailureText&) { errors.push_back(tool); };
  registry.guard("browser_", browser::browser_tool_guard(hooks));
  auto refused = run_tool_with_audit(registry, ctx, RpcCall{"browser_click", Json{{"label", "embed-mine"}}, "t", "C"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(mcp_tool::kind_word(refused.error().kind), "denied");
  EXPECT_EQ(refused.error().message.shown(words_for_test()).rfind("面板 embed-mine", 0), 0u);
  EXPECT_TRUE(errors.empty());  // a refusal is not a browser failure
  // The owner and the session it is shared with pass the guard (and reach the executor).
  for (const char* caller : {"A", "B"}) {
    auto r = run_tool_with_audit(registry, ctx, RpcCall{"browser_click", Json{{"label", "embed-mine"}}, "t", caller});
    // No browser tool is registered here, so `unsupported` is the sign that the guard let the call
    // through to the executor.
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "unsupported") << caller;
  }
  // Two calls, from A and B, were let through and both failed after the guard. The refused call
  // from C appears in neither list.
  EXPECT_EQ(activity.size(), 2u);
  EXPECT_EQ(errors.size(), 2u);
  // browser_open is never guarded, and an unregistered label passes.
  EXPECT_EQ(mcp_tool::kind_word(
                run_tool_with_audit(registry, ctx, RpcCall{"browser_open", Json{{"label", "embed-mine"}}, "t", "C"})
                    .error()
                    .kind),
            "unsupported");
  // A token limited to workspaces meets another session's tab as a tab that is
  // not there, before anything of its page is read.
  std::vector<std::string> asked;
  // The hook notes each label it is asked about, which lets the test prove when a page's address
  // was not looked up.
  hooks.page_address = [&](const std::string& label) -> std::optional<std::string> {
    asked.push_back(label);
    return std::string("file:///home/a/secret.html");
  };
  hooks.missing = [](const std::string& label) {
    return ToolError{ToolError::Kind::NotFound, "预览目标不存在: " + label};
  };
  // The guard is built again because the two hooks above were set after the first one was made.
  registry.guard("browser_", browser::browser_tool_guard(hooks));
  ToolContext scoped = ctx;
  scoped.scope = kLocalOnly;
  // The guard lets the call on to the dispatch's check of the tab, which
  // answers it as the browser answers a tab that is not there.
  for (const char* tool : {"browser_click", "browser_share", "browser_snapshot"})
    EXPECT_FALSE(browser::browser_tool_guard(hooks)->admit(tool, [&] {
      ToolContext c = scoped;
      c.caller_session_id = "C";
      return c;
    }(), Json{{"label", "embed-mine"}})) << tool;
  ToolContext scoped_c = scoped;
  scoped_c.caller_session_id = "C";
  // The refusal is asked for directly, as the dispatch would do it. Caller C has a limited scope
  // and no share in the tab, so the answer is the hook's words for a missing tab.
  auto foreign = browser::scoped_tab_refusal(hooks, scoped_c, "embed-mine");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(mcp_tool::kind_word(foreign->kind), "notfound");
  EXPECT_EQ(foreign->message.shown(words_for_test()), "预览目标不存在: embed-mine");
  // Neither a full scope nor a caller the tab is shared with meets it.
  EXPECT_FALSE(browser::scoped_tab_refusal(hooks, [&] {
    ToolContext c = ctx;
    c.caller_session_id = "C";
    return c;
  }(), "embed-mine"));
  EXPECT_FALSE(browser::scoped_tab_refusal(hooks, [&] {
    ToolContext c = scoped;
    c.caller_session_id = "B";
    return c;
  }(), "embed-mine"));
  // None of the checks since the address hook was set needed the page, so a foreign tab's address
  // was never looked up.
  EXPECT_TRUE(asked.empty());
  // Its own tab's page is still judged.
  auto own = run_tool_with_audit(registry, scoped, RpcCall{"browser_click", Json{{"label", "embed-mine"}}, "t", "A"});
  // A is the owner, so ownership is not the obstacle. The page's address is a local file, and the
  // limited token is denied after that address has been looked up once.
  EXPECT_EQ(mcp_tool::kind_word(own.error().kind), "denied");
  EXPECT_EQ(asked, std::vector<std::string>{"embed-mine"});
  // ALL is an ordinary session id in the sharing list, not a wildcard: a call without a caller is
  // refused, and one whose caller is named ALL passes. A panel that is open to all, or that has no
  // owner, accepts a call without a caller.
  EXPECT_FALSE(browser::may_use_panel(browser::PanelOwnership{"A", {"ALL"}, false}, std::nullopt));
  EXPECT_TRUE(browser::may_use_panel(browser::PanelOwnership{"A", {"ALL"}, false}, std::string("ALL")));
  EXPECT_TRUE(browser::may_use_panel(browser::PanelOwnership{"A", {}, true}, std::nullopt));
  EXPECT_TRUE(browser::may_use_panel(browser::PanelOwnership{std::nullopt, {}, false}, std::nullopt));
}

TEST(SelfCheck, TheVerdictFollowsTheItems) {
  // The verdict is decided by the id and the `ok` flag, so the remaining fields are filled with
  // whatever is at hand.
  auto item = [](const char* id, bool ok) { return SelfCheckItem{id, id, ok, "", std::nullopt}; };
  struct Case {
    std::vector<SelfCheckItem> items;
    bool rewritten;
    std::string verdict;
  };
  // A failed listener alone means down. A failed `rpc_auth_gate` only degrades the verdict, and so
  // does the rewritten flag even when each item passes. In the fourth row the listener is up, but
  // both loopback checks fail, which also counts as down.
  for (const auto& c : std::vector<Case>{
           {{item("listener", true), item("rpc_auth_gate", true), item("rpc_loopback", true)}, false, "ok"},
           {{item("listener", true), item("rpc_auth_gate", false), item("rpc_loopback", true)}, false, "degraded"},
           {{item("listener", true), item("rpc_loopback", true)}, true, "degraded"},
           {{item("listener", true), item("rpc_loopback", false), item("mcp_loopback", false)}, false, "down"},
           {{item("listener", false)}, false, "down"},
       })
    EXPECT_EQ(self_check_verdict(c.items, c.rewritten), c.verdict);
}

}  // namespace
}  // namespace brinvel::mcp_host
