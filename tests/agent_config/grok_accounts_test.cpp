// Grok logins as profiles and the adding of a further account: the current
// login is set aside and deleted only once the new one is saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_config/grok_accounts.h"
#include "agent_config/grok_quota.h"
#include "grok_kimi_support.h"

namespace brinvel::agent_config {
namespace {

namespace stdfs = std::filesystem;

using brinvel::testing::read_text;
using brinvel::testing::write_text;

// Covers reading a stored Grok login, importing logins as profiles keyed by e-mail, the sequence
// that adds an account, and the quota request against a local HTTP service. login() builds an auth
// text with one member whose key ends in the e-mail, so a token seen later tells which login it
// came from. The sequence runs over two files, auth.json and its set-aside copy: prepare moves the
// first to the second, the test writes a new auth.json as the terminal login would, and finalize
// or abort settles both.
std::string login(const std::string& email, const std::string& key = "tok") {
  return Json{{"z", {{"key", key + email}, {"email", email}, {"expires_at", "2030"}, {"auth_mode", "oauth"}}}}.dump();
}

TEST(GrokAuthParse, FirstMemberByNameWithANonBlankKey) {
  struct Case {
    std::string text;
    std::optional<std::string> email;
  };
  // In the first case "b" is written first, but "a" comes first by name and wins. In the second
  // the key of "a" is blank, so the search goes on to "b". The rest yield no login: no usable key,
  // a document that is not an object, and text that is not JSON.
  const std::vector<Case> cases = {
      {R"({"b":{"key":"k2","email":"b"},"a":{"key":"k1","email":"a"}})", "a"},
      {R"({"a":{"key":"  ","email":"a"},"b":{"key":"k","email":"b"}})", "b"},
      {R"({"a":{"key":""}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_grok_auth(c.text);
    ASSERT_EQ(a.has_value(), c.email.has_value()) << c.text;
    if (a) {
      EXPECT_EQ(a->email, *c.email) << c.text;
    }
  }
}

class GrokLogins : public brinvel::testing::AgentHomesFixture {
 protected:
  void SetUp() override {
    AgentHomesFixture::SetUp();
    // The tests write login files here before calling any function that could create the
    // directory.
    stdfs::create_directories(grok());
  }
  stdfs::path auth() const { return grok() / "auth.json"; }
  // Tests both read this file and plant it, so the name has to stay the same as the one prepare,
  // finalize and abort use.
  stdfs::path aside() const { return grok() / "auth.json.adding-new"; }
};

TEST_F(GrokLogins, AddingAnAccountKeepsBothLogins) {
  write_text(auth(), login("old@x.test"));
  auto prep = prepare_grok_new_login(database);
  ASSERT_TRUE(prep.ok()) << prep.error().text().shown(words_for_test());
  EXPECT_TRUE(prep->silentImported);
  EXPECT_TRUE(prep->hadPrevious);
  EXPECT_FALSE(stdfs::exists(auth()));
  EXPECT_EQ(read_text(aside()), login("old@x.test"));

  // Finalize before the terminal login: an error, and the set-aside copy stays.
  auto early = finalize_grok_new_login(database, std::nullopt);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(stdfs::exists(aside()));

  write_text(auth(), login("new@x.test"));
  // A name of blanks counts as none given, and the profile takes the login's e-mail.
  auto saved = finalize_grok_new_login(database, std::string("  "));
  ASSERT_TRUE(saved.ok()) << saved.error().text().shown(words_for_test());
  EXPECT_EQ(saved->name, "new@x.test");
  EXPECT_FALSE(stdfs::exists(aside()));
  auto all = profiles("grok");
  // The first row is the old login, imported by prepare, and the second the one finalize saved.
  // The payload is the login text unchanged.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(payload_of(all[0]), login("old@x.test"));
  EXPECT_EQ(all[0].provider, "xai-oauth");
}

TEST_F(GrokLogins, SameEmailUpdatesOneProfileBlankEmailAlwaysAdds) {
  ASSERT_TRUE(import_grok_oauth_profile(database, "A", login("a@x.test", "t1")).ok());
  // The e-mail matches, so the existing row takes both the new name and the new token.
  auto again = import_grok_oauth_profile(database, "A2", login("a@x.test", "t2"));
  ASSERT_TRUE(again.ok());
  auto all = profiles("grok");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "A2");
  EXPECT_EQ(payload_of(all[0]), login("a@x.test", "t2"));
  // A blank e-mail identifies nobody. These two logins are identical in text and still add a row
  // apiece: one plus two gives three.
  ASSERT_TRUE(import_grok_oauth_profile(database, "n1", login("")).ok());
  ASSERT_TRUE(import_grok_oauth_profile(database, "n2", login("")).ok());
  EXPECT_EQ(profiles("grok").size(), 3u);
  // Importing directly refuses a blank name, whereas finalize falls back to the e-mail.
  EXPECT_EQ(import_grok_oauth_profile(database, " ", login("b")).error().text().shown(words_for_test()), "账号名称不能为空");
}

TEST_F(GrokLogins, InterruptedAttemptIsRestoredAndAbortPutsItBack) {
  write_text(aside(), login("old@x.test"));  // an attempt left half-done
  // There is no auth.json here, only the leftover copy. Prepare must put it back before looking
  // for a current login; otherwise hadPrevious would be false and a later abort would have nothing
  // to restore.
  auto prep = prepare_grok_new_login(database);
  ASSERT_TRUE(prep.ok());
  EXPECT_TRUE(prep->hadPrevious);
  EXPECT_EQ(read_text(aside()), login("old@x.test"));
  write_text(auth(), login("abandoned@x.test"));
  ASSERT_TRUE(abort_grok_new_login().ok());
  EXPECT_EQ(read_text(auth()), login("old@x.test"));
  EXPECT_FALSE(stdfs::exists(aside()));

  // With no previous login, abort removes whatever the abandoned login wrote.
  stdfs::remove(auth());
  auto none = prepare_grok_new_login(database);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->hadPrevious);
  EXPECT_FALSE(none->silentImported);
  write_text(auth(), login("abandoned@x.test"));
  ASSERT_TRUE(abort_grok_new_login().ok());
  EXPECT_FALSE(stdfs::exists(auth()));
}

TEST_F(GrokLogins, AccountInfoAndStatus) {
  auto none = get_grok_account_info(database, std::nullopt);
  // No auth file is a success without a value, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto status = get_grok_auth_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->mode, "none");
  env.set("GROK_CODE_XAI_API_KEY", " k ");
  EXPECT_EQ(get_grok_auth_status()->mode, "env_api_key");
  // The environment key is still set, so the change of mode shows that a stored login outranks it.
  write_text(auth(), login("i@x.test"));
  EXPECT_EQ(get_grok_auth_status()->mode, "oauth");
  auto info = get_grok_account_info(database, std::nullopt);
  ASSERT_TRUE(info.ok() && *info);
  EXPECT_EQ((*info)->email, "i@x.test");
  EXPECT_EQ((*info)->expiresAt, "2030");
}

// Adds nothing to the base fixture, so the Grok directory is not made in advance and the tests
// below create it themselves.
class GrokQuotaTest : public brinvel::testing::AgentHomesFixture {};

TEST_F(GrokQuotaTest, BothAnswersAndPartialFailure) {
  brinvel::testing::RouteStandIn standin(dir.path());
  ASSERT_TRUE(standin.up()) << "python3 is needed for the service stand-in";
  stdfs::create_directories(grok());
  // The key becomes "secret-" followed by the e-mail, which is the bearer token checked after the
  // loop.
  write_text(grok() / "auth.json", login("q@x.test", "secret-"));
  const Json weekly = {{"config", {{"creditUsagePercent", 42.5}, {"currentPeriod", {{"end", "2030-01-07"}}}}}};
  struct Case {
    const char* name;
    Json monthly_body;
    int weekly_status;
    std::optional<double> limit;
    std::string plan;
    long status;
  };
  // Limits arrive in hundredths, bare or wrapped in "val": 15000 gives 150 and 150000 gives 1500.
  // The plan follows from the limit and tolerates a small difference, as 15000.4 gives 150.004 and
  // is still SuperGrok. A limit of 0 means no limit and no plan, and the status of the failed
  // weekly request is the one reported.
  const std::vector<Case> cases = {
      {"object limit", {{"config", {{"monthlyLimit", {{"val", 15000}}}, {"used", 250}}}}, 200, 150, "SuperGrok", 200},
      {"heavy", {{"config", {{"monthlyLimit", 150000}, {"used", 0}}}}, 200, 1500, "SuperGrok Heavy", 200},
      {"near", {{"config", {{"monthlyLimit", 15000.4}}}}, 200, 150.004, "SuperGrok", 200},
      {"zero limit, weekly 401", {{"config", {{"monthlyLimit", 0}, {"used", 100}}}}, 401, std::nullopt, "", 401},
  };
  for (const auto& c : cases) {
    // The two routes differ in the query alone, which lets one endpoint fail while the other
    // answers.
    standin.set_routes({{"GET /v1/billing?format=credits", {{"status", c.weekly_status}, {"body", weekly}}},
                        {"GET /v1/billing", {{"body", c.monthly_body}}}});
    auto q = fetch_grok_quota(standin.base() + "/v1", std::nullopt);
    ASSERT_TRUE(q.ok() && *q) << c.name;
    EXPECT_EQ((*q)->plan, c.plan) << c.name;
    EXPECT_EQ((*q)->statusCode, c.status) << c.name;
    EXPECT_EQ((*q)->monthlyLimitUsd.has_value(), c.limit.has_value()) << c.name;
    if (c.limit) {
      // The limit is the result of a floating-point conversion, so it is compared with a
      // tolerance.
      EXPECT_NEAR(*(*q)->monthlyLimitUsd, *c.limit, 1e-9) << c.name;
    }
    EXPECT_TRUE((*q)->hasData) << c.name;
  }
  auto last = standin.requests().back();
  EXPECT_EQ(last["headers"]["Authorization"], "Bearer secret-q@x.test");
  EXPECT_EQ(last["headers"]["x-grok-client-identifier"], "grok-shell");

  standin.set_routes({{"GET /v1/billing?format=credits", {{"status", 500}}}, {"GET /v1/billing", {{"status", 403}}}});
  // With both endpoints failing the call is an error, and the message names the weekly status 500
  // and not the monthly 403.
  auto failed = fetch_grok_quota(standin.base() + "/v1", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()), "周额度端点返回 500");

  standin.set_routes({{"GET /v1/billing", {{"body", {{"other", 1}}}}}, {"GET /v1/billing?format=credits", {{"status", 404}}}});
  // The monthly request succeeds with a body holding no known member. That makes a result without
  // data and not an error, even though the weekly request got 404.
  auto empty = fetch_grok_quota(standin.base() + "/v1", std::nullopt);
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_FALSE((*empty)->hasData);
}

TEST_F(GrokQuotaTest, NoUsableLoginSendsNothing) {
  brinvel::testing::RouteStandIn standin(dir.path());
  ASSERT_TRUE(standin.up());
  stdfs::create_directories(grok());
  write_text(grok() / "auth.json", R"({"a":{"key":"  "}})");
  // The single key is blank, so there is no token to send. The result is a success without a
  // value, and the service must have seen no request.
  auto q = fetch_grok_quota(standin.base() + "/v1", std::nullopt);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(*q);
  EXPECT_TRUE(standin.requests().empty());
}

}  // namespace
}  // namespace brinvel::agent_config
