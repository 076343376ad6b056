// The vendor context the workbench writes for the status-line script and the
// runtime model the script writes back, in a throwaway home and database.
#include <gtest/gtest.h>

#include "api_profiles/store.h"
#include "base/testing.h"
#include "database/api_profiles.h"
#include "database/database.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "statusline/context.h"
#include "database/setting_rows.h"

namespace brinvel::db::testing {
// Declared by hand instead of through a header, so the signature has to match the library's
// definition; a different parameter list would surface only when linking.
void clear_master_key();  // defined in the library for tests
}  // namespace brinvel::db::testing

namespace brinvel::statusline {
namespace {

namespace stdfs = std::filesystem;
using brinvel::testing::read_text;
using brinvel::testing::write_text;

// Gives a test its own home, Claude directory, master key and database, all under one temporary
// directory. Members are destroyed in reverse order, so the database closes before the directory
// that holds its file is removed; keep dir declared first.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path().string()).set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    stdfs::create_directories(dir / "claude");
    // Profiles' keys and the quota key are sealed settings: they need the master key.
    db::testing::clear_master_key();
    // The key is installed before the database opens and before any sealed setting is stored. A
    // fatal failure here makes GoogleTest skip the test body, so no test runs half set up.
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::move(*opened);
  }
  // The installed key is not a member of the fixture and would outlive it, so it is dropped here
  // as well as at the next set-up.
  void TearDown() override { db::testing::clear_master_key(); }
  // Stores a profile and makes it the active one for local Claude Code. The row goes in first
  // because activation refers to it by id, for example "p-zhipu". A failed assertion leaves this
  // helper but not the calling test.
  void profile(const std::string& provider, const std::string& auth = "api_key") {
    db::ApiProfile p;
    p.id = "p-" + provider;
    p.name = "Mine " + provider;
    p.provider = provider;
    p.base_url = "http://127.0.0.1:15800";
    p.tool_id = "claude-code";
    p.is_active = true;
    p.auth_type = auth;
    ASSERT_TRUE(db::insert_api_profile_row(database, p).ok());
    ASSERT_TRUE(api_profiles::set_active_api_profile(database, "local", "claude-code", p.id).ok());
  }
  void setting(const char* k, const char* v) { ASSERT_TRUE(db::store_setting(database, k, v).ok()); }

  brinvel::testing::TempDir dir;
  brinvel::testing::EnvGuard env;
  db::Database database;
};

TEST(StatusLineVendor, ProvidersMapToTheScriptsVendors) {
  struct Case {
    const char *provider, *auth;
    std::optional<std::string> want;
  };
  // The sign-in type is decided before the provider: "whatever" with oauth still gives anthropic.
  // With an API key the provider's name counts, qianwenai becomes dashscope, and a provider
  // without a vendor gives no value.
  for (auto& c : {Case{"official", "api_key", "anthropic"}, Case{"whatever", "oauth", "anthropic"},
                  Case{"zhipu", "api_key", "zhipu"}, Case{"qianwenai", "api_key", "dashscope"},
                  Case{"kimicode", "api_key", "kimicode"}, Case{"custom", "api_key", std::nullopt}})
    EXPECT_EQ(vendor_of_provider(c.provider, c.auth), c.want) << c.provider;
}

TEST_F(ContextTest, NoActiveProfileStillWritesTheWholeRecord) {
  ASSERT_TRUE(write_statusline_context(database).ok());
  auto j = Json::parse(read_text(dir / "claude/.statusline-context.json"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing a list rather than a set fixes the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "vendor", "baseUrl", "profileId", "profileName", "quotaKey",
                                            "quotaEnabled", "display", "writtenAt"}));
  EXPECT_TRUE(j["vendor"].is_null());
  EXPECT_EQ(j["baseUrl"], "");
  EXPECT_TRUE(j["quotaKey"].is_null());
  EXPECT_EQ(j["quotaEnabled"], true);
  EXPECT_EQ(j["display"], Json::object());
}

