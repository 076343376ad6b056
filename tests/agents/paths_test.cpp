// Where each agent's files are found: per-instance variables first, the home
// directory otherwise.
#include <gtest/gtest.h>

#include <functional>

#include "agents/paths.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel::agents {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(AgentPaths, VariablesWinOverTheHomeAndBlankOnesDoNot) {
  TempDir dir;
  EnvGuard env;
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
  env.set("HOME", dir.path().string()).set("PI_CODING_AGENT_DIR", "/process");
  process::set_inherited_overlay({{"PI_CODING_AGENT_DIR", std::string("/instance")}, {"GEMINI_HOME", "/gi"}});
  auto pi = agents::pi_agent_dir();
  auto gem = agents::gemini_home_dir();
  process::set_inherited_overlay({});
  EXPECT_EQ(*pi, "/instance");
  EXPECT_EQ(*gem, "/gi");
}

TEST(AgentPaths, ApplicationDefaultCredentialsNeedAnAbsoluteConfigHome) {
  TempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(*agents::gemini_application_default_credentials_path(),
            dir.path() / ".config/gcloud/application_default_credentials.json");
  env.set("XDG_CONFIG_HOME", "/abs");
  EXPECT_EQ(*agents::gemini_application_default_credentials_path(), "/abs/gcloud/application_default_credentials.json");
  EXPECT_EQ(agents::pi_remote_extension_path("x.ts"), "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/extensions/x.ts");
}

}  // namespace
}  // namespace brinvel::agents
