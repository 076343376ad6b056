// Every consumer of a shared rule is fed the same inputs and must answer as
// the rule's owner does: a copy of the rule that drifts shows up as a failing
// row here. The owners are agents::home (an agent's directory),
// agents::claude_json_path (Claude Code's ".claude.json") and
// agents::apply_proxy_env (the proxy environment of an agent).
#include <gtest/gtest.h>

#include <functional>

#include "agents/paths.h"
#include "agents/proxy_env.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "sessions/claude_sessions.h"

namespace brinvel::agents {
namespace {

namespace stdfs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Ties one lookup to the agent whose directory it has to start from, so the expected path can be
// worked out from the agent's own descriptor instead of being written in the row.
struct Consumer {
  const char* name;
  const Agent* agent;
  std::function<Result<stdfs::path>()> lookup;
  stdfs::path below;  // what the consumer adds to the agent's directory
};

// A lookup added here is tried with all the values of the test below. An empty last field means
// that the lookup returns the agent's directory itself.
std::vector<Consumer> consumers() {
  return {
      {"codex sessions", &kCodex, providers::codex_sessions_dir, "sessions"},
      {"codex home", &kCodex, codex_home_dir, ""},
      {"claude dir", &kClaude, claude_config_dir, ""},
      {"gemini settings", &kGemini, gemini_settings_path, "settings.json"},
      {"gemini tmp", &kGemini, providers::gemini_tmp_dir, "tmp"},
      {"opencode auth", &kOpenCodeData, opencode_auth_json_path, "opencode/auth.json"},
      {"opencode db", &kOpenCodeData, providers::opencode_db_path, "opencode/opencode.db"},
      {"grok config", &kGrok, grok_config_toml_path, "config.toml"},
      {"grok sessions", &kGrok, providers::grok_sessions_dir, "sessions"},
      {"kimi config", &kKimiCode, kimi_config_toml_path, "config.toml"},
      {"kimi sessions", &kKimiCode, providers::kimi_sessions_dir, "sessions"},
      {"codebuddy projects", &kCodeBuddy, providers::codebuddy_projects_dir, "projects"},
      {"pi auth", &kPi, pi_auth_json_path, "auth.json"},
      {"pi sessions", &kPi, providers::pi_sessions_dir, "sessions"},
  };
}

// Four values against fourteen consumers make 56 checks. The owner, agents::home, is checked first
// against the expected directory, then the consumer against the same directory, so a failure tells
// whether the rule or a copy of it moved.
TEST(SharedRules, EveryConsumerOfAnAgentHomeReadsItsVariableTheSameWay) {
  TempDir dir;
  EnvGuard env;
  const stdfs::path home = dir.path();
  env.set("HOME", home.string());
  // The second field says whether the text is taken as the directory; unset, empty and blank all
  // leave the default in force.
  struct Value {
    const char* text;  // nullptr: unset
    bool counts;
  };
  for (const Value& v : {Value{nullptr, false}, Value{"", false}, Value{"  ", false}, Value{"/elsewhere", true}}) {
    for (const auto& c : consumers()) {
      SCOPED_TRACE(std::string(c.name) + " " + c.agent->home_var + "=" + (v.text ? "'" + std::string(v.text) + "'" : "unset"));
      // The home variables of all agents are cleared, not just this one's, so a lookup that reads
      // another agent's variable cannot pass on a value left by the row before or by the caller's
      // environment.
      for (const Agent* a : kAgentHomes) env.unset(a->home_var);
      if (v.text) env.set(c.agent->home_var, v.text);
      // For the "gemini settings" row, "/elsewhere" gives /elsewhere/settings.json, while a blank
      // value gives settings.json below the agent's default_home under HOME.
      stdfs::path dir_expected = v.counts ? stdfs::path(v.text) : home / c.agent->default_home;
      auto owner = agents::home(*c.agent);
      ASSERT_TRUE(owner.ok());
      EXPECT_EQ(*owner, dir_expected);
      auto got = c.lookup();
      ASSERT_TRUE(got.ok()) << got.error().text().shown(words_for_test());
      // The empty case is kept apart because appending an empty path adds a trailing separator,
      // and "x/" does not compare equal to "x".
      EXPECT_EQ(*got, c.below.empty() ? dir_expected : dir_expected / c.below);
    }
  }
}

// Here the variable counts only when it names a directory that exists: /no/such/claude-dir falls
// back to the home just as a blank value does, unlike the agent homes above, where /elsewhere is
// taken without being there.
TEST(SharedRules, EveryConsumerFindsClaudeJsonWhereClaudeCodeReadsIt) {
  TempDir dir;
  EnvGuard env;
  const stdfs::path home = dir.path() / "home";
  const stdfs::path own = dir.path() / "own-claude";
  stdfs::create_directories(home);
  // This directory has to exist before the last row runs, or that row would fall back to the home
  // file.
  stdfs::create_directories(own);
  env.set("HOME", home.string());
  struct Case {
    const char* value;  // nullptr: unset
    stdfs::path file;
  };
  const std::vector<Case> cases = {
      {nullptr, home / ".claude.json"},
      {"", home / ".claude.json"},
      {"   ", home / ".claude.json"},
      {"/no/such/claude-dir", home / ".claude.json"},
      {own.c_str(), own / ".claude.json"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "'" + std::string(c.value) + "'" : "unset");
    if (c.value) env.set("CLAUDE_CONFIG_DIR", c.value);
    else env.unset("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(claude_json_path().value(), c.file);
    // Trusting a project writes the file Claude Code reads, and nothing else.
    stdfs::remove(c.file);
    // The project name is new in each row, /p0 to /p4, so the entry read back was written by this
    // row, even though the first four rows share one file.
    const std::string project = "/p" + std::to_string(n++);
    ASSERT_TRUE(sessions::ensure_claude_project_trusted(project).ok());
    auto written = parse_json(testing::read_text(c.file));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ((*written)["projects"][project]["hasTrustDialogAccepted"], true);
  }
  // Trusting a project while the variable named a missing directory must not have created it.
  EXPECT_FALSE(stdfs::exists("/no/such/claude-dir"));
}

// As the table has it, a proxied profile uses the proxy whatever the switch says, and a run
// without a profile follows the switch. A direct profile differs by tool: with the switch on,
// codex goes through the proxy and gemini does not.
TEST(SharedRules, ProxyEnvironmentByProfileAndSwitch) {
  const SettingsList base = {{"network.proxyHost", "10.0.0.9"}, {"network.proxyPort", "3128"}};
  const std::string url = "http://10.0.0.9:3128";
  struct Case {
    const char* tool;
    ProfileProxyMode mode;
    bool switch_on;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"codex", ProxiedProfile{}, false, true},     {"codex", ProxiedProfile{}, true, true},
      {"codex", DirectProfile{"https://gw.test"}, false, false},
      {"codex", DirectProfile{"https://gw.test"}, true, true},
      {"codex", NoProfile{}, false, false},         {"codex", NoProfile{}, true, true},
      {"gemini", DirectProfile{"https://gw.test"}, true, false},
      {"gemini", NoProfile{}, true, true},           {"claude-code", NoProfile{}, false, false},
  };
  for (const auto& c : cases) {
    // The label shows the mode as the index of its alternative, because the modes have no
    // printable name here.
    SCOPED_TRACE(std::string(c.tool) + " mode " + std::to_string(c.mode.index()) + " switch " +
                 (c.switch_on ? "on" : "off"));
    SettingsList s = base;
    // The switch has one key per tool, such as network.proxy.codex, while host and port are
    // shared.
    s.emplace_back(std::string("network.proxy.") + c.tool, c.switch_on ? "true" : "false");
    auto env = apply_proxy_env(c.tool, c.mode, s);
    ASSERT_TRUE(env.ok());
    // A variable that is absent is read as "", so the rows without a proxy need no check of their
    // own.
    EXPECT_EQ(env->count("HTTPS_PROXY") ? env->at("HTTPS_PROXY") : "", c.proxied ? url : "");
    EXPECT_EQ(env->count("ALL_PROXY") ? env->at("ALL_PROXY") : "", c.proxied ? url : "");
  }
}

}  // namespace
}  // namespace brinvel::agents
