// Gemini CLI's settings.json as the profiles write it, and the sign-in status.
#include "agent_config/gemini.h"
#include "agents/paths.h"
#include "api_profiles/store.h"
#include "support.h"

namespace brinvel::agent_config {
namespace {

using testing::json_of;
using testing::put;
using testing::text_of;

// Checks how a profile's model and key mode are merged into settings.json, how switching, updating
// and clearing profiles drive that merge, and which sign-in source wins in the status. Tests put a
// settings file in place, call the function and compare parsed JSON, or the exact text where
// formatting or untouched bytes matter. make() stores a profile, whose id is then passed to a
// switch or set active directly in the store.
class Gemini : public testing::AgentFixture {
 protected:
  stdfs::path settings() const { return gemini() / "settings.json"; }
  db::ApiProfile make(const std::string& key, const std::string& model, const std::string& ws = "local") {
    auto p = create_family_profile(database, kGeminiFamily, {"g", "google", key, "https://g.example", model, false}, ws);
    EXPECT_TRUE(p.ok()) << p.error().text().shown(words_for_test());
    return *p;
  }
};

TEST_F(Gemini, ApplyingKeepsOtherKeysAndWritesOnlyModelAndKeyMode) {
  struct Case {
    const char* before;
    GeminiApiConfig config;
    const char* after;
  };
  // The model object is replaced as a whole, so "extra" goes with the old name. An empty key
  // leaves selectedType as it was, and an empty model removes the member. A "security" that is not
  // an object is left alone, so no key mode is written there. Blank text counts as an empty
  // document.
  const Case cases[] = {
      {R"({"theme":"x","model":{"name":"old","extra":1}})", {"k", "m2"},
       R"({"model":{"name":"m2"},"security":{"auth":{"selectedType":"gemini-api-key"}},"theme":"x"})"},
      {R"({"model":"old","security":{"auth":{"selectedType":"oauth-personal"}}})", {"", ""},
       R"({"security":{"auth":{"selectedType":"oauth-personal"}}})"},
      {R"({"security":"str"})", {"k", "m"}, R"({"model":{"name":"m"},"security":"str"})"},
      {"   ", {"k", ""}, R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})"},
  };
  for (const auto& c : cases) {
    // Writes the whole file, so a case does not build on the result of the one before.
    put(settings(), c.before);
    ASSERT_TRUE(apply_profile_to_gemini(c.config).ok()) << c.before;
    EXPECT_EQ(json_of(settings()), Json::parse(c.after)) << c.before;
  }
  // Keys come out sorted at every level, indented by two blanks.
  EXPECT_EQ(text_of(settings()), "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n"
                                 "    }\n  }\n}");
}

TEST_F(Gemini, InvalidSettingsAreRefusedAndLeftAsTheyWere) {
  put(settings(), "{ not json");
  auto r = apply_profile_to_gemini({"k", "m"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("不是有效的 JSON"), std::string::npos);
  EXPECT_EQ(text_of(settings()), "{ not json");
  // The raw writer refuses text that is not JSON; a valid write keeps the old text as .bak.
  EXPECT_FALSE(write_gemini_settings("nope").ok());
  EXPECT_EQ(text_of(settings()), "{ not json");
  ASSERT_TRUE(write_gemini_settings("{\"a\":1}").ok());
  EXPECT_EQ(text_of(settings()), "{\"a\":1}");
  // The backup holds the broken text unchanged, so the old content is copied without having to
  // parse.
  EXPECT_EQ(text_of(gemini() / "settings.json.bak"), "{ not json");
  auto parsed = get_gemini_api_config();
  ASSERT_TRUE(parsed.ok());
  // Valid settings without a model give an empty string and not an error.
  EXPECT_EQ(parsed->model, "");
}

TEST_F(Gemini, ModelIsReadInBothFormsAndAMissingFileIsEmpty) {
  auto none = get_gemini_api_config();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->model, "");
  // A missing file reads as empty text. Text that does not parse is an error instead, so the two
  // cases stay apart for a caller.
  EXPECT_EQ(*read_gemini_settings(), "");
  put(settings(), R"({"model":"plain"})");
  EXPECT_EQ(get_gemini_api_config()->model, "plain");
  put(settings(), R"({"model":{"name":"named"}})");
  EXPECT_EQ(get_gemini_api_config()->model, "named");
  put(settings(), "oops");
  EXPECT_FALSE(get_gemini_api_config().ok());
}

TEST_F(Gemini, SwitchingWritesLocalFilesOnlyAndClearingRemovesTheModel) {
  auto a = make("key-a", "gemini-a");
  ASSERT_TRUE(switch_gemini_api_profile(database, a.id, std::nullopt).ok());
  EXPECT_EQ(json_of(settings())["model"]["name"], "gemini-a");
  auto env = get_gemini_active_env(database);
  EXPECT_EQ((*env)["GEMINI_API_KEY"], "key-a");
  EXPECT_EQ((*env)["GOOGLE_GEMINI_BASE_URL"], "https://g.example");
  EXPECT_EQ(**get_gemini_active_api_key(database), "key-a");

  // Updating the active profile rewrites the file; an unknown id is named.
  ASSERT_TRUE(update_gemini_api_profile(database, a.id, {"g", "google", "key-a", "", "gemini-b", false}).ok());
  EXPECT_EQ(json_of(settings())["model"]["name"], "gemini-b");
  auto missing = update_gemini_api_profile(database, "nope", {"g", "google", "", "", "", false});
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "Gemini 配置 'nope' 不存在");
  EXPECT_EQ(delete_family_profile(database, kGeminiFamily, "nope").error().text().shown(words_for_test()), "Gemini 配置 'nope' 不存在");

