// The assistant workspace (directory, persona, MCP entry, record repairs)
// and Claude Code's two behaviour policies with their notice (which the
// dangerous-command guard in place also ends).
#include <gmock/gmock.h>

#include "claude_chat/danger_guard.h"
#include "client_integration/assistant.h"
#include "client_integration/policies.h"
#include "database/settings.h"
#include "support.h"

namespace brinvel::client_integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

class AssistantTest : public IntegrationFixture {
 protected:
  stdfs::path ws() { return dir / "data" / "assistant-workspace"; }
};

// Three calls run in one throwaway home: the first creates everything, the second finds the
// current marker and keeps the persona, the third finds an older marker and rewrites it. The steps
// build on each other's files, so their order matters.
TEST_F(AssistantTest, FirstCallMakesEverythingSecondKeepsThePersonaAndReplacesTheToken) {
  auto first = prepare_assistant_workspace(ctx, "claude-code", "CLAUDE.md");
  // A fatal check, because the lines below go through first-> and have nothing to read if the call
  // failed.
  ASSERT_TRUE(first.ok()) << first.error().text().shown(words_for_test());
  EXPECT_TRUE(first->mcpReady);
  EXPECT_EQ(first->workspacePath, ws().string());
  EXPECT_EQ(first->configPath, (ws() / ".mcp.json").string());
  EXPECT_EQ(first->tokenName, "Brinvel 助手");
  EXPECT_THAT(read_text(ws() / "CLAUDE.md"), StartsWith("<!-- brinvel-assistant-claude-md v5 -->\n\n# Brinvel 助手"));
  // The token has to be read out now: the second call puts a new one into this same file, and both
  // are compared further down.
  auto token1 = json_at(ws() / ".mcp.json")["mcpServers"]["brinvel"]["env"]["BRINVEL_TOKEN"].get<std::string>();
  // The user's own notes below the marker survive.
  write_text(ws() / "CLAUDE.md", persona_marker() + "\n\nmy notes");
  // The file starts with the marker of the current version, so it is kept byte for byte, even
  // though everything below the marker differs from the generated text.
  auto second = prepare_assistant_workspace(ctx, "claude-code", "CLAUDE.md");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_text(ws() / "CLAUDE.md"), persona_marker() + "\n\nmy notes");
  auto token2 = json_at(ws() / ".mcp.json")["mcpServers"]["brinvel"]["env"]["BRINVEL_TOKEN"].get<std::string>();
  EXPECT_NE(token1, token2);
  // The old token is not just gone from the file, the store refuses it too. With the count of one
  // below, this shows that repeated calls replace the token of that name instead of piling up new
  // ones.
  EXPECT_FALSE(admitted(token1));
  EXPECT_TRUE(admitted(token2));
  EXPECT_EQ(tokens_named("Brinvel 助手").size(), 1u);
  // An older persona version is replaced.
  write_text(ws() / "CLAUDE.md", "<!-- brinvel-assistant-claude-md v4 -->\n\nold");
  // v4 is not the current v5, so the text below the marker counts as ours and is overwritten; the
  // heading looked for next comes from the generated persona.
  ASSERT_TRUE(prepare_assistant_workspace(ctx, "claude-code", "CLAUDE.md").ok());
  EXPECT_THAT(read_text(ws() / "CLAUDE.md"), HasSubstr("## 怎么干活"));
}

// A missing companion is a success with mcpReady false, not an error. A caller must therefore look
// at mcpReady, because ok() alone does not promise an MCP entry.
TEST_F(AssistantTest, WithoutTheCompanionThePersonaIsStillWritten) {
  stdfs::remove(companion());
  auto r = prepare_assistant_workspace(ctx, "codex", "AGENTS.md");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->mcpReady);
  EXPECT_EQ(r->configPath, "");
  EXPECT_EQ(r->tokenName, "");
  EXPECT_TRUE(stdfs::exists(ws() / "AGENTS.md"));
}

