// The orchestration tools against a real session library, with the window
// stood for by the events it would receive and the runtime reports it sends.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_sessions/cli_args.h"
#include "agent_sessions/runtime.h"
#include "agent_sessions/tools.h"
#include "base/testing.h"
#include "database/settings.h"
#include "mcp_tool/tool.h"
#include "sessions/records.h"
#include "database/setting_rows.h"

namespace brinvel::agent_sessions {
namespace {

namespace stdfs = std::filesystem;
using mcp_tool::ToolResult;

// One event as the window would have received it, kept so that tests can check name, payload and
// order.
struct Emitted {
  std::string event;
  Json payload;
};

// Runs the tools through the registry against a real database. Tests play the window from both
// sides: they read what was emitted and feed runtime reports into the shared state.
class Orchestrating : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::make_shared<db::Database>(std::move(*opened));
    project = (dir / "proj").string();
    stdfs::create_directories(project);
    ToolDeps deps;
    // The tools and the test share this object, which is how a report or a tree entry made by the
    // test reaches the next tool call.
    deps.state = state;
    // Both functions read the fixture's members at the moment they are called, so a test may
    // change active or tools between two calls without registering again.
    deps.active_session = [this] { return active; };
    deps.cli_tools = [this]() -> Result<std::vector<providers::CliToolRow>> { return tools; };
    register_agent_session_tools(registry, std::move(deps));
    ctx.db = database;
    // Stands for a window that takes each event successfully. Tests set it to nullptr to act as if
    // no window were there.
    ctx.emit = [this](const shell::SentEvent& sent) -> Status<> {
      emitted.push_back({std::string(sent.name()), sent.payload()});
      return ok_unit();
    };
  }

  // Works on a copy of the context, so the caller given here does not carry over to the next call.
  ToolResult call(const std::string& tool, const Json& args, std::optional<std::string> caller = std::nullopt) {
    mcp_tool::ToolContext c = ctx;
    c.caller_session_id = std::move(caller);
    return registry.dispatch(tool, c, args);
  }
  // For calls that must succeed. A failure is recorded with kind and message, and null JSON is
  // returned in place of an answer.
  Json ok(const std::string& tool, const Json& args, std::optional<std::string> caller = std::nullopt) {
    auto r = call(tool, args, std::move(caller));
    EXPECT_TRUE(r.ok()) << tool << " " << args.dump() << ": " << (r.ok() ? "" : std::string(mcp_tool::kind_word(r.error().kind)) + " " + r.error().message.shown(words_for_test()));
    return r.ok() ? *r : Json();
  }
  // Checks kind and message exactly. A failed ASSERT leaves only this helper, so the test itself
  // goes on.
  void expect_error(const std::string& tool, const Json& args, const std::string& kind, const std::string& message,
                    std::optional<std::string> caller = std::nullopt) {
    auto r = call(tool, args, std::move(caller));
    ASSERT_FALSE(r.ok()) << tool << " " << args.dump();
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), kind) << tool << " " << args.dump();
    EXPECT_EQ(r.error().message.shown(words_for_test()), message) << tool << " " << args.dump();
  }
  // Stores a session record without opening a tab. Whether a session counts as open is decided by
  // the runtime reports alone.
  void session(const std::string& id, const std::string& provider = "claude-code", const std::string& title = "T") {
    sessions::CreateSessionInput in;
    in.id = id;
    in.title = title;
    in.project_path = project;
    in.provider_id = provider;
    auto s = sessions::create_session(*database, in);
    ASSERT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text().shown(words_for_test()));
  }
  // Delivers a report with the given sessions, plus other members such as watchers. It replaces
  // the earlier one, so sessions left out count as closed from then on.
  void report(const Json& sessions, const Json& extra = Json::object()) {
    Json r = extra;
    r["sessions"] = sessions;
    ASSERT_TRUE(state->runtime.accept(r));
  }

  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<Orchestration> state = std::make_shared<Orchestration>();
  mcp_tool::ToolRegistry registry;
  mcp_tool::ToolContext ctx;
  std::vector<Emitted> emitted;
  // The session that has the focus in the window, or none.
  std::optional<std::string> active;
  // The detected tools. While the list is empty, the starts in these tests are not held back by
  // tool detection.
  std::vector<providers::CliToolRow> tools;
  std::string project;
};

