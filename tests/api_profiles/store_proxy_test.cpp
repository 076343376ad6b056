// The profile rows beyond storage (activation, updates, key presentation)
// and the outbound proxy's URL and environment.
#include <gmock/gmock.h>
#include "agents/proxy_env.h"

#include "api_profiles/network_proxy.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "database/settings.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::api_profiles {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StoreTest : public testing::ProfilesFixture {
 protected:
  ApiProfile make(const std::string& name, const std::string& tool = "claude-code", const std::string& ws = "local") {
    ApiProfile p;
    p.id = name + "-id";
    p.name = name;
    p.provider = "custom";
    p.api_key = "sk-" + name;
    p.tool_id = tool;
    p.workspace_id = ws;
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    return p;
  }
  std::vector<std::string> active_names(const std::string& ws, const std::string& tool) {
    std::vector<std::string> out;
    auto listed = list_profiles_for_tool(database, ws, tool);
    if (!listed.ok()) return {"<" + listed.error().text().shown(words_for_test()) + ">"};
    for (const auto& p : *listed)
      if (p.is_active) out.push_back(p.name);
    return out;
  }
};

TEST_F(StoreTest, ActivationKeepsOneActiveProfilePerWorkspaceAndTool) {
  make("a");
  make("b");
  make("c", "codex");
  make("r", "claude-code", "remote:h1");
  ASSERT_TRUE(set_active_api_profile(database, "local", "codex", "c-id").ok());
  ASSERT_TRUE(set_active_api_profile(database, "remote:h1", "claude-code", "r-id").ok());
  ASSERT_TRUE(activate_claude_code_profile_local(database, "a-id").ok());
  ASSERT_TRUE(activate_claude_code_profile_local(database, "b-id").ok());
  EXPECT_EQ(active_names("local", "claude-code"), std::vector<std::string>{"b"});
  // Other pairs are untouched.
  EXPECT_EQ(active_names("local", "codex"), std::vector<std::string>{"c"});
  EXPECT_EQ(active_names("remote:h1", "claude-code"), std::vector<std::string>{"r"});
  EXPECT_EQ(active_claude_code_profile(database).value()->name, "b");
  // No id: the pair has no active profile at all.
  ASSERT_TRUE(activate_claude_code_profile_local(database, std::nullopt).ok());
  EXPECT_FALSE(active_claude_code_profile(database).value().has_value());
}

TEST_F(StoreTest, KeysAreSealedAndAnEmptyWorkspaceIsShownLocalButNotMatched) {
  make("a");
  make("e");
  {
    auto guard = db::lock_conn(database.conn).value();
    ASSERT_TRUE(guard->execute("UPDATE api_profiles SET workspace_id = '' WHERE id = 'e-id'").ok());
    auto stored = guard->query_text("SELECT api_key FROM api_profiles WHERE id = 'a-id'").value();
    EXPECT_TRUE(db::is_encrypted_value(stored.value_or("")));
  }
  auto listed = list_claude_code_profiles_local(database).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].workspace_id, "local");
  EXPECT_EQ(listed[0].api_key, "sk-a");
  EXPECT_EQ(get_api_profile_by_id(database, "e-id").value()->workspace_id, "local");
}

TEST_F(StoreTest, UpdateAndDeleteOfAnUnknownIdAreNotFoundAndChangeNothing) {
  make("a");
  ProfileInput in{"x", "custom", "k", "", {}, {}, {}};
  auto updated = update_api_profile(database, "nope", in);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().text().shown(words_for_test()), "未找到: API 配置 'nope' 不存在");
  auto deleted = delete_api_profile(database, "nope");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().text().shown(words_for_test()), "未找到: API 配置 'nope' 不存在");
  EXPECT_EQ(list_claude_code_profiles_local(database).value().size(), 1u);
  // An omitted key presentation is stored as "auto", replacing the old one.
  ProfileInput token{"a2", "custom", "k2", "", "m", true, "auth_token"};
  ASSERT_TRUE(update_api_profile(database, "a-id", token).ok());
  EXPECT_EQ(get_api_profile_by_id(database, "a-id").value()->key_auth_type, "auth_token");
  ASSERT_TRUE(update_api_profile(database, "a-id", in).ok());
  auto p = get_api_profile_by_id(database, "a-id").value().value();
  EXPECT_EQ(p.key_auth_type, "auto");
  EXPECT_EQ(p.name, "x");
  EXPECT_FALSE(p.use_proxy);
}

