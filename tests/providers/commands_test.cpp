// The provider commands through the command table: argument decoding, the
// registry look-up and the texts the interface receives.
#include <gtest/gtest.h>

#include "providers/setup.h"
#include "commands/modules.h"
#include "helpers.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "headless/headless_app.h"

using namespace brinvel;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;

namespace {

// Each test gets its own app and Env; a test that changes the providers' environment variables or
// needs a tool store sets that up itself.
class CommandsTest : public ::testing::Test {
 protected:
  shell::HeadlessApp app;
  // Built from app, so app has to stay declared above it: members are initialised in declaration
  // order.
  commands::Env env{app, Runtime::global()};
  // Only the provider registry: the store of sessions.db is each test's own.
  CommandsTest() { providers::setup_providers(app, false); }

  // Runs the table row on the calling thread and returns its final reply, so a test can check the
  // body straight away. A name missing from the table fails the test and comes back as an Error
  // reply.
  commands::Reply call(const std::string& name, Json args) { return test::call_program_row(env, name, std::move(args)); }
};

}  // namespace

TEST_F(CommandsTest, EveryProviderCommandNamesAnUnknownProvider) {
  // The three fields shared by the first seven commands below. The remaining rows spell out their
  // own arguments, and get_spawn_config carries a mode because a missing one would fail in
  // decoding before the provider is looked up.
  const Json session = {{"providerId", ""}, {"sessionRef", "s"}, {"projectPath", "/p"}};
  const std::vector<std::pair<std::string, Json>> calls = {
      {"read_provider_messages", session},
      {"count_provider_messages", session},
      {"clone_provider_session", session},
      {"check_provider_session_state", session},
      {"check_provider_session_exists", session},
      {"export_provider_markdown", session},
      {"get_provider_session_title", session},
      {"search_provider_sessions", {{"providerId", ""}, {"query", "q"}}},
      {"detect_latest_provider_session", {{"providerId", ""}, {"projectPath", "/p"}}},
      {"list_provider_sessions", {{"providerId", ""}, {"projectPath", "/p"}}},
      {"detect_tool", {{"providerId", ""}}},
      {"get_provider_models", {{"providerId", ""}}},
      {"get_spawn_config", {{"providerId", ""}, {"opts", {{"project_path", "/p"}, {"mode", "new"}}}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = call(name, args);
    EXPECT_EQ(r.type, commands::Reply::Type::Error) << name;
    EXPECT_EQ(r.body, "未知的 Provider: ") << name;
  }
}

TEST_F(CommandsTest, ArgumentsAreDecodedBeforeTheProviderIsLookedUp) {
  // Two things are wrong here, an unregistered provider and an absent mode. The error names the
  // field, which shows that decoding comes first.
  auto no_mode = call("get_spawn_config", {{"providerId", "nope"}, {"opts", {{"project_path", "/p"}}}});
  ASSERT_EQ(no_mode.type, commands::Reply::Type::Error);
  EXPECT_NE(no_mode.body.find("missing field `mode`"), std::string::npos) << no_mode.body;
  // A negative and a fractional maxResults are both refused. The provider id is a registered one,
  // so the error can only come from the number.
  for (Json bad : {Json(-1), Json(2.5)}) {
    auto r = call("search_provider_sessions", {{"providerId", "codex"}, {"query", "q"}, {"maxResults", bad}});
    EXPECT_EQ(r.type, commands::Reply::Type::Error) << bad;
    EXPECT_EQ(r.body.find("未知的 Provider"), std::string::npos);
  }
}

TEST_F(CommandsTest, SessionCommandsReadTheAgentsStores) {
  TempDir d;
  ScopedEnv env_vars;
  // Both agents' stores move under the temporary directory. Nothing creates the claude directory,
  // so claude-code has no sessions to offer in the calls below.
  env_vars.set("CODEX_HOME", d.path().string()).set("CLAUDE_CONFIG_DIR", (d / "claude").string());
  std::string lines;
  // Sixty matching messages, ten more than the default limit of 50, so the cut in the first search
  // is visible.
  for (int i = 0; i < 60; ++i)
    lines += Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "find me " + std::to_string(i)}}}}.dump() + "\n";
  // The file name does not contain the session id, so finding "abc" below depends on the
  // session_meta line at the top of the file. Its cwd ties the session to project /p.
  test::write_file(d / "sessions/r.jsonl",
                   Json{{"type", "session_meta"}, {"payload", {{"id", "abc"}, {"cwd", "/p"}}}}.dump() + "\n" + lines);
  // A null maxResults counts as not given and yields 50 of the 60 hits, whereas 0 is taken as a
  // real limit and yields none.
  auto limited = call("search_provider_sessions", {{"providerId", "codex"}, {"query", "find"}, {"maxResults", nullptr}});
  ASSERT_EQ(limited.type, commands::Reply::Type::Json) << limited.body;
  EXPECT_EQ(Json::parse(limited.body).size(), 50u);
  auto none = call("search_provider_sessions", {{"providerId", "codex"}, {"query", "find"}, {"maxResults", 0}});
  EXPECT_EQ(Json::parse(none.body).size(), 0u);

  // Bodies are JSON text, so a string result arrives with its own quotes.
  auto state = call("check_provider_session_state", {{"providerId", "codex"}, {"sessionRef", "abc"}, {"projectPath", "/p"}});
  EXPECT_EQ(state.body, "\"found\"");
  auto listed = call("list_provider_sessions", {{"providerId", "codex"}, {"projectPath", "/p"}, {"workspaceId", "local"}});
  auto sessions = Json::parse(listed.body);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], "abc");
  // The title is taken from the first of the sixty user messages.
  EXPECT_EQ(sessions[0]["title"], "find me 0");
  EXPECT_EQ(call("clone_provider_session", {{"providerId", "claude-code"}, {"sessionRef", "abc"}, {"projectPath", "/p"}}).body,
            "null");
  EXPECT_EQ(call("detect_latest_provider_session", {{"providerId", "claude-code"}, {"projectPath", "/p"}}).body, "null");
  // A workspace id of "remote:" with nothing after the colon is still answered from the local
  // store. With a host after it, as in "remote:h1" below, the call fails with a text that names
  // the host.
  EXPECT_EQ(call("check_provider_session_exists",
                 {{"providerId", "codex"}, {"sessionRef", "abc"}, {"projectPath", "/p"}, {"workspaceId", "remote:"}})
                .body,
            "true");
  auto remote = call("check_provider_session_exists",
                     {{"providerId", "codex"}, {"sessionRef", "abc"}, {"projectPath", "/p"}, {"workspaceId", "remote:h1"}});
  EXPECT_EQ(remote.type, commands::Reply::Type::Error);
  EXPECT_EQ(remote.body, providers::remote_unavailable_text("h1"));
}