TEST(RuntimeReport, MembersDegradeOneByOneAndOnlyABadSessionsListIsRefused) {
  SessionRuntime rt;
  // Before the first report the state is Unknown, which is different from Closed: the tools treat
  // an unknown session as open.
  EXPECT_EQ(rt.alive("a"), Liveness::Unknown);
  // Mixes usable and broken parts. The id "a" appears twice and the second element wins, so queued
  // is 5. In it "yes", -1 and 7 are each ignored while contextPercent stays.
  Json first = {{"sessions", Json::array({{{"sessionId", "a"}, {"alive", true}, {"queued", 3}},
                                          {{"sessionId", "a"}, {"alive", true}, {"queued", 5}, {"responding", "yes"},
                                           {"idleSec", -1}, {"contextPercent", 12}, {"stopReason", 7}},
                                          {{"sessionId", 9}, {"alive", true}},
                                          "junk"})},
                {"watchers", Json::array({{{"id", "w1"}}})},
                {"watcherEvents", "not a list"}};
  ASSERT_TRUE(rt.accept(first));
  auto e = rt.entry("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->queued, 5u) << "the later element with the same id counts";
  EXPECT_FALSE(e->responding);
  EXPECT_FALSE(e->idle_sec);
  EXPECT_EQ(e->context_percent, 12.0);
  EXPECT_FALSE(e->stop_reason);
  // The element with the numeric id and the bare string are skipped, which leaves "a" alone.
  EXPECT_EQ(rt.copy().report.sessions.size(), 1u);
  // A member of the wrong type becomes an empty list and does not spoil the rest of the report.
  EXPECT_EQ(rt.copy().report.watcher_events, Json::array());

  // In turn: sessions as an object, sessions absent, a string that is not JSON, and a plain
  // number.
  const Json refused[] = {Json{{"sessions", Json::object()}}, Json{{"watchers", Json::array()}}, Json("{not json"),
                          Json(42)};
  for (const auto& bad : refused) {
    EXPECT_FALSE(rt.accept(bad)) << bad.dump();
    // A refused report leaves the one before fully in place, both its watchers and its sessions.
    EXPECT_EQ(rt.copy().report.watchers, (Json::array({{{"id", "w1"}}}))) << bad.dump();
    EXPECT_EQ(rt.alive("a"), Liveness::Open);
  }
  // A report as the JSON text the window may send, without the session: closed.
  EXPECT_TRUE(rt.accept(Json(R"({"sessions":[{"sessionId":"b","alive":true}]})")));
  // Reports replace each other and are not merged. Once one has been accepted, a session it leaves
  // out is Closed, not Unknown.
  EXPECT_EQ(rt.alive("a"), Liveness::Closed);
  EXPECT_EQ(rt.alive("b"), Liveness::Open);
}

TEST(RuntimeTree, ChildrenAreSortedAndTheTreeStopsGrowingAtItsLimit) {
  OrchestrationTree tree;
  // c2 goes in before c1, and c1 is then recorded again under q. A child has one parent, so it
  // moves and p keeps only c2.
  tree.record("c2", "p");
  tree.record("c1", "p");
  tree.record("c1", "q");  // replaced
  EXPECT_EQ(tree.children_of("p"), std::vector<std::string>{"c2"});
  EXPECT_EQ(tree.parent_of("c1"), "q");
  // c1 and c2 already take two places, so counting from 2 fills the tree to exactly kMaxEntries.
  for (std::size_t i = 2; i < OrchestrationTree::kMaxEntries; ++i) tree.record("x" + std::to_string(i), "p");
  // There is no room left: the entry is dropped without an error, and the older ones are kept.
  tree.record("late", "p");
  EXPECT_FALSE(tree.parent_of("late"));
  // All entries but c1 belong to p, hence one less than the limit.
  EXPECT_EQ(tree.children_of("p").size(), OrchestrationTree::kMaxEntries - 1);
}

TEST(CliArgs, TextBecomesAnArgumentVectorWithoutAShell) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Quotes group words and vanish, adjoining pieces join into one word, and a pair of empty quotes
  // gives an empty argument. Shell signs such as $( or && stay ordinary text, because no shell
  // will read them.
  const Case cases[] = {
      {"", {}},
      {"  --yolo  ", {"--yolo"}},
      {"--model 'a b' --x=\"c \\\"d\\\"\"", {"--model", "a b", "--x=c \"d\""}},
      {"$(rm -rf ~) `id` ; && |", {"$(rm", "-rf", "~)", "`id`", ";", "&&", "|"}},
      {"a\\ b '' \"\"", {"a b", "", ""}},
      {"--append-system-prompt 'it'\\''s'", {"--append-system-prompt", "it's"}},
  };
  for (const auto& c : cases) {
    auto r = split_cli_args(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.words) << c.text;
  }
  // An open quote or a backslash with nothing after it leaves the last word undecided, so the text
  // is refused instead of guessed at.
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_FALSE(split_cli_args(bad).ok()) << bad;
}