TEST(KeyPresentation, NormalisedAndEffectiveForms) {
  struct Case {
    std::optional<std::string> given;
    std::string normalised;
  } norm[] = {{std::nullopt, "auto"}, {"api_key", "api_key"}, {"auth_token", "auth_token"},
              {"API_KEY", "auto"},    {"", "auto"},           {"bearer", "auto"}};
  for (const auto& c : norm) EXPECT_EQ(normalize_key_auth_type(c.given), c.normalised);

  struct Eff {
    std::string kind, provider, base, expected;
  } eff[] = {
      {"auto", "deepseek", "https://example.test", "auth_token"},
      {"auto", "custom", "https://open.bigmodel.cn/api/anthropic", "api_key"},
      {"auto", "custom", " https://api.z.ai/api/anthropic ", "auth_token"},
      {"auto", "custom", "https://example.test", "api_key"},
      {"api_key", "deepseek", "", "api_key"},
      {"auth_token", "custom", "", "auth_token"},
  };
  for (const auto& c : eff) {
    ApiProfile p;
    p.key_auth_type = c.kind;
    p.provider = c.provider;
    p.base_url = c.base;
    EXPECT_EQ(effective_key_auth_type(p), c.expected) << c.provider << " " << c.base;
  }
}

TEST(CopyRisk, BaseUrlsThatOnlyWorkHereAreFlagged) {
  struct Case {
    std::string url, risk;
  } cases[] = {
      {"", "none"},
      {"http://127.0.0.1:8080/v1", "local-only"},
      {"https://user:pw@[::1]:8443/path", "local-only"},
      {"http://0.0.0.0:3000", "local-only"},
      {"https://u@10.2.3.4:9000", "lan-only"},
      {"https://192.168.1.5:8443", "lan-only"},
      {"http://172.31.0.1", "lan-only"},
      {"http://172.32.0.1", "none"},
      {"https://api.example.test", "none"},
      {"http://10.0.0.256", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_risk(c.url).first, c.risk) << c.url;
}

TEST(ProxySettings, PortUrlAndSwitches) {
  struct Port {
    std::string text;
    std::uint16_t port;
  } ports[] = {{"0", 7890}, {"abc", 7890}, {"70000", 7890}, {" 8080", 7890}, {"+8080", 7890}, {"8080", 8080}, {"", 7890}, {"1", 1}};
  for (const auto& c : ports)
    EXPECT_EQ(agents::load_network_proxy_settings({{"network.proxyPort", c.text}}).port, c.port) << c.text;
  EXPECT_EQ(agents::build_proxy_url(agents::load_network_proxy_settings({})), "http://127.0.0.1:7890");
  EXPECT_EQ(agents::build_proxy_url({"h", 1, "u", ""}), "http://u:@h:1");
  EXPECT_EQ(agents::build_proxy_url({"h", 1, "", "p"}), "http://h:1");
  // Characters that would end the user information are percent-encoded.
  EXPECT_EQ(agents::build_proxy_url({"h", 1, "me@corp", "p@ss:w/rd"}), "http://me%40corp:p%40ss%3Aw%2Frd@h:1");
  for (const char* off : {"True", "1", "yes", ""})
    EXPECT_FALSE(agents::get_proxy_setting({{"network.proxy.codex", off}}, "codex")) << off;
  EXPECT_TRUE(agents::get_proxy_setting({{"network.proxy.codex", "true"}}, "codex"));
}

TEST(ProxySettings, EnvironmentPerModeAndTool) {
  SettingsList on = {{"network.proxy.codex", "true"}, {"network.proxy.gemini", "true"},
                     {"network.proxyNoProxy", "localhost,127.0.0.1,"}};
  const std::string url = "http://127.0.0.1:7890";
  // A proxied profile gets the proxy even when the switch is off.
  EXPECT_EQ(agents::apply_proxy_env("claude-code", agents::ProxiedProfile{}, {}).value().at("HTTPS_PROXY"), url);
  EXPECT_TRUE(agents::apply_proxy_env("claude-code", agents::NoProfile{}, {}).value().empty());
  // Gemini is no direct-profile tool: its direct profile goes without proxy.
  EXPECT_TRUE(agents::apply_proxy_env("gemini", agents::DirectProfile{"https://x.test"}, on).value().empty());
  auto codex = agents::apply_proxy_env("codex", agents::DirectProfile{"https://user:pw@API.Example.test:8443/v1?x=1"}, on).value();
  EXPECT_EQ(codex.at("HTTP_PROXY"), url);
  EXPECT_EQ(codex.at("NO_PROXY"), "localhost,127.0.0.1,API.Example.test");
  EXPECT_EQ(codex.at("no_proxy"), codex.at("NO_PROXY"));
  // A host already listed (other case, blanks around it) leaves the list alone.
  SettingsList listed = {{"network.proxy.codex", "true"}, {"network.proxyNoProxy", "a, api.example.test "}};
  EXPECT_EQ(agents::apply_proxy_env("codex", agents::DirectProfile{"api.example.test:1"}, listed).value().at("NO_PROXY"),
            "a, api.example.test ");
  SettingsList empty_list = {{"network.proxy.codex", "true"}, {"network.proxyNoProxy", ""}};
  EXPECT_EQ(agents::apply_proxy_env("codex", agents::DirectProfile{"https://h.test"}, empty_list).value().at("NO_PROXY"), "h.test");
  EXPECT_EQ(provider_api_key_env("OpenRouter"), "OPENROUTER_API_KEY");
  EXPECT_EQ(provider_api_key_env("bedrock"), "AWS_ACCESS_KEY_ID");
  EXPECT_EQ(provider_api_key_env("somethingelse"), "OPENAI_API_KEY");
}

TEST_F(StoreTest, ProxyPasswordIsSealedAndTheAgentEnvironmentFollowsTheActiveProfile) {
  ASSERT_TRUE(db::store_setting(database, "network.proxyPassword", "s3cret").ok());
  ASSERT_TRUE(db::store_setting(database, "network.proxyUsername", "me").ok());
  auto raw = db::get_setting_raw(database.conn, "network.proxyPassword").value().value();
  EXPECT_THAT(raw, Not(HasSubstr("s3cret")));
  EXPECT_TRUE(build_agent_cli_env(database, "gemini").empty());
  make("g", "gemini");
  {
    auto guard = db::lock_conn(database.conn).value();
    ASSERT_TRUE(guard->execute("UPDATE api_profiles SET use_proxy = 1 WHERE id = 'g-id'").ok());
  }
  ASSERT_TRUE(set_active_api_profile(database, "local", "gemini", "g-id").ok());
  EXPECT_EQ(build_agent_cli_env(database, "gemini").at("ALL_PROXY"), "http://me:s3cret@127.0.0.1:7890");
  // get_proxy_env answers {} for a direct gemini profile without reading settings.
  ASSERT_TRUE(db::store_setting(database, "network.proxy.gemini", "true").ok());
  make("g2", "gemini");
  ASSERT_TRUE(set_active_api_profile(database, "local", "gemini", "g2-id").ok());
  EXPECT_TRUE(get_proxy_env(database, "gemini").value().empty());
  auto login = get_official_login_proxy(database, std::nullopt).value();
  EXPECT_FALSE(login.defaultEnabled);
  EXPECT_TRUE(login.hasProxyConfig);
}

}  // namespace
}  // namespace brinvel::api_profiles