TEST_F(AssistantTest, AnExistingEntryIsKeptOnlyWhileItsTokenIsStored) {
  auto gemini_file = home() / ".gemini/settings.json";
  stdfs::create_directories(gemini_file.parent_path());
  // This token is made straight in the store under a name other than the assistant's, so what
  // keeps the entry below is that its token is stored, not who it was made for.
  auto live = mcp_host::db_create_mcp_token(ctx.db, "Gemini", std::nullopt, std::nullopt)->token;
  // The raw string is cut in two around the token: the first part ends with the opening quote of
  // the value, the second starts with its closing quote.
  write_text(gemini_file, R"({"mcpServers":{"brinvel":{"command":"mine","env":{"BRINVEL_TOKEN":")" + live + R"("}}}})");
  auto kept = prepare_assistant_workspace(ctx, "gemini", "GEMINI.md");
  ASSERT_TRUE(kept->mcpReady);
  EXPECT_EQ(kept->configPath, gemini_file.string());
  // "mine" is not the companion's path, so finding it again proves the entry was left alone and
  // not written anew.
  EXPECT_EQ(json_at(gemini_file)["mcpServers"]["brinvel"]["command"], "mine");
  // A dead token (an earlier call's, or none) is replaced, never reported ready as it is.
  write_text(gemini_file, R"({"theme":"x","mcpServers":{"brinvel":{"command":"mine","env":{"BRINVEL_TOKEN":"dead"}}}})");
  ASSERT_TRUE(prepare_assistant_workspace(ctx, "gemini", "GEMINI.md")->mcpReady);
  auto doc = json_at(gemini_file);
  // Only the workbench's entry is replaced; a setting elsewhere in the client's file has to
  // survive the rewrite.
  EXPECT_EQ(doc["theme"], "x");
  EXPECT_EQ(doc["mcpServers"]["brinvel"]["command"], companion().string());
  EXPECT_TRUE(admitted(doc["mcpServers"]["brinvel"]["env"]["BRINVEL_TOKEN"]));
  // Codex: written when missing, rewritten on the next call because the assistant's token changed.
  ASSERT_TRUE(prepare_assistant_workspace(ctx, "codex", "AGENTS.md")->mcpReady);
  EXPECT_THAT(read_text(home() / ".codex/config.toml"), HasSubstr("[mcp_servers.brinvel]"));
  // This second call is the one under test. The first wrote a token that this call retires, so a
  // config.toml left as it was would hold a dead one.
  ASSERT_TRUE(prepare_assistant_workspace(ctx, "codex", "AGENTS.md")->mcpReady);
  auto text = read_text(home() / ".codex/config.toml");
  auto at = text.find("BRINVEL_TOKEN = \"");
  // Without this stop a failed search would go unnoticed: npos + 17 wraps round to 16, and the cut
  // below would take text from near the start of the file.
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of the text searched for, 13 for the name, 3 for the spaced equals sign and 1
  // for the quote. The 43 characters after it are taken as the token, so a change in token length
  // has to be followed here.
  auto token = text.substr(at + 17, 43);
  EXPECT_TRUE(admitted(token)) << text;
}