TEST_F(Orchestrating, StartDerivesTitleProviderArgumentsAndModeAndTellsTheWindow) {
  // 45 characters, to go past the title's limit of 40. The slash added in the call must not lead
  // to an empty title, while the path itself is returned just as given.
  std::string long_name = project + "/" + std::string(45, 'n');
  stdfs::create_directories(long_name);
  auto r = ok("start_agent_session", {{"project_path", long_name + "/"}});
  EXPECT_EQ(r["mode"], "blank");
  EXPECT_EQ(r["title"], std::string(40, 'n'));
  EXPECT_EQ(r["cliArgs"], "") << "the agent keeps its own approvals";
  EXPECT_EQ(r["providerId"], "claude-code");
  EXPECT_EQ(r["projectPath"], long_name + "/");
  EXPECT_TRUE(r["started"].get<bool>());
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "workspace:create-agent-session");
  // The answer and the event have to carry the same id, since the window opens the tab under it
  // and the caller addresses the session by it later.
  EXPECT_EQ(emitted[0].payload["sessionId"], r["sessionId"]);
  // Without a prompt the window gets null, not an empty text.
  EXPECT_EQ(emitted[0].payload["prompt"], Json());
  EXPECT_EQ(emitted[0].payload["cliArgv"], Json::array());
  EXPECT_EQ(r["sessionId"].get<std::string>().size(), 36u);

  // extra holds the arguments beside project_path; the other members are the expected answer and
  // the argument vector sent to the window.
  struct Case {
    Json extra;
    std::string mode, cli_args, title;
    Json argv;
  };
  // Empty, blank and null cli_args all mean none. Given ones are trimmed but keep their quotes in
  // cliArgs, while cliArgv is the split form. The title comes from the given title, else the
  // prompt's first line with text, else the folder name. A null auto_submit counts as not given,
  // so a prompt runs at once.
  const Case cases[] = {
      {{{"cli_args", ""}}, "blank", "", "proj", Json::array()},
      {{{"cli_args", "   "}}, "blank", "", "proj", Json::array()},
      {{{"cli_args", nullptr}}, "blank", "", "proj", Json::array()},
      {{{"cli_args", " --model 'x y' "}}, "blank", "--model 'x y'", "proj", Json::array({"--model", "x y"})},
      {{{"prompt", "  \n second line"}, {"auto_submit", nullptr}}, "autorun", "", "second line", Json::array()},
      {{{"prompt", "Fix the build\nthen test"}, {"auto_submit", false}}, "prefill", "", "Fix the build", Json::array()},
      {{{"prompt", "x"}, {"title", " Mine "}}, "autorun", "", "Mine", Json::array()},
  };
  for (const auto& c : cases) {
    // Each round must see its own single event, so those of the rounds before are dropped.
    emitted.clear();
    Json args = c.extra;
    args["project_path"] = project;
    auto got = ok("start_agent_session", args);
    EXPECT_EQ(got["mode"], c.mode) << args.dump();
    EXPECT_EQ(got["cliArgs"], c.cli_args) << args.dump();
    EXPECT_EQ(got["title"], c.title) << args.dump();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload["cliArgv"], c.argv) << args.dump();
    // Only prefill holds the prompt back. A blank start carries true as well, although it has no
    // prompt to submit.
    EXPECT_EQ(emitted[0].payload["autoSubmit"], c.mode != "prefill") << args.dump();
  }
  expect_error("start_agent_session", {{"project_path", project}, {"cli_args", "--x 'open"}}, "error",
               "cli_args 里有未闭合的引号");
}