  ASSERT_TRUE(switch_gemini_api_profile(database, std::nullopt, std::nullopt).ok());
  // Clearing takes out the model but leaves the key mode that the earlier switch wrote, just as
  // applying an empty key does.
  auto cleared = json_of(settings());
  EXPECT_FALSE(cleared.contains("model"));
  EXPECT_EQ(cleared["security"]["auth"]["selectedType"], "gemini-api-key");
  EXPECT_TRUE(get_gemini_active_env(database)->empty());

  // A remote switch touches no file.
  auto r = make("key-r", "remote-model", "remote:h1");
  // With the file gone, its mere existence after the switch would show a write.
  stdfs::remove(settings());
  ASSERT_TRUE(switch_gemini_api_profile(database, r.id, std::string("remote:h1")).ok());
  EXPECT_FALSE(stdfs::exists(settings()));
  // Clearing without a settings file creates none.
  ASSERT_TRUE(switch_gemini_api_profile(database, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(stdfs::exists(settings()));
}

TEST_F(Gemini, AuthStatusModesFollowTheirOrder) {
  auto status = [&](std::optional<std::string> ws = std::nullopt) {
    auto s = get_gemini_auth_status(database, nullptr, ws);
    EXPECT_TRUE(s.ok());
    return *s;
  };
  // The steps below add a source without removing the earlier ones, so a changed mode shows that
  // the new source outranks them: no login, then oauth, then the environment key, then the active
  // profile's key.
  EXPECT_EQ(status().mode, "none");
  // The presence of the credentials file is enough for oauth; its content is an empty object.
  put(dir / "config" / "gcloud" / "application_default_credentials.json", "{}");
  EXPECT_EQ(status().mode, "oauth");
  EXPECT_FALSE(status().has_api_key);
  env.set("GEMINI_API_KEY", "env-key");
  EXPECT_EQ(status().mode, "env_api_key");
  auto p = make("profile-key", "m");
  // Activates the row in the store without a switch, so settings.json is not written and the
  // status must take the key from the database.
  ASSERT_TRUE(api_profiles::set_active_api_profile(database, "local", "gemini", p.id).ok());
  auto s = status();
  EXPECT_EQ(s.mode, "api_key");
  EXPECT_EQ(s.active_profile_name, "g");
  // The flags report the sources side by side, while the mode names the winner alone.
  EXPECT_TRUE(s.has_env_api_key && s.has_profile_api_key && s.has_api_key);

  // A remote host: the environment never counts; its own files are probed.
  auto host = dir / "remote-home";
  put(host / ".gemini" / "credentials.json", "{}");
  remote::RemoteShells hosts;
  hosts.connect("h1", std::make_shared<testing::LocalShell>(host));
  // The environment key is still set and the local profile still active, yet the mode is oauth:
  // neither carries over to the host.
  auto remote = get_gemini_auth_status(database, &hosts, std::string("remote:h1"));
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(remote->has_oauth);
  EXPECT_FALSE(remote->has_env_api_key);
  EXPECT_EQ(remote->mode, "oauth");
}

}  // namespace
}  // namespace brinvel::agent_config