// The quota key is stored with spaces around it and comes out trimmed. The quota switch goes off
// for the exact text "false", so "False" leaves it on, and a display text that does not parse
// becomes an empty object instead of an error.
TEST_F(ContextTest, ProfileAndSettingsShapeTheContext) {
  profile("openrouter");
  setting("statusline.openrouterQuotaKey", "  mgmt-key  ");
  setting("statusline.quotaEnabled", "False");
  setting("statusline.display", R"({"maxWidth":80})");
  auto j = statusline_context_json(database, 5);
  EXPECT_EQ(j["vendor"], "openrouter");
  EXPECT_EQ(j["baseUrl"], "http://127.0.0.1:15800");
  EXPECT_EQ(j["profileName"], "Mine openrouter");
  EXPECT_EQ(j["quotaKey"], "mgmt-key");
  EXPECT_EQ(j["quotaEnabled"], true);
  EXPECT_EQ(j["display"]["maxWidth"], 80);
  setting("statusline.quotaEnabled", "false");
  setting("statusline.display", "{broken");
  j = statusline_context_json(database, 5);
  EXPECT_EQ(j["quotaEnabled"], false);
  EXPECT_EQ(j["display"], Json::object());
}

// The profile row does hold a base URL and the management key is stored, yet neither reaches the
// context: oauth turns zhipu into anthropic, which leaves the URL empty and the key null.
TEST_F(ContextTest, TheManagementKeyBelongsToOpenRouterOnlyAndOAuthHasNoBaseUrl) {
  profile("zhipu", "oauth");
  setting("statusline.openrouterQuotaKey", "mgmt-key");
  auto j = statusline_context_json(database, 5);
  EXPECT_EQ(j["vendor"], "anthropic");
  EXPECT_EQ(j["baseUrl"], "");
  EXPECT_TRUE(j["quotaKey"].is_null());
}

TEST_F(ContextTest, RuntimeModelIsReadOnlyWhenFreshWellFormedAndOwn) {
  // A fixed clock in milliseconds, passed to the reader, keeps the age checks independent of when
  // the test runs.
  const std::int64_t now = 1'800'000'000'000;
  // The file is named after the id argument while the content carries its own sessionId, so the
  // two can be made to disagree.
  auto state = [&](const std::string& id, Json j) {
    stdfs::create_directories(dir / "claude/.model-state");
    write_text(dir / "claude/.model-state" / (id + ".json"), j.dump());
  };
  Json good{{"sessionId", "sess-0001"}, {"modelId", "claude-opus-4-6[1m]"}, {"displayName", "Opus"},
            {"effort", "high"},         {"contextWindowSize", 1000000},     {"contextUsedTokens", 1234},
            {"ts", now - 1000}};
  state("sess-0001", good);
  auto r = get_claude_runtime_model("sess-0001", std::nullopt, now);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // The script writes camelCase members and the answer uses snake_case. Comparing the dumped text
  // also fixes the member order; ts is now minus 1000, which is 1799999999000.
  EXPECT_EQ(Json(**r).dump(),
            R"({"session_id":"sess-0001","model_id":"claude-opus-4-6[1m]","display_name":"Opus","effort":"high",)"
            R"("context_window_size":1000000,"context_used_tokens":1234,"ts":1799999999000})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Each case spoils one member of the good record, so a missing value can be put down to that
  // change. Seven hours is 25,200,000 ms.
  std::vector<Case> nulls = {
      {"seven hours old", [&](Json& j) { j["ts"] = now - 7 * 3600 * 1000; }},
      {"no ts", [](Json& j) { j["ts"] = 0; }},
      {"empty model", [](Json& j) { j["modelId"] = ""; }},
      {"another session", [](Json& j) { j["sessionId"] = "sess-0002"; }},
      {"missing member", [](Json& j) { j.erase("effort"); }},
  };
  for (auto& c : nulls) {
    Json j = good;
    c.change(j);
    state("sess-0001", j);
    auto got = get_claude_runtime_model("sess-0001", std::nullopt, now);
    // An unusable record is a successful answer without a value, not an error.
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value()) << c.name;
  }
  // A time stamp one minute ahead of the clock is accepted, so a small clock difference does not
  // hide the model.
  Json future = good;
  future["ts"] = now + 60000;
  state("sess-0001", future);
  EXPECT_TRUE(get_claude_runtime_model("sess-0001", std::nullopt, now)->has_value());
  // The same file was just read for the local workspace; naming a remote one gives no value.
  EXPECT_FALSE(get_claude_runtime_model("sess-0001", std::string("remote:h"), now)->has_value());
  for (std::string bad : {std::string(65, 'a'), std::string("../x"), std::string("")})
    EXPECT_FALSE(get_claude_runtime_model(bad, std::nullopt, now)->has_value()) << bad;
}

}  // namespace
}  // namespace brinvel::statusline