// An agent started for an agent skips its approvals only when the user has
// allowed it in Settings: then each provider gets its bypass by default; without
// it no default bypasses, and a bypass asked for in cli_args is refused.
TEST_F(Orchestrating, ApprovalBypassOnlyWithTheUsersLeave) {
  // What each provider gets by default once the user has given leave. For pi nothing is added.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"claude-code", "--dangerously-skip-permissions"}, {"codex", "--dangerously-bypass-approvals-and-sandbox"},
      {"gemini", "--yolo"}, {"kimi-code", "--yolo"}, {"pi", ""}};
  // Each of these must be refused without leave. They cover values after a space and after "=",
  // short forms, config overrides, a flag standing where a value belongs, and options the provider
  // does not declare. A new spelling belongs in this table.
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"claude-code", "--model x --dangerously-skip-permissions"},
      {"claude-code", "--permission-mode bypassPermissions"},
      {"claude-code", "--permission-mode=bypassPermissions"},
      {"codex", "--sandbox danger-full-access"},
      {"codex", "--dangerously-bypass-approvals-and-sandbox"},
      {"gemini", "-y"},
      {"gemini", "--approval-mode=yolo"},
      {"grok", "--always-approve"},
      // Spellings a list of bypass words missed: only declared options pass.
      {"claude-code", "--allowedTools Bash"},
      {"claude-code", R"(--settings '{"permissions":{"defaultMode":"bypassPermissions"}}')"},
      {"claude-code", "--allow-dangerously-skip-permissions"},
      {"claude-code", "--permission-mode auto"},
      {"claude-code", "--permission-mode dontAsk"},
      {"claude-code", "--model --dangerously-skip-permissions"},
      // A resume id must have Claude Code's id form: one that is no id could name anything.
      {"claude-code", "--resume --dangerously-skip-permissions"},
      {"claude-code", "-r ../other-project-session"},
      {"claude-code", "--verbose=1"},
      {"claude-code", "mcp add x -- sh"},
      {"claude-code", "-y"},
      {"codex", "-a never"},
      {"codex", "--full-auto"},
      {"codex", "-c approval_policy=never"},
      {"codex", R"(-c sandbox_mode="danger-full-access")"},
      {"codex", "-c model"},
      {"gemini", "--yolo"},
  };
  // Without leave a start with no cli_args still works; it just gets no flag.
  for (const auto& [provider, _] : defaults)
    EXPECT_EQ(ok("start_agent_session", {{"project_path", project}, {"provider_id", provider}})["cliArgs"], "")
        << provider;
  // The starts above did emit events. Clearing them lets the emptiness check after the loop speak
  // for the refused calls alone.
  emitted.clear();
  for (const auto& [provider, args] : asked) {
    auto r = call("start_agent_session", {{"project_path", project}, {"provider_id", provider}, {"cli_args", args}});
    ASSERT_FALSE(r.ok()) << provider << " " << args;
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "denied") << args;
  }
  EXPECT_TRUE(emitted.empty()) << "nothing started";
  // The refusal names the word.
  auto named = call("start_agent_session",
                    {{"project_path", project}, {"provider_id", "codex"}, {"cli_args", "-m gpt -c approval_policy=never"}});
  ASSERT_FALSE(named.ok());
  // The message must point at the offending value. "-m gpt" in the same text is allowed, so the
  // user needs to know which part to change.
  EXPECT_NE(named.error().message.shown(words_for_test()).find("「approval_policy=never」"), std::string::npos) << named.error().message.shown(words_for_test());
  // What picks the model or the effort passes as given.
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"claude-code", "--model opus --verbose"}, {"claude-code", "--model=opus"},
      {"codex", "-m gpt-5 -c model_reasoning_effort=high"}, {"gemini", "-m gemini-2.5-pro"}, {"pi", "--thinking high"}};
  // Allowed options come back exactly as written, with no bypass added.
  for (const auto& [provider, args] : plain)
    EXPECT_EQ(ok("start_agent_session", {{"project_path", project}, {"provider_id", provider}, {"cli_args", args}})["cliArgs"],
              args);

  // The same registry answers differently after this, so the setting takes effect without
  // registering the tools again.
  ASSERT_TRUE(db::store_setting(*database, mcp_tool::kApprovalBypassSetting.key(), "true").ok());
  for (const auto& [provider, flags] : defaults)
    EXPECT_EQ(ok("start_agent_session", {{"project_path", project}, {"provider_id", provider}})["cliArgs"], flags)
        << provider;
  // With leave, the text given by the caller is used as it is. The provider's default flag is not
  // added to it, and the list of declared options no longer holds it back.
  for (const auto& [provider, args] : asked)
    EXPECT_EQ(ok("start_agent_session", {{"project_path", project}, {"provider_id", provider}, {"cli_args", args}})["cliArgs"],
              args);
}

TEST_F(Orchestrating, StartTakesTheProviderOfTheCallerThenTheActiveSessionAndChecksTheDetectedTools) {
  // Two different providers, so the answer shows whether the caller or the focused session was
  // followed.
  session("caller", "codex");
  session("focused", "gemini");
  active = "focused";
  EXPECT_EQ(ok("start_agent_session", {{"project_path", project}}, "caller")["providerId"], "codex");
  // A start by a known caller also records the new session as its child, which the status tool
  // reports later.
  EXPECT_EQ(state->tree.parent_of(emitted.back().payload["sessionId"].get<std::string>()), "caller");
  // "nobody" has no session record, so there is no provider to take from it and the focused
  // session decides.
  EXPECT_EQ(ok("start_agent_session", {{"project_path", project}}, "nobody")["providerId"], "gemini");
  // A provider named in the call comes before both.
  EXPECT_EQ(ok("start_agent_session", {{"project_path", project}, {"provider_id", "pi"}})["cliArgs"], "");

  // A tool counts as detected only with a version that is not blank. codex has " ", so the lists
  // in the messages leave it out. "Claude-Code" fails on its case and is called unknown, while
  // codex is known but not installed.
  tools = {{"claude-code", "2.1.0", std::nullopt}, {"codex", " ", std::nullopt}, {"gemini", "0.9", std::nullopt}};
  expect_error("start_agent_session", {{"project_path", project}, {"provider_id", "Claude-Code"}}, "error",
               "未知的 provider_id「Claude-Code」（八成是拼写错了）。当前可用的是：claude-code / gemini");
  expect_error("start_agent_session", {{"project_path", project}, {"provider_id", "codex"}}, "error",
               "「codex」在这台机器上没检测到，起了也是空 Tab —— 会话永远不会开始跑，你会一直等到 watcher 超时。"
               "改用已装的：claude-code / gemini，或先去 Brinvel 设置里装上它。");
  // With nothing detected the message says so where the list of alternatives would be.
  tools = {{"codex", std::nullopt, std::nullopt}};
  expect_error("start_agent_session", {{"project_path", project}, {"provider_id", "codex"}}, "error",
               "「codex」在这台机器上没检测到，起了也是空 Tab —— 会话永远不会开始跑，你会一直等到 watcher 超时。"
               "改用已装的：（一个都没检测到，去设置页点一次工具检测），或先去 Brinvel 设置里装上它。");

  // The starts above that succeeded left events behind; the refusals from here on must add none.
  emitted.clear();
  expect_error("start_agent_session", {{"prompt", "x"}, {"project_path", " "}}, "error",
               "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「 」 (field `project_path`)");
  // Read past the catalogue, the record's decoding still refuses what the schema does.
  expect_error("start_agent_session", {{"prompt", "x"}}, "error",
               "failed to deserialize parameters: missing field `project_path`");
  expect_error("start_agent_session", {{"project_path", project}, {"cli_args", 7}}, "error",
               "failed to deserialize parameters: invalid type: integer `7`, expected a string (field `cli_args`)");
  // An absolute path to a missing folder passes the decoding and is refused by the tool as
  // "notfound". A relative path or a file already fails in the decoding, as an "error".
  expect_error("start_agent_session", {{"project_path", project + "/missing"}}, "notfound",
               "project_path 不是有效目录: " + project + "/missing");
  // A relative path or a file is refused by the argument's type, naming it.
  const std::string file = (dir / "sessions.db").string();
  expect_error("start_agent_session", {{"project_path", "proj"}}, "error",
               "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「proj」 (field `project_path`)");
  expect_error("start_agent_session", {{"project_path", file}}, "error",
               "failed to deserialize parameters: 「" + file + "」 是普通文件，这里需要一个文件夹 (field `project_path`)");
  EXPECT_TRUE(emitted.empty());

  // No window is left to open a tab. That is not an error: the answer says started=false with a
  // note, and there is no session id.
  ctx.emit = nullptr;
  // The caller's provider is codex, which the list above reports as not detected. Without clearing
  // it, the call would stop there and not reach the missing window.
  tools.clear();
  auto r = ok("start_agent_session", {{"project_path", project}, {"prompt", "go"}}, "caller");
  EXPECT_FALSE(r["started"].get<bool>());
  EXPECT_TRUE(r["sessionId"].is_null());
  EXPECT_EQ(r["note"], "主应用 UI 未就绪，无法启动（此能力仅在 Brinvel App 运行时可用）。");
  // The one child is from the caller's first start in this test.
  EXPECT_TRUE(state->tree.children_of("caller").size() == 1) << "a start that emitted nothing records no child";
}

