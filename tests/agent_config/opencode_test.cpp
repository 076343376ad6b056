// OpenCode's auth.json and opencode.json as the profiles write them, and the
// environment of an OpenCode session.
#include "agent_config/opencode.h"
#include "api_profiles/store.h"
#include "support.h"

namespace brinvel::agent_config {
namespace {

using testing::json_of;
using testing::mode_of;
using testing::put;
using testing::text_of;

// Checks what a stored profile turns into: entries in OpenCode's two files, or variables for a
// session. A test makes a profile and then either switches to it, which edits the files, or just
// marks its row active and asks for the environment. A custom gateway becomes an entry in
// opencode.json that names its key by variable, while a plain provider's login goes into
// auth.json. Both files can hold entries of the user's own, so the tests compare what remains as
// well as what was added.
class OpenCode : public testing::AgentFixture {
 protected:
  stdfs::path auth() const { return opencode_data() / "auth.json"; }
  db::ApiProfile make(const std::string& provider, const std::string& key, const std::string& base,
                      const std::string& model, const std::string& name = "p") {
    auto p = create_family_profile(database, kOpenCodeFamily, {name, provider, key, base, model, false}, "local");
    // A fatal assertion needs a function returning void, so a failure here is recorded and the
    // function carries on.
    EXPECT_TRUE(p.ok()) << p.error().text().shown(words_for_test());
    return *p;
  }
  // Returns void so that ASSERT_TRUE can be used. A failure leaves just this helper; the calling
  // test goes on.
  void activate(const db::ApiProfile& p) {
    ASSERT_TRUE(switch_opencode_api_profile(database, p.id, std::nullopt).ok());
  }
};

TEST(OpenCodeNames, KeysModelsAndBaseUrls) {
  EXPECT_EQ(opencode_provider_key("1a2b3c4d-5e6f-4000-8000-000000000000"), "brinvel-1a2b3c4d");
  // The dashes are removed first and then eight characters are kept with their case:
  // ab-cd-EF-12-34-x gives abcdEF12.
  EXPECT_EQ(opencode_provider_key("ab-cd-EF-12-34-x"), "brinvel-abcdEF12");
  // A custom gateway's model is prefixed with its provider key; for openai the trimmed model is
  // returned alone. A blank model gives empty text, without a dangling prefix.
  EXPECT_EQ(opencode_active_model("custom", "1a2b3c4d-5e6f", " gpt-x "), "brinvel-1a2b3c4d/gpt-x");
  EXPECT_EQ(opencode_active_model("openai", "1a2b3c4d-5e6f", " gpt-x "), "gpt-x");
  EXPECT_EQ(opencode_active_model("custom", "1a2b3c4d-5e6f", "   "), "");
  struct Case { const char* in; const char* out; };
  // A URL with a scheme and no path gets /v1. One with a path just loses its trailing slashes, and
  // so does text without a scheme. Blank input stays empty.
  for (auto c : {Case{" https://gw.example/ ", "https://gw.example/v1"}, Case{"https://gw.example/api//", "https://gw.example/api"},
                 Case{"gw.example/", "gw.example"}, Case{"   ", ""}})
    EXPECT_EQ(normalize_opencode_base_url(c.in), c.out) << c.in;
}

TEST_F(OpenCode, CustomGatewaysLeaveOnlyTheActiveEntryAndTheUsersOwn) {
  put(opencode_config(), R"({"theme":"dark","provider":{"mine":{"npm":"x"}}})");
  // The blank profile name is deliberate input: such a profile must still be created and
  // activated.
  auto a = make("custom", "ka", "https://a.example", "model-a", "   ");
  auto b = make("custom", "kb", "https://b.example/v2/", " model-b ", "Gate B");
  activate(a);
  activate(b);
  auto cfg = json_of(opencode_config());
  EXPECT_EQ(cfg["theme"], "dark");
  EXPECT_TRUE(cfg["provider"].contains("mine"));
  // Activating b must remove the entry that activating a had written, while the user's "mine"
  // stays.
  EXPECT_FALSE(cfg["provider"].contains(opencode_provider_key(a.id)));
  auto entry = cfg["provider"][opencode_provider_key(b.id)];
  EXPECT_EQ(entry["name"], "Gate B (Brinvel)");
  EXPECT_EQ(entry["npm"], "@ai-sdk/openai-compatible");
  // This URL already had a path, so the trailing slash goes and no /v1 is added.
  EXPECT_EQ(entry["options"]["baseURL"], "https://b.example/v2");
  // OpenCode fills this placeholder in from the environment, which is why the session must be
  // given OPENAI_API_KEY.
  EXPECT_EQ(entry["options"]["apiKey"], "{env:OPENAI_API_KEY}");
  EXPECT_EQ(entry["models"], Json::parse(R"({"model-b":{"name":"model-b"}})"));
  EXPECT_TRUE(cfg.contains("$schema"));
  // The key never lands in opencode.json.
  EXPECT_EQ(text_of(opencode_config()).find("kb"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(opencode_config().string() + ".bak"));

  // A plain provider writes its login into auth.json (private) the way
  // OpenCode's own login does, by provider id, and prunes every managed entry.
  // The texts an earlier version left at the top, which OpenCode ignores, go.
  put(auth(), R"({"other":{"type":"api","key":"x"},"provider":"old","token":"t"})");
  // The provider is given with spaces and a capital letter; the file must show it as "anthropic".
  auto c = make(" Anthropic ", "sk-ant", "", "claude-x");
  activate(c);
  EXPECT_EQ(json_of(auth()), Json::parse(R"({"anthropic":{"key":"sk-ant","type":"api"},"other":{"key":"x","type":"api"}})"));
  EXPECT_EQ(mode_of(auth()), 0600u);
  // The gateway entry of b is gone too, since a plain provider needs none, and the user's own
  // entry remains.
  EXPECT_EQ(json_of(opencode_config())["provider"], Json::parse(R"({"mine":{"npm":"x"}})"));
  auto read = get_opencode_api_config();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->provider, "anthropic");
  EXPECT_EQ(read->api_key, "sk-ant");

  // Another profile takes its place: its login goes, the user's stay.
  auto d = make("deepseek", "sk-ds", "", "deepseek-chat");
  activate(d);
  EXPECT_EQ(json_of(auth()), Json::parse(R"({"deepseek":{"key":"sk-ds","type":"api"},"other":{"key":"x","type":"api"}})"));
  // A login the user put there since is theirs: clearing keeps it.
  put(auth(), R"({"other":{"type":"api","key":"x"},"deepseek":{"type":"api","key":"users-own"}})");
  // Passing no profile clears the active one. The deepseek member now holds a key other than the
  // profile's sk-ds, which marks it as the user's, so it is kept.
  ASSERT_TRUE(switch_opencode_api_profile(database, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(json_of(auth()), Json::parse(R"({"deepseek":{"key":"users-own","type":"api"},"other":{"key":"x","type":"api"}})"));
  // The counterpart: activating d puts sk-ds back under deepseek, and clearing then removes that
  // member because the key is the profile's.
  activate(d);
  ASSERT_TRUE(switch_opencode_api_profile(database, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(json_of(auth()), Json::parse(R"({"other":{"key":"x","type":"api"}})"));
  EXPECT_EQ(write_opencode_auth_entry({"  ", "k", "", ""}).error().text().shown(words_for_test()), "OpenCode 的 provider 不能为空");
}

TEST_F(OpenCode, GatewayWithoutUrlOrModelAndBrokenFilesAreRefused) {
  EXPECT_EQ(apply_profile_to_opencode("id", "n", "   ", "").error().text().shown(words_for_test()), "自定义网关必须填写 Base URL");
  EXPECT_EQ(apply_profile_to_opencode("id", "n", "https://x", " ").error().text().shown(words_for_test()), "自定义网关必须填写模型 id");
  // Both refusals come before any write, so not even an empty file is created.
  EXPECT_FALSE(stdfs::exists(opencode_config()));
  put(opencode_config(), "{broken");
  EXPECT_FALSE(apply_profile_to_opencode("id", "n", "https://x", "m").ok());
  EXPECT_EQ(text_of(opencode_config()), "{broken");
  // This is valid JSON but not an object, so there is nowhere to add a member; the file is refused
  // and keeps its text.
  put(auth(), "[1,2]");
  EXPECT_FALSE(write_opencode_auth_entry({"openai", "k", "", ""}).ok());
  EXPECT_EQ(text_of(auth()), "[1,2]");
}

TEST_F(OpenCode, SessionEnvironmentAndStatusFollowTheActiveProfile) {
  struct Case {
    const char* provider;
    const char* key;
    const char* base;
    std::map<std::string, std::string> expected;  // __OPENCODE_PROFILE_MODEL__ checked apart
  };
  // Each case lists the variables that must be present with these values; further ones would not
  // fail the test. For ollama the address is checked under OLLAMA_HOST.
  const Case cases[] = {
      {"custom", "k1", "https://gw", {{"OPENAI_API_KEY", "k1"}, {"OPENAI_BASE_URL", "https://gw"}}},
      {"ollama", "k2", "http://127.0.0.1:11434", {{"OLLAMA_HOST", "http://127.0.0.1:11434"}}},
      {"Anthropic", "k3", "https://a", {{"ANTHROPIC_API_KEY", "k3"}, {"ANTHROPIC_BASE_URL", "https://a"}}},
  };
  for (const auto& c : cases) {
    auto p = make(c.provider, c.key, c.base, " m1 ");
    // Marks the row active without touching OpenCode's files. Each round replaces the active
    // profile of the one before, so Anthropic is the active one after the loop.
    ASSERT_TRUE(api_profiles::set_active_api_profile(database, "local", "opencode", p.id).ok());
    auto env = get_opencode_active_env(database);
    ASSERT_TRUE(env.ok());
    auto model = opencode_active_model(p.provider, p.id, p.model);
    EXPECT_EQ((*env)["__OPENCODE_PROFILE_MODEL__"], model) << c.provider;
    env->erase("__OPENCODE_PROFILE_MODEL__");
    for (auto& [k, v] : c.expected) EXPECT_EQ((*env)[k], v) << c.provider << " " << k;
    // The first dereference opens the result and the second the optional, which is empty when no
    // profile is active.
    EXPECT_EQ(**get_opencode_active_model(database), model);
  }
  auto s = get_opencode_auth_status(database, std::nullopt);
  EXPECT_EQ(s->mode, "api_key");
  EXPECT_EQ(s->active_provider, "Anthropic");
  // The variable is set in this process, so it says nothing about another host: the remote status
  // must not count it. The local status at the end does, once no profile is active.
  env.set("OPENAI_API_KEY", "x");
  auto remote = get_opencode_auth_status(database, std::string("remote:h"));
  EXPECT_FALSE(remote->has_env_api_key);
  EXPECT_EQ(remote->mode, "none");
  ASSERT_TRUE(api_profiles::set_active_api_profile(database, "local", "opencode", std::nullopt).ok());
  EXPECT_TRUE(get_opencode_active_env(database)->empty());
  EXPECT_FALSE(*get_opencode_active_model(database));
  EXPECT_EQ(get_opencode_auth_status(database, std::nullopt)->mode, "env_api_key");
}

// Reusing Claude's login writes only OpenCode's "anthropic" member: the
// user's other logins survive any number of calls, backup included.
TEST_F(OpenCode, ReusingClaudeWritesOnlyTheAnthropicLoginAndKeepsTheOthers) {
  // This provider is created without key, URL or model; the model expected below is therefore a
  // default.
  auto p = make("_claude_reuse", "", "", "");
  ASSERT_TRUE(api_profiles::set_active_api_profile(database, "local", "opencode", p.id).ok());
  put(auth(), R"({"openai":{"type":"api","key":"keep-me"},"anthropic":{"type":"api","key":"old"}})");
  // Claude's settings.json is not JSON: its login file is used instead.
  put(dir / "claude" / "settings.json", "{oops");
  put(dir / "claude" / ".credentials.json",
      R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt","expiresAt":1700000000000}})");
  // Asking for the environment also writes auth.json in this mode, so the file checks below depend
  // on this call.
  auto env = get_opencode_active_env(database);
  ASSERT_TRUE(env.ok());
  // The model is the sole variable. The login itself travels through auth.json and not through the
  // environment.
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"__OPENCODE_PROFILE_MODEL__", "anthropic/claude-opus-4-6"}}));
  // The same values under OpenCode's names: accessToken becomes access, refreshToken becomes
  // refresh and expiresAt becomes expires.
  const Json oauth = Json::parse(R"({"type":"oauth","access":"at","refresh":"rt","expires":1700000000000})");
  EXPECT_EQ(json_of(auth()), Json({{"openai", {{"type", "api"}, {"key", "keep-me"}}}, {"anthropic", oauth}}));
  EXPECT_EQ(mode_of(auth()), 0600u);
  EXPECT_NE(text_of(opencode_data() / "auth.json.bak").find("keep-me"), std::string::npos);
  EXPECT_EQ(mode_of(opencode_data() / "auth.json.bak"), 0600u);
  // A second call with the same login rewrites nothing; the other login is still in file and backup.
  ASSERT_TRUE(get_opencode_active_env(database).ok());
  EXPECT_EQ(json_of(auth())["openai"]["key"], "keep-me");
  EXPECT_NE(text_of(opencode_data() / "auth.json.bak").find("keep-me"), std::string::npos);
  // An API key in Claude's settings wins over the login.
  put(dir / "claude" / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-c"}})");
  ASSERT_TRUE(get_opencode_active_env(database).ok());
  // The repeat matters for the backup: whatever the second call does to it, the user's openai
  // login must still be found there.
  ASSERT_TRUE(get_opencode_active_env(database).ok());
  EXPECT_EQ(json_of(auth()),
            Json::parse(R"({"openai":{"type":"api","key":"keep-me"},"anthropic":{"type":"api","key":"sk-c"}})"));
  EXPECT_NE(text_of(opencode_data() / "auth.json.bak").find("keep-me"), std::string::npos);
  // A file that is not a JSON object is never replaced.
  put(auth(), "[1");
  // The call still succeeds when auth.json cannot be used; it just leaves the file as it found it.
  ASSERT_TRUE(get_opencode_active_env(database).ok());
  EXPECT_EQ(text_of(auth()), "[1");
}

}  // namespace
}  // namespace brinvel::agent_config