TEST_F(CommandsTest, SettingCommandsNeedTheDatabaseAndReadsDoNot) {
  auto tools = call("list_tools", Json::object());
  ASSERT_EQ(tools.type, commands::Reply::Type::Json);
  EXPECT_EQ(Json::parse(tools.body).size(), std::size(providers::kRegistryOrder));
  // Has to run before a ToolStore is managed below: without one the write is an error, while
  // list_tools above already answered from the registry.
  auto set = call("set_tool_enabled", {{"toolId", "codex"}, {"enabled", false}});
  EXPECT_EQ(set.type, commands::Reply::Type::Error);

  test::TestDb db;
  app.state().manage<providers::ToolStore>(db.store);
  EXPECT_EQ(call("set_tool_enabled", {{"toolId", "codex"}, {"enabled", false}}).body, "null");
  EXPECT_EQ(call("set_tool_enabled", {{"toolId", "node"}, {"enabled", false}}).body, "未知的工具: node");
  // A custom path of blanks only is accepted and stored as no path, so the read after it gives
  // null.
  EXPECT_EQ(call("set_tool_custom_path", {{"toolId", "codex"}, {"customPath", "   "}}).body, "null");
  EXPECT_EQ(call("get_tool_custom_path", {{"toolId", "codex"}}).body, "null");
  // Index 1 is codex in the registry order, so this check moves if that order changes. The false
  // comes from the set_tool_enabled call above.
  EXPECT_EQ(Json::parse(call("list_tools", Json::object()).body)[1]["is_enabled"], false);
  // Inserted directly, with previous_version left out, so the column is NULL and must show up as a
  // JSON null.
  db.conns->exec("INSERT INTO tool_install_history (tool_id, version, status, npm_package) VALUES ('codex','1','success','p')");
  auto history = Json::parse(call("get_install_history", {{"toolId", "codex"}}).body);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["previous_version"], nullptr);
  EXPECT_EQ(history[0].begin().key(), "id");
  // The limit is optional, as the codex call above omits it. A tool without history gives an empty
  // array, not an error.
  EXPECT_EQ(Json::parse(call("get_install_history", {{"toolId", "grok"}, {"limit", 5}}).body).size(), 0u);
}