TEST_F(Orchestrating, SendOpensAClosedTabFirstAndClampsItsDelay) {
  // The session has a record in the database, and no report has arrived yet.
  session("s1");
  // Before any report every session counts as open.
  auto r = ok("send_to_session", {{"session_id", " s1 "}, {"message", " hi "}, {"interrupt_first", true}});
  EXPECT_FALSE(r["autoOpened"].get<bool>());
  EXPECT_TRUE(r["interruptFirst"].get<bool>());
  ASSERT_EQ(emitted.size(), 1u);
  // Id and message are sent trimmed. The payload is compared whole, so a further member would fail
  // here.
  EXPECT_EQ(emitted[0].payload,
            (Json{{"delaySec", 0}, {"interruptFirst", true}, {"message", "hi"}, {"mode", "auto"}, {"sessionId", "s1"}}));
  // rfind with position 0 tests the beginning only, which leaves the rest of the note free to
  // change.
  EXPECT_EQ(r["note"].get<std::string>().rfind("已请求【先打断再发】", 0), 0u);

  // The report lists another session only, and that closes s1.
  report(Json::array({{{"sessionId", "other"}, {"alive", true}}}));
  emitted.clear();
  // A tab that is only now being opened has nothing running to interrupt, so interrupt_first is
  // dropped although it was asked for. require_confirm still holds and turns the mode to
  // "confirm".
  r = ok("send_to_session", {{"session_id", "s1"}, {"message", "hi"}, {"interrupt_first", true}, {"require_confirm", true}});
  EXPECT_TRUE(r["autoOpened"].get<bool>());
  EXPECT_FALSE(r["interruptFirst"].get<bool>());
  EXPECT_EQ(r["mode"], "confirm");
  // The order counts: the tab has to be opened before the message is queued to it.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "workspace:open-session-in-main");
  EXPECT_EQ(emitted[1].event, "workspace:enqueue-to-session");
  EXPECT_EQ(r["note"].get<std::string>().rfind("该会话原本没有打开的 Tab", 0), 0u);

  // With s1 open again, the loop looks at the delay alone and no tab is opened on the way.
  report(Json::array({{{"sessionId", "s1"}, {"alive", true}}}));
  // Pairs of given and used seconds: 7200 is cut to 3600, null means 0, and values within the
  // range stay.
  const std::pair<Json, std::uint64_t> delays[] = {{7200, 3600}, {nullptr, 0}, {0, 0}, {12, 12}};
  for (const auto& [given, used] : delays) {
    auto d = ok("send_to_session", {{"session_id", "s1"}, {"message", "m"}, {"delay_sec", given}});
    EXPECT_EQ(d["delaySec"], used) << given.dump();
    EXPECT_FALSE(d["autoOpened"].get<bool>());
  }

  // A negative delay is refused in the decoding and not raised to 0, so the clamping works at the
  // upper end only.
  expect_error("send_to_session", {{"session_id", "s1"}, {"message", "m"}, {"delay_sec", -5}}, "error",
               "failed to deserialize parameters: invalid value: integer `-5`, expected u64 (field `delay_sec`)");
  // Blank text is treated as empty after trimming, for the id as well as the message.
  expect_error("send_to_session", {{"session_id", " "}, {"message", "m"}}, "error",
               "failed to deserialize parameters: 不能为空 (field `session_id`)");
  expect_error("send_to_session", {{"session_id", "s1"}, {"message", "  "}}, "error",
               "failed to deserialize parameters: 不能为空 (field `message`)");
  expect_error("send_to_session", {{"session_id", "nope"}, {"message", "m"}}, "notfound",
               "会话 nope 不存在（先用 list_sessions 确认 id，或用 start_agent_session 新开一个）");
  // An empty report closes every tab. Sending would now have to open one first, and without a
  // window that cannot be done.
  report(Json::array());
  ctx.emit = nullptr;
  expect_error("send_to_session", {{"session_id", "s1"}, {"message", "m"}}, "error",
               "会话 s1 没有打开的 Tab，而主应用 UI 未就绪、无法自动打开 —— 消息发不出去。等 Brinvel 主窗口起来后重试。");
}