TEST_F(AssistantTest, PiCodeBuddyAndGrokGetTheEntryAndARewriteOnceItsTokenIsReplaced) {
  // Grok's servers are an array, so the entry is searched for by name. The return type is spelled
  // out because the two returns have different types, a JSON value and a literal.
  auto grok_token = [&]() -> std::string {
    for (auto& s : json_at(dir / "grok-state/servers.json"))
      if (s["name"] == "brinvel") return s["env"]["BRINVEL_TOKEN"];
    return "";
  };
  // The reported path and the place of the token are kept apart because they can differ: for pi
  // the call reports the extension script, while the token sits in a JSON file beside the
  // extensions folder.
  struct Case {
    std::string provider;
    stdfs::path reported;
    std::function<std::string()> token;
  };
  // The token readers are lambdas because none of these files exists yet when the table is built;
  // each is read afresh after its round.
  std::vector<Case> cases = {
      {"pi", home() / ".pi/agent/extensions/brinvel-mcp-bridge.ts",
       [&] { return json_at(home() / ".pi/agent/brinvel-mcp-bridge.json")["servers"][0]["env"]["BRINVEL_TOKEN"].get<std::string>(); }},
      {"codebuddy", home() / ".codebuddy/.mcp.json",
       [&] { return json_at(home() / ".codebuddy/.mcp.json")["mcpServers"]["brinvel"]["env"]["BRINVEL_TOKEN"].get<std::string>(); }},
      {"grok", home() / ".grok/config.toml", grok_token},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Round 0 starts without an entry, round 1 meets the one from round 0, whose token the new
    // call replaces. An entry merely kept in round 1 would fail the admitted check.
    for (int round = 0; round < 2; ++round) {
      auto info = prepare_assistant_workspace(ctx, c.provider, "AGENTS.md");
      ASSERT_TRUE(info.ok()) << info.error().text().shown(words_for_test());
      EXPECT_TRUE(info->mcpReady);
      EXPECT_EQ(info->configPath, c.reported.string());
      EXPECT_TRUE(admitted(c.token())) << "round " << round;
    }
  }
  // The second Grok round found a dead entry: removed, then added again.
  auto runs = grok_runs();
  std::vector<std::string> verbs;
  // Word 0 of a recorded run is "mcp", word 1 the verb. Round 0 gives list and add, round 1 gives
  // list, remove and add, which makes the five expected below.
  for (auto& r : runs) verbs.push_back(r.at(1));
  EXPECT_EQ(verbs, (std::vector<std::string>{"list", "add", "list", "remove", "add"}));
}

TEST_F(AssistantTest, RecordsWronglyTiedToARemoteHostAreRepaired) {
  auto path = ws().string();
  {
    // The guard lives only in this block. It has to be gone before the workspace is prepared,
    // since that call works on the same database.
    auto g = db::lock_conn(ctx.db.conn);
    ASSERT_TRUE((*g)->execute("INSERT INTO sessions (id, title, project_path, workspace_id) VALUES ('s1', 't', ?1, 'remote:h')",
                              path)
                    .ok());
    ASSERT_TRUE((*g)->execute("INSERT INTO recent_projects (path, workspace_id) VALUES (?1, 'remote:h')", path).ok());
  }
  ASSERT_TRUE(prepare_assistant_workspace(ctx, "claude-code", "CLAUDE.md").ok());
  auto g = db::lock_conn(ctx.db.conn);
  // The two tables are repaired differently: the session stays and is moved to "local", while the
  // recent project's row is deleted.
  EXPECT_EQ(*(*g)->query_text("SELECT workspace_id FROM sessions WHERE id = 's1'"), std::optional<std::string>("local"));
  EXPECT_EQ(*(*g)->query_int64("SELECT COUNT(*) FROM recent_projects WHERE path = ?1", path), 0);
}

// Points the client's configuration folder into the test directory, so that policy reads and
// writes land there, and starts each test without the two environment variables that affect the
// policies.
class PoliciesTest : public IntegrationFixture {
 protected:
  void SetUp() override {
    IntegrationFixture::SetUp();
    // Both variables may be set on the machine running the tests. A leftover
    // CLAUDE_CODE_DISABLE_ARTIFACT, for one, would turn every expected "default" into "envVar".
    env.set("CLAUDE_CONFIG_DIR", claude().string()).unset("CLAUDE_CODE_DISABLE_ARTIFACT").unset(
        "ENABLE_CLAUDEAI_MCP_SERVERS");
    stdfs::create_directories(claude());
  }
  stdfs::path claude() { return dir / "claude"; }
  stdfs::path settings() { return claude() / "settings.json"; }

  // A policy read with settings.json holding `text` (none: no file).
  struct Case {
    const char* settings;
    bool enabled;
    const char* source;
  };
  // The reader is a template parameter so that the artifact and the connector policy can share
  // this helper whatever type each returns.
  template <class Read>
  auto policy_with(const char* text, Read read) {
    // The file is written or removed on every call, so a case never sees the settings of the case
    // before it.
    if (text) write_text(settings(), text);
    else stdfs::remove(settings());
    auto p = read();
    // EXPECT and not ASSERT, because the fatal form works only in functions that return void.
    EXPECT_TRUE(p.ok()) << (text ? text : "none");
    return std::move(p).value();
  }
};

