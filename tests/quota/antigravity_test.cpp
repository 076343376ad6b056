// The Antigravity account: its login in a private Secret Service, found by
// discovery (with the profiles of the same account), and probed through the
// login guard and a stand-in `agy`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_config/antigravity_keyring.h"
#include "agent_config/keyring_bus.h"
#include "database/api_profiles.h"
#include "quota/accounts.h"
#include "quota/probes.h"
#include "quota/support.h"

namespace brinvel::quota {
namespace {

using agent_config::AgyEntry;

class AntigravityQuotaTest : public testing::QuotaFixture {
 protected:
  // Runs once for the whole suite, so the tests share one keyring. The result is kept in a static
  // member because a failed start can be reported only later, in SetUp.
  static void SetUpTestSuite() { ready_ = brinvel::testing::keyring::PrivateKeyring::start(); }
  static void TearDownTestSuite() { brinvel::testing::keyring::PrivateKeyring::stop_all(); }
  void SetUp() override {
    QuotaFixture::SetUp();
    // Asked before ready_ is checked, so that a machine without the two daemons can skip the tests
    // instead of failing them.
    if (brinvel::testing::keyring::skip_requested())
      GTEST_SKIP() << "skipped on request (BRINVEL_SKIP_PEERS contains keyring)";
    ASSERT_TRUE(ready_) << "dbus-daemon and gnome-keyring-daemon are needed; set BRINVEL_SKIP_PEERS=keyring to skip";
    // The keyring outlives a single test, so a login left there by an earlier one has to go before
    // the next begins.
    ASSERT_TRUE(agent_config::antigravity_keyring_delete(AgyEntry::Current).ok());
  }
  // Builds the login as JSON text. Only the address differs between callers, and the expiry lies
  // far ahead so that the token does not count as expired.
  static std::string credential(const std::string& email) {
    return Json{{"token", {{"access_token", "at"}, {"expiry", "2999-01-01T00:00:00Z"}}},
                {"auth_method", "oauth"},
                {"_brinvel_email", email}}
        .dump();
  }
  static inline bool ready_ = false;
};

TEST_F(AntigravityQuotaTest, TheLoginInUseIsFoundMergedAndProbed) {
  ASSERT_TRUE(agent_config::antigravity_keyring_write(AgyEntry::Current, credential("Agy@X.test")).ok());
  db::ApiProfile same, other;
  same.id = "g1";
  other.id = "g2";
  for (auto* p : {&same, &other}) {
    p->name = p->id;
    p->tool_id = "antigravity";
    p->auth_type = "oauth";
  }
  same.oauth_payload = *db::encrypt_secret(credential("  agy@x.test "));
  other.oauth_payload = *db::encrypt_secret(credential("someone@x.test"));
  ASSERT_TRUE(db::insert_api_profile_row(database, same).ok());
  ASSERT_TRUE(db::insert_api_profile_row(database, other).ok());

  auto found = discover_quota_accounts(database, "antigravity");
  // One account, not two: g1 merges into the login in use, and g2 belongs to an address that is
  // not logged in, so it yields no account of its own.
  ASSERT_EQ(found.accounts.size(), 1u);
  const auto& account = found.accounts[0];
  EXPECT_EQ(account.account_key, "antigravity:agy@x.test");
  EXPECT_TRUE(account.is_live_login);
  EXPECT_EQ(account.profile_ids, std::vector<std::string>{"g1"});

  // The script ignores its arguments and prints one fixed usage answer, so the probe's result
  // depends only on how that output is read.
  auto agy = dir / "agy";
  write(agy,
        "#!/bin/sh\necho '{\"status\":\"SUCCESS\",\"command\":{\"name\":\"usage\",\"data\":{\"groups\":[{\"name\":"
        "\"Claude and GPT "
        "models\",\"buckets\":[{\"id\":\"cg\",\"window\":\"weekly\",\"remaining_fraction\":0.6}]}]}}}'\n");
  ::chmod(agy.c_str(), 0755);
  ProbeDeps deps;
  deps.db = &database;
  deps.agy_custom_path = [agy] { return std::optional<std::string>(agy.string()); };
  auto r = quota_probe_account(deps, account);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_EQ(r->meters.size(), 1u);
  EXPECT_EQ(r->meters[0].label, "Claude/GPT 周");
  // The script reports a remaining fraction of 0.6, so the used share is 1 - 0.6 = 0.4, or 40
  // percent.
  EXPECT_EQ(used_percent(r->meters[0]), 40);

  // Another login in use: the account's probe stops at the guard.
  ASSERT_TRUE(agent_config::antigravity_keyring_write(AgyEntry::Current, credential("next@x.test")).ok());
  auto guarded = quota_probe_account(deps, account);
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().text().shown(words_for_test()), "当前登录账号已变化，跳过本轮探测（该工具只能读当前登录账号的额度）");
}

}  // namespace
}  // namespace brinvel::quota