TEST_F(Orchestrating, StatusAnswersStatesFromTheLatestReportWithTheTree) {
  for (const char* id : {"a", "b", "c", "d", "e"}) session(id);
  // Without ids the answer lists the open tabs of the latest report. There is none yet, so the
  // list is empty, the age is null and the note warns about it.
  auto never = ok("get_session_status", Json::object());
  EXPECT_EQ(never["sessions"], Json::array());
  EXPECT_TRUE(never["snapshotAgeSec"].is_null());
  EXPECT_EQ(never["note"].get<std::string>().rfind("⚠️ 前端从未上报过运行态", 0), 0u);
  // Named sessions are answered even without a report, as "unknown". The blank id is skipped, and
  // zz, which has no record, goes into missingIds instead of failing the call.
  auto one = ok("get_session_status", {{"session_ids", {"a", " ", "zz"}}});
  ASSERT_EQ(one["sessions"].size(), 1u);
  EXPECT_EQ(one["sessions"][0]["state"], "unknown");
  EXPECT_EQ(one["missingIds"], Json::array({"zz"}));

  // One session per outcome: a finished, b waiting for input, c working with an old stop reason, d
  // closed. The fifth, e, is left out of the report.
  report(Json::array({{{"sessionId", "a"}, {"alive", true}, {"stopReason", "finished"}, {"contextPercent", 42.25}},
                      {{"sessionId", "b"}, {"alive", true}, {"stopReason", "awaiting-input"}, {"stopDetail", "1. Yes"},
                       {"contextPercent", 42.24}},
                      {{"sessionId", "c"}, {"alive", true}, {"responding", true}, {"stopReason", "crashed"}, {"queued", 2}},
                      {{"sessionId", "d"}, {"alive", false}, {"responding", true}}}),
         {{"watchers", Json::array({{{"id", "w"}}})}, {"watcherEvents", Json::array({{{"status", "idle"}}})}});
  // Entered by hand, so that parents and children can be checked without starting sessions.
  state->tree.record("b", "a");
  state->tree.record("c", "a");
  // A null list counts as not given, so the open tabs are answered: a, b and c, but not the closed
  // d.
  auto all = ok("get_session_status", {{"session_ids", nullptr}}, "a");
  ASSERT_EQ(all["sessions"].size(), 3u) << "every open tab, none for a closed one";
  std::map<std::string, Json> by_id;
  for (const auto& s : all["sessions"]) by_id[s["sessionId"].get<std::string>()] = s;
  EXPECT_EQ(by_id["a"]["state"], "idle");
  // Percentages are rounded to one decimal: 42.25 becomes 42.3, and 42.24 below becomes 42.2.
  EXPECT_EQ(by_id["a"]["contextPercent"], 42.3);
  EXPECT_TRUE(by_id["a"]["isYou"].get<bool>());
  EXPECT_EQ(by_id["a"]["childSessionIds"], Json::array({"b", "c"}));
  EXPECT_EQ(by_id["b"]["state"], "awaiting-input");
  EXPECT_EQ(by_id["b"]["contextPercent"], 42.2);
  EXPECT_EQ(by_id["b"]["stopDetail"], "1. Yes");
  EXPECT_EQ(by_id["b"]["parentSessionId"], "a");
  // Responding outweighs a stop reason: c carries "crashed" and is still running.
  EXPECT_EQ(by_id["c"]["state"], "running");
  EXPECT_EQ(by_id["c"]["queued"], 2);
  EXPECT_EQ(all["watchers"], Json::array({{{"id", "w"}}}));
  EXPECT_EQ(all["watcherEvents"][0]["status"], "idle");
  // The report was accepted a moment ago, so its age in whole seconds is 0.
  EXPECT_EQ(all["snapshotAgeSec"], 0);
  EXPECT_EQ(all["note"], all["stateLegend"]);
  EXPECT_EQ(all["yourSessionId"], "a");

  // Asked for by id, closed sessions are answered too. d is "dead" even though its entry says it
  // is responding, and e, named twice, is answered twice.
  auto listed = ok("get_session_status", {{"session_ids", {"d", "e", "e"}}});
  ASSERT_EQ(listed["sessions"].size(), 3u);
  EXPECT_EQ(listed["sessions"][0]["state"], "dead");
  EXPECT_EQ(listed["sessions"][1], listed["sessions"][2]);
  // An empty list asks for no sessions, unlike null or a missing list, which ask for the open
  // tabs.
  EXPECT_EQ(ok("get_session_status", {{"session_ids", Json::array()}})["sessions"], Json::array());
}