TEST_F(PoliciesTest, SettingsDecideUnlessTheEnvironmentForcesArtifactsOff) {
  // An explicit true reads the same as no file, source "default". Only a switch-off names its
  // source, and the older disableArtifact key has one of its own. The last case, a byte order mark
  // followed by blanks, counts as an empty file.
  for (auto c : {Case{nullptr, true, "default"}, Case{R"({"enableArtifact":true})", true, "default"},
                 Case{R"({"enableArtifact":false})", false, "userSettings"},
                 Case{R"({"disableArtifact":true})", false, "legacyUserSettings"},
                 Case{"\xEF\xBB\xBF  ", true, "default"}}) {
    auto p = policy_with(c.settings, read_claude_artifact_policy);
    EXPECT_EQ(p.enabled, c.enabled) << (c.settings ? c.settings : "none");
    EXPECT_EQ(p.source, c.source) << (c.settings ? c.settings : "none");
    EXPECT_TRUE(p.writable);
  }
  // The file left by the loop above decides nothing, so only the variable can change the source
  // here. Its value is trimmed and compared without case: "FALSE", " 0 " and an empty value do not
  // force, "1" and "yes" do.
  for (auto [value, forced] : std::vector<std::pair<const char*, bool>>{{"FALSE", false}, {" 0 ", false}, {"", false},
                                                                        {"1", true}, {"yes", true}}) {
    env.set("CLAUDE_CODE_DISABLE_ARTIFACT", value);
    auto p = read_claude_artifact_policy();
    EXPECT_EQ(p->source == "envVar", forced) << value;
    EXPECT_EQ(p->writable, !forced) << value;
  }
}

