// Where each agent's files are found: per-instance variables first, the home
// directory otherwise.
#include <gtest/gtest.h>

#include <functional>

#include "agents/paths.h"
#include "app/instance.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel::agents {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// A row sets or unsets one variable, calls a lookup that depends on it and compares the whole
// path. The blank rows ("", " ", "  ") must end under HOME just as the unset ones do, and a padded
// value loses its spaces: " /gr " gives /gr/config.toml.
TEST(AgentPaths, VariablesWinOverTheHomeAndBlankOnesDoNot) {
  TempDir dir;
  EnvGuard env;
  // With HOME in the temporary directory, the fallback rows have a known answer, whoever runs the
  // test.
  env.set("HOME", dir.path().string());
  struct Case {
    const char* var;
    const char* value;  // nullptr: unset
    std::function<Result<stdfs::path>()> lookup;
    stdfs::path expected;
  };
  const auto h = dir.path();
  std::vector<Case> cases = {
      {"GEMINI_HOME", "/g", agents::gemini_settings_path, "/g/settings.json"},
      {"GEMINI_HOME", nullptr, agents::gemini_settings_path, h / ".gemini/settings.json"},
      {"XDG_DATA_HOME", "/d", agents::opencode_auth_json_path, "/d/opencode/auth.json"},
      {"XDG_DATA_HOME", nullptr, agents::opencode_auth_json_path, h / ".local/share/opencode/auth.json"},
      {"XDG_CONFIG_HOME", "/c", agents::opencode_config_path, "/c/opencode/opencode.json"},
      {"XDG_CONFIG_HOME", "  ", agents::opencode_config_path, h / ".config/opencode/opencode.json"},
      {"PI_CODING_AGENT_DIR", "/p", agents::pi_models_json_path, "/p/models.json"},
      {"PI_CODING_AGENT_DIR", " ", agents::pi_auth_json_path, h / ".pi/agent/auth.json"},
      {"PI_CODING_AGENT_DIR", nullptr, agents::pi_mcp_bridge_extension_path, h / ".pi/agent/extensions/brinvel-mcp-bridge.ts"},
      {"GROK_HOME", " /gr ", agents::grok_config_toml_path, "/gr/config.toml"},
      {"GROK_HOME", "", agents::grok_auth_json_path, h / ".grok/auth.json"},
      {"KIMI_CODE_HOME", " /k ", agents::kimi_config_toml_path, "/k/config.toml"},
      {"KIMI_CODE_HOME", "   ", agents::kimi_credentials_dir, h / ".kimi-code/credentials"},
  };
  for (const auto& c : cases) {
    // A null value has to unset the variable, not leave it alone: the row before may have set it,
    // and the second GEMINI_HOME row would still see "/g".
    if (c.value) env.set(c.var, c.value);
    else env.unset(c.var);
    auto p = c.lookup();
    ASSERT_TRUE(p.ok()) << c.var;
    EXPECT_EQ(*p, c.expected) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST(AgentPaths, InstanceOverlayIsWhatTheLookupsSee) {
  TempDir dir;
  EnvGuard env;
  // The process environment and the overlay set below disagree about PI_CODING_AGENT_DIR, so the
  // answer shows which one wins. GEMINI_HOME is given by the overlay and not set here.
  env.set("HOME", dir.path().string()).set("PI_CODING_AGENT_DIR", "/process");
  process::set_inherited_overlay({{"PI_CODING_AGENT_DIR", std::string("/instance")}, {"GEMINI_HOME", "/gi"}});
  auto pi = agents::pi_agent_dir();
  auto gem = agents::gemini_home_dir();
  // The overlay belongs to the process, not to the test, so it is emptied once both answers are
  // held and before they are checked.
  process::set_inherited_overlay({});
  EXPECT_EQ(*pi, "/instance");
  EXPECT_EQ(*gem, "/gi");
}

// An extra instance's directories and the variables its children inherit come
// from the descriptors, so the lookups see the directories the instance made.
TEST(AgentPaths, AnExtraInstanceMovesEveryAgentAndTheLookupsFollow) {
  const stdfs::path home = "/h";
  const auto dirs = app::agent_dirs_for(home, 4u);
  const auto overlay = app::agent_env_overlay(home, 4u, dirs);
  // Equal sizes here, together with the lookup of each row's variable in the loop, tie the overlay
  // to the agents of kAgentHomes.
  EXPECT_EQ(overlay.size(), std::size(kAgentHomes));
  process::set_inherited_overlay(overlay);
  struct Case {
    const Agent* agent;
    stdfs::path dir;  // what the instance made for it
  };
  // OpenCode's row compares the parent because its variable is XDG_DATA_HOME, under which the
  // agent has its own "opencode" directory; the home of kOpenCodeData is the directory above that.
  const Case cases[] = {{&kClaude, dirs.claude}, {&kCodex, dirs.codex},         {&kGemini, dirs.gemini},
                        {&kOpenCodeData, dirs.opencode.parent_path()},          {&kGrok, dirs.grok},
                        {&kKimiCode, dirs.kimi},   {&kCodeBuddy, dirs.codebuddy}, {&kPi, dirs.pi}};
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    auto looked_up = agents::home(*c.agent);
    ASSERT_TRUE(looked_up.ok());
    EXPECT_EQ(*looked_up, c.dir) << c.agent->home_var;
    EXPECT_TRUE(overlay.count(c.agent->home_var)) << c.agent->home_var;
    seen.push_back(c.agent->home_var);
  }
  process::set_inherited_overlay({});
  // An agent added to kAgentHomes makes this fail until it gets a row in the table above.
  EXPECT_EQ(seen.size(), std::size(kAgentHomes)) << "every agent whose home moves is in the table";
}

TEST(AgentPaths, AProgramIsTheSettingWhenItExistsElseTheSearchPath) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  testing::write_script(bin / "claude", "#!/bin/sh\n");
  testing::write_script(dir.path() / "my-claude", "#!/bin/sh\n");
  struct Case {
    // An empty setting and no setting behave alike: the search path decides and nothing is
    // reported missing.
    std::optional<std::string> custom;
    std::string search;
    std::optional<stdfs::path> program;
    bool custom_missing;
  };
  // In the second row "gone" was never created, so the search finds bin/claude and custom_missing
  // records that the setting was passed over. In the last row the searched directory does not
  // exist either: there is no program, and the setting is still reported missing.
  const Case cases[] = {
      {(dir.path() / "my-claude").string(), bin.string(), dir.path() / "my-claude", false},
      {(dir.path() / "gone").string(), bin.string(), bin / "claude", true},
      {std::string(), bin.string(), bin / "claude", false},
      {std::nullopt, bin.string(), bin / "claude", false},
      {(dir.path() / "gone").string(), (dir.path() / "empty").string(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto found = find_program(kClaude, c.custom, c.search);
    EXPECT_EQ(found.program, c.program) << c.custom.value_or("(none)");
    EXPECT_EQ(found.custom_missing, c.custom_missing) << c.custom.value_or("(none)");
  }
}

TEST(AgentPaths, ApplicationDefaultCredentialsNeedAnAbsoluteConfigHome) {
  TempDir dir;
  EnvGuard env;
  // A relative XDG_CONFIG_HOME counts as not set, so the path falls back to .config under HOME;
  // the absolute value set afterwards is used as it stands.
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(*agents::gemini_application_default_credentials_path(),
            dir.path() / ".config/gcloud/application_default_credentials.json");
  env.set("XDG_CONFIG_HOME", "/abs");
  EXPECT_EQ(*agents::gemini_application_default_credentials_path(), "/abs/gcloud/application_default_credentials.json");
  // This result is shell text, not a resolved path: the shell that runs it picks the variable, or
  // $HOME/.pi/agent when the variable is unset or empty. The HOME set above therefore does not
  // appear in it.
  EXPECT_EQ(agents::pi_remote_extension_path("x.ts"), "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/extensions/x.ts");
}

}  // namespace
}  // namespace brinvel::agents