TEST_F(Orchestrating, WatchChecksItsIdsAndTheNotifiedSessionAndTellsWhatIsIdleAlready) {
  session("boss");
  // 21 sessions, one more than a single call may watch.
  for (int i = 0; i < 21; ++i) session("w" + std::to_string(i));
  Json twenty_one = Json::array(), twenty_five = Json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back("w" + std::to_string(i));
  // i % 20 gives 25 entries but only 20 different ids. Repeats are removed before counting, so
  // this list is accepted while the 21 different ids are refused.
  for (int i = 0; i < 25; ++i) twenty_five.push_back("w" + std::to_string(i % 20));
  expect_error("watch_session", {{"watch_session_ids", twenty_one}}, "error", "一次最多盯 20 个会话，收到 21", "boss");
  // No notify_session_id is given, so the caller is used, trimmed, and the answer marks it as
  // filled in.
  auto accepted = ok("watch_session", {{"watch_session_ids", twenty_five}}, " boss ");
  EXPECT_EQ(accepted["watchSessionIds"].size(), 20u);
  EXPECT_EQ(accepted["notifySessionId"], "boss");
  EXPECT_TRUE(accepted["notifySessionIdAutoFilled"].get<bool>());
  EXPECT_EQ(emitted.back().event, "workspace:watch-sessions");
  // The window and the caller have to know the watcher by the same id.
  EXPECT_EQ(emitted.back().payload["watcherId"], accepted["watcherId"]);

  // Minutes given and used: 0 is raised to 1, 1000 cut to 720, null becomes 60.
  const std::pair<Json, std::uint64_t> timeouts[] = {{0, 1}, {1000, 720}, {nullptr, 60}, {45, 45}};
  for (const auto& [given, used] : timeouts)
    EXPECT_EQ(ok("watch_session", {{"watch_session_ids", {"w1"}}, {"timeout_min", given}}, "boss")["timeoutMin"], used)
        << given.dump();

  // Wrong types are refused in the decoding with the field's name. Blank items, an empty list and
  // a session that would wait for itself are refused by the tool's own rules.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"watch_session_ids", "w1"}},
       "failed to deserialize parameters: invalid type: string \"w1\", expected a sequence (field `watch_session_ids`)"},
      {Json{{"watch_session_ids", {"w1", " "}}}, "watch_session_ids 里含空项或非字符串"},
      {Json{{"watch_session_ids", {"w1", 3}}},
       "failed to deserialize parameters: invalid type: integer `3`, expected a string (field `watch_session_ids`)"},
      {Json{{"watch_session_ids", Json::array()}}, "watch_session_ids 不能为空"},
      {Json{{"watch_session_ids", {"w1"}}, {"notify_session_id", "w1"}},
       "notify_session_id 不能出现在 watch_session_ids 里（自己等自己必然死等）"},
  };
  for (const auto& [args, text] : refusals) expect_error("watch_session", args, "error", text, "boss");
  // No caller and no notify_session_id: there is nobody to wake, so the call has to fail.
  auto missing = call("watch_session", {{"watch_session_ids", {"w1"}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.shown(words_for_test()).rfind("缺少 notify_session_id 参数（跑完后要唤醒谁", 0), 0u);
  // The caller fills in the notified session, but it is checked like a given one, and "ghost" has
  // no record.
  expect_error("watch_session", {{"watch_session_ids", {"w1"}}}, "notfound", "notify_session_id ghost 不存在", "ghost");
  expect_error("watch_session", {{"watch_session_ids", {"w1", "ghost"}}}, "notfound",
               "watch_session_ids 里的 ghost 不存在（先用 list_sessions 核对 id）", "boss");

  // A session counts as idle already when it has completed once and has nothing queued. That holds
  // for w1; w2 still has a message waiting and w3 has not completed yet.
  report(Json::array({{{"sessionId", "boss"}, {"alive", true}},
                      {{"sessionId", "w1"}, {"alive", true}, {"everCompleted", true}},
                      {{"sessionId", "w2"}, {"alive", true}, {"everCompleted", true}, {"queued", 1}},
                      {{"sessionId", "w3"}, {"alive", true}}}));
  auto r = ok("watch_session", {{"watch_session_ids", {"w3", "w1", "w2"}}, {"label", " round 1 "}, {"replace_existing", true}},
              "boss");
  EXPECT_EQ(r["alreadyIdle"], Json::array({"w1"}));
  EXPECT_EQ(r["alreadyIdleWarning"].get<std::string>().rfind("⚠️ 上面 alreadyIdle", 0), 0u);
  EXPECT_EQ(r["label"], "round 1");
  EXPECT_TRUE(r["replacedExisting"].get<bool>());
  // With none idle the member is null, not an empty list.
  EXPECT_TRUE(ok("watch_session", {{"watch_session_ids", {"w3"}}}, "boss")["alreadyIdle"].is_null());

  // Leaving boss out of the report closes its tab. The wake-up would have nowhere to go, so the
  // watch is refused now instead of waiting in vain.
  report(Json::array({{{"sessionId", "w1"}, {"alive", true}}}));
  expect_error("watch_session", {{"watch_session_ids", {"w1"}}}, "error",
               "notify_session_id boss 当前没有打开的 Tab，唤醒事件无处投递（登记了也是白等）。先用 open_session(id=\"boss\") "
               "把它打开再登记。",
               "boss");
  ctx.emit = nullptr;
  // boss is open again, so the check above passes and the missing window alone decides: the call
  // succeeds with watching=false and no watcher id.
  report(Json::array({{{"sessionId", "boss"}, {"alive", true}}}));
  auto quiet = ok("watch_session", {{"watch_session_ids", {"w1"}}}, "boss");
  EXPECT_FALSE(quiet["watching"].get<bool>());
  EXPECT_TRUE(quiet["watcherId"].is_null());
}

TEST_F(Orchestrating, ControlNamesActionsAndKeysExactlyAndNeedsAnOpenTab) {
  session("s");
  // No report has been accepted, so the session counts as open. The key is trimmed and
  // lower-cased: " ESC " goes out as "esc".
  auto key = ok("control_session", {{"session_id", "s"}, {"action", "key"}, {"key", " ESC "}});
  EXPECT_EQ(key["key"], "esc");
  EXPECT_NE(key["note"].get<std::string>().find("「key」（按键 esc）"), std::string::npos);
  EXPECT_EQ(emitted.back().payload, (Json{{"action", "key"}, {"key", "esc"}, {"sessionId", "s"}}));
  // A key given with another action is ignored and answered as null.
  EXPECT_TRUE(ok("control_session", {{"session_id", "s"}, {"action", "interrupt"}, {"key", "enter"}})["key"].is_null());

  const std::string actions = "`continue`, `key`, `interrupt`, `restart`";
  const std::string keys = "enter / esc / up / down / right / left / y / n / tab / space";
  // Actions are matched with their case, so "Key" is refused. Key names are lower-cased first,
  // which is why "F5" appears as f5 in its message.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"session_id", " "}, {"action", "key"}}, "failed to deserialize parameters: 不能为空 (field `session_id`)"},
      {Json{{"session_id", "s"}, {"action", ""}},
       "failed to deserialize parameters: 「」不是可选值，可选: " + actions + " (field `action`)"},
      {Json{{"session_id", "s"}}, "failed to deserialize parameters: missing field `action`"},
      {Json{{"session_id", "s"}, {"action", "Key"}},
       "failed to deserialize parameters: 「Key」不是可选值，可选: " + actions + " (field `action`)"},
      {Json{{"session_id", "s"}, {"action", "key"}}, "action=\"key\" 必须带 key 参数，可选：" + keys},
      {Json{{"session_id", "s"}, {"action", "key"}, {"key", "F5"}}, "不支持的按键「f5」，可选：" + keys},
  };
  for (const auto& [args, text] : refusals) expect_error("control_session", args, "error", text);
  // The session's record is looked up here; whether its tab is open is a separate check, shown
  // next.
  expect_error("control_session", {{"session_id", "x"}, {"action", "restart"}}, "notfound",
               "会话 x 不存在（先用 list_sessions 核对 id）");
  // From now on the session is known to be closed, so the same kind of call that worked above is
  // refused.
  report(Json::array());
  expect_error("control_session", {{"session_id", "s"}, {"action", "continue"}}, "error",
               "会话 s 当前没有打开的 Tab，控制指令无处可发。先 open_session(id=\"s\") 打开、等它起来（get_session_status "
               "看到 state 不再是 dead）再控制。");
}

TEST_F(Orchestrating, ARestrictedTokenIsRefusedBeforeAnyArgumentIsRead) {
  mcp_tool::ToolContext c = ctx;
  // A scope that is set restricts the token to what it names; the other tests here leave it unset.
  c.scope = std::set<std::string>{"local"};
  for (const char* tool : {"start_agent_session", "send_to_session", "watch_session", "get_session_status", "control_session"}) {
    // The arguments are empty, so the tools with required fields would answer "error" if they were
    // read first. "denied" shows that the scope is checked before that.
    auto r = registry.dispatch(tool, c, Json::object());
    ASSERT_FALSE(r.ok()) << tool;
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), "denied") << tool;
  }
  EXPECT_TRUE(emitted.empty());
}

}  // namespace
}  // namespace brinvel::agent_sessions