TEST_F(PoliciesTest, SettingWritesOnlyItsKeysAndRefusesWhatIsNotAnObject) {
  // No settings file exists yet, so this also covers its creation, with the one key and nothing
  // else.
  auto off = set_claude_artifact_policy(false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(json_at(settings()), (Json{{"enableArtifact", false}}));
  write_text(settings(), R"({"model":"opus","disableArtifact":true})");
  // Switching on removes keys instead of writing true: the old disableArtifact goes, no
  // enableArtifact appears, and the unrelated model stays.
  ASSERT_TRUE(set_claude_artifact_policy(true).ok());
  EXPECT_EQ(json_at(settings()), (Json{{"model", "opus"}}));
  ASSERT_TRUE(set_claude_connectors_policy(false).ok());
  EXPECT_EQ(read_claude_connectors_policy()->source, "userSettings");
  ASSERT_TRUE(set_claude_connectors_policy(true).ok());
  EXPECT_FALSE(json_at(settings()).contains("disableClaudeAiConnectors"));
  // The first text is valid JSON but no object, the second does not parse. Both setters must
  // refuse either one and leave the file unchanged to the byte.
  for (std::string bad : {"[1,2]", "{broken"}) {
    write_text(settings(), bad);
    EXPECT_FALSE(set_claude_artifact_policy(false).ok()) << bad;
    EXPECT_FALSE(set_claude_connectors_policy(false).ok()) << bad;
    EXPECT_EQ(read_text(settings()), bad);
  }
  write_text(settings(), "[1,2]");
  EXPECT_THAT(set_claude_artifact_policy(false).error().text().shown(words_for_test()), HasSubstr("的顶层不是 JSON 对象，拒绝自动修改"));
  // Reading is more lenient than writing: the array that the setter has just refused simply yields
  // the default.
  EXPECT_EQ(read_claude_artifact_policy()->source, "default");
}

TEST_F(PoliciesTest, TheNoticeShowsUntilDismissedOrAChoiceWasMade) {
  EXPECT_TRUE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  EXPECT_EQ(get_claude_behavior_notice(ctx.db).version, "1");
  ASSERT_TRUE(dismiss_claude_behavior_notice(ctx.db, "1").ok());
  EXPECT_FALSE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  // A dismissal counts only for the version it names. Storing "0" replaces the earlier "1", no
  // longer matches the current version, and the notice is back.
  ASSERT_TRUE(dismiss_claude_behavior_notice(ctx.db, "0").ok());
  EXPECT_TRUE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  // The stored dismissal is still the outdated "0", so it is the policy key in the file that ends
  // the notice here.
  write_text(settings(), R"({"disableClaudeAiConnectors":true})");
  EXPECT_FALSE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  // With a file that does not parse it cannot be known whether a choice was made, and the notice
  // stays away.
  write_text(settings(), "{broken");
  EXPECT_FALSE(get_claude_behavior_notice(ctx.db).shouldPrompt);
}

TEST_F(PoliciesTest, ConnectorsFollowOnlyATrueSwitch) {
  // Only the JSON boolean true switches connectors off. The string "true" and a top-level array
  // both leave the default, without an error.
  for (auto c : {Case{nullptr, true, "default"}, Case{R"({"disableClaudeAiConnectors":true})", false, "userSettings"},
                 Case{R"({"disableClaudeAiConnectors":false})", true, "default"},
                 Case{R"({"disableClaudeAiConnectors":"true"})", true, "default"}, Case{"[true]", true, "default"}}) {
    auto p = policy_with(c.settings, read_claude_connectors_policy);
    EXPECT_EQ(p.enabled, c.enabled) << (c.settings ? c.settings : "none");
    EXPECT_EQ(p.source, c.source) << (c.settings ? c.settings : "none");
    EXPECT_FALSE(p.envGatePresent);
    EXPECT_EQ(p.settingsPath, settings().string());
  }
  // Here presence alone counts, even with an empty value, unlike the artifact variable, where an
  // empty value does not force anything.
  env.set("ENABLE_CLAUDEAI_MCP_SERVERS", "");
  EXPECT_TRUE(read_claude_connectors_policy()->envGatePresent);
}

TEST_F(PoliciesTest, AFileThatDoesNotParseIsAnErrorUnlessTheEnvironmentDecides) {
  write_text(settings(), "{broken");
  auto artifacts = read_claude_artifact_policy();
  ASSERT_FALSE(artifacts.ok());
  EXPECT_THAT(artifacts.error().text().shown(words_for_test()), HasSubstr("解析 JSON 失败: "));
  auto connectors = read_claude_connectors_policy();
  ASSERT_FALSE(connectors.ok());
  EXPECT_THAT(connectors.error().text().shown(words_for_test()), HasSubstr("解析 JSON 失败: "));

  // The variable wins without a look at the file; a write still goes to the file and is refused there.
  env.set("CLAUDE_CODE_DISABLE_ARTIFACT", "1");
  auto forced = read_claude_artifact_policy();
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->source, "envVar");
  EXPECT_FALSE(set_claude_artifact_policy(true).ok());
  EXPECT_EQ(read_text(settings()), "{broken");
  write_text(settings(), "{}");
  // The result describes the policy in force after the write, not the value written: the file now
  // says false, yet the source is still the variable.
  auto after = set_claude_artifact_policy(false);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->source, "envVar");
  EXPECT_FALSE(after->writable);
  EXPECT_EQ(Json::parse(read_text(settings())), (Json{{"enableArtifact", false}}));
}

TEST_F(PoliciesTest, TheGuardInPlaceEndsTheNotice) {
  ASSERT_TRUE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  // The notice was never dismissed in this test. Its return after the uninstall shows that the
  // guard's presence is looked up on each call and not stored as a dismissal.
  ASSERT_TRUE(claude_chat::install_danger_guard(claude()).ok());
  EXPECT_FALSE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  ASSERT_TRUE(claude_chat::uninstall_danger_guard(claude()).ok());
  EXPECT_TRUE(get_claude_behavior_notice(ctx.db).shouldPrompt);
}

}  // namespace
}  // namespace brinvel::client_integration
