// The connector switch as Claude Code's settings and the environment give it,
// what the readers make of a file that does not parse, and the notice once
// the dangerous-command guard is in place.
#include <gmock/gmock.h>

#include "claude_chat/danger_guard.h"
#include "client_integration/policies.h"
#include "support.h"

namespace brinvel::client_integration {
namespace {

using ::testing::HasSubstr;
using namespace testing;

// Checks what the Claude policy readers report for a given settings.json and environment, and when
// the behaviour notice prompts. SetUp gives each test an empty Claude directory; the tests then
// change the file, a variable or the guard and call the reader again, so a reader that kept an
// earlier answer would fail them. Refused writes must leave the file as it was.
class PolicyReaders : public IntegrationFixture {
 protected:
  void SetUp() override {
    IntegrationFixture::SetUp();
    // Has to follow the base SetUp, which unsets CLAUDE_CONFIG_DIR. The other two are cleared
    // because a value inherited from the shell running the tests would change the answers.
    env.set("CLAUDE_CONFIG_DIR", claude().string()).unset("CLAUDE_CODE_DISABLE_ARTIFACT").unset(
        "ENABLE_CLAUDEAI_MCP_SERVERS");
    stdfs::create_directories(claude());
  }
  stdfs::path claude() { return dir / "claude"; }
  stdfs::path settings() { return claude() / "settings.json"; }
};

TEST_F(PolicyReaders, ConnectorsFollowOnlyATrueSwitch) {
  struct Case {
    const char* settings;
    bool enabled;
    const char* source;
  };
  // Only the JSON boolean true disables connectors. The string "true" and a top-level array fall
  // back to the default without an error, and an explicit false also reports "default" as its
  // source.
  for (auto c : {Case{nullptr, true, "default"}, Case{R"({"disableClaudeAiConnectors":true})", false, "userSettings"},
                 Case{R"({"disableClaudeAiConnectors":false})", true, "default"},
                 Case{R"({"disableClaudeAiConnectors":"true"})", true, "default"}, Case{"[true]", true, "default"}}) {
    if (c.settings) write_text(settings(), c.settings);
    else stdfs::remove(settings());
    auto p = read_claude_connectors_policy();
    ASSERT_TRUE(p.ok()) << (c.settings ? c.settings : "none");
    EXPECT_EQ(p->enabled, c.enabled) << (c.settings ? c.settings : "none");
    EXPECT_EQ(p->source, c.source) << (c.settings ? c.settings : "none");
    EXPECT_FALSE(p->envGatePresent);
    EXPECT_EQ(p->settingsPath, settings().string());
  }
  // Presence is what counts: a variable set to the empty string still raises the flag.
  env.set("ENABLE_CLAUDEAI_MCP_SERVERS", "");
  EXPECT_TRUE(read_claude_connectors_policy()->envGatePresent);
}

TEST_F(PolicyReaders, AFileThatDoesNotParseIsAnErrorUnlessTheEnvironmentDecides) {
  write_text(settings(), "{broken");
  auto artifacts = read_claude_artifact_policy();
  ASSERT_FALSE(artifacts.ok());
  EXPECT_THAT(artifacts.error().text(), HasSubstr("解析 JSON 失败: "));
  auto connectors = read_claude_connectors_policy();
  ASSERT_FALSE(connectors.ok());
  EXPECT_THAT(connectors.error().text(), HasSubstr("解析 JSON 失败: "));

  // The variable wins without a look at the file; a write still goes to the file and is refused there.
  env.set("CLAUDE_CODE_DISABLE_ARTIFACT", "1");
  auto forced = read_claude_artifact_policy();
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->source, "envVar");
  EXPECT_FALSE(set_claude_artifact_policy(true).ok());
  EXPECT_EQ(read_text(settings()), "{broken");
  write_text(settings(), "{}");
  // Now that the file parses, the write lands in it, yet the returned policy still names the
  // variable as its source and is not writable.
  auto after = set_claude_artifact_policy(false);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->source, "envVar");
  EXPECT_FALSE(after->writable);
  EXPECT_EQ(Json::parse(read_text(settings())), (Json{{"enableArtifact", false}}));
}

TEST_F(PolicyReaders, TheGuardInPlaceEndsTheNotice) {
  ASSERT_TRUE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  ASSERT_TRUE(claude_chat::install_danger_guard(claude()).ok());
  EXPECT_FALSE(get_claude_behavior_notice(ctx.db).shouldPrompt);
  ASSERT_TRUE(claude_chat::uninstall_danger_guard(claude()).ok());
  EXPECT_TRUE(get_claude_behavior_notice(ctx.db).shouldPrompt);
}

}  // namespace
}  // namespace brinvel::client_integration
