// The renewal of a stored Claude login (never spending a rotating refresh
// token twice, in one process or two) and the discovery of accounts.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "api_profiles/claude_login.h"
#include "api_profiles/store.h"
#include "base/process.h"
#include "base/text.h"
#include "database/api_profiles.h"
#include "database/vault.h"
#include "quota/accounts.h"
#include "quota/claude.h"
#include "quota/monitor.h"
#include "quota/support.h"

namespace brinvel::db::testing {
// Declared by hand for the tests. Namespace, name and parameters must match the definition, or the
// program does not link.
void reset_credential_vault_dir();
}  // namespace brinvel::db::testing

namespace brinvel::quota {
namespace {

using testing::ProviderStandIn;
using testing::QuotaFixture;
using testing::Route;

// Wall-clock time in milliseconds since the epoch, the unit in which a login's expiresAt is
// compared.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds credentials in the shape of Claude's login file. An expiry of now_ms() makes the login
// due for renewal at once.
std::string login(const std::string& access, std::int64_t expires, const std::string& refresh = "rt-1") {
  return Json{{"claudeAiOauth", {{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", expires}}}}.dump();
}

std::string access_of(const std::string& credentials) {
  return Json::parse(credentials)["claudeAiOauth"]["accessToken"].get<std::string>();
}

// BRINVEL_QUOTA_REFRESH_CHILD set: this process is one of two instances
// refreshing the same profile; it prints the access token it ends up with.
// It acts once the test program has started (every static of the library is
// ready then), before any test runs.
struct ChildRole : ::testing::Environment {
  // Runs the child's part within the environment set-up. Without the variable it returns and the
  // tests run as usual; with it the process ends here and never reaches a test, so a child cannot
  // start children of its own.
  void SetUp() override {
    const char* data = std::getenv("BRINVEL_QUOTA_REFRESH_CHILD");
    if (!data) return;
    // Stays 2 unless a token was printed, so a failure at any step reaches the parent as an
    // unsuccessful exit.
    int code = 2;
    if (db::install_master_key(data).ok()) {
      // Both children use the parent's data directory, and with it the same master key, vault and
      // database. That makes them two instances working on one login.
      db::set_credential_vault_dir(std::string(data) + "/vault", "test-child");
      auto opened = db::Database::open(std::string(data) + "/sessions.db");
      if (opened.ok()) {
        auto p = api_profiles::get_api_profile_by_id(*opened, "c1");
        if (!p.ok() || !*p) std::fprintf(stderr, "no profile\n");
        if (p.ok() && *p) {
          ClaudeEndpoints ep;
          ep.token_urls = {std::getenv("BRINVEL_QUOTA_TOKEN_URL")};
          // Each child has its own gates, so nothing in memory can keep the two apart. Only what
          // the processes share can stop the second renewal.
          ClaudeQuotaCache gates;
          auto r = refresh_claude_oauth_token(gates, ep, **p, std::nullopt, *opened);
          if (r.type == RefreshOutcome::Type::Credentials && r.credentials) {
            std::printf("%s\n", access_of(*r.credentials).c_str());
            code = 0;
          } else {
            std::fprintf(stderr, "outcome %d %s %s\n", static_cast<int>(r.type), r.write_back_message.shown(words_for_test()).c_str(),
                         r.error ? refresh_error_to_string(*r.error).shown(words_for_test()).c_str() : "");
          }
        }
      }
    }
    // _Exit runs no destructors and need not flush stdio, so the token would be lost in the buffer
    // without this.
    std::fflush(nullptr);
    std::_Exit(code);
  }
};
// Registered during static initialisation, before the tests are run. gtest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] auto* child_role = ::testing::AddGlobalTestEnvironment(new ChildRole);

class RefreshTest : public QuotaFixture {
 protected:
  // The base comes first, as dir is used for the vault. The vault directory is process-wide, so
  // the one left by an earlier test is reset before the new one is set.
  void SetUp() override {
    QuotaFixture::SetUp();
    db::testing::reset_credential_vault_dir();
    db::set_credential_vault_dir(dir / "vault", "test");
    ep.token_urls = {standin.origin() + "/v1/oauth/token", standin.origin() + "/b/v1/oauth/token"};
  }
  void TearDown() override {
    db::testing::reset_credential_vault_dir();
    QuotaFixture::TearDown();
  }
  // Stores the login as a sealed envelope and returns the profile as the store reads it back. The
  // id is always c1, so a test that adds twice has to delete the row in between.
  api_profiles::ApiProfile add(const std::string& credentials, const std::optional<std::string>& email) {
    db::ApiProfile p;
    p.id = "c1";
    p.name = "c1";
    p.tool_id = "claude-code";
    p.provider = "anthropic-oauth";
    p.auth_type = "oauth";
    auto sealed = api_profiles::build_claude_oauth_envelope(credentials, email);
    EXPECT_TRUE(sealed.ok());
    p.oauth_payload = *sealed;
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    return *api_profiles::get_api_profile_by_id(database, "c1").value();
  }
  // A renewal that rotates the refresh token from rt-1 to rt-2. The two blanks in the scope are
  // deliberate: splitting must not give an empty entry.
  Route granted(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return {200, R"({"access_token":"new","refresh_token":"rt-2","expires_in":3600,"scope":"a  b"})", {}, delay};
  }
  ProviderStandIn standin;
  ClaudeEndpoints ep;
  ClaudeQuotaCache gates;
};

TEST_F(RefreshTest, RenewsOnceUnderTwoConcurrentCallers) {
  auto p = add(login("old", now_ms()), std::string("r@x.test"));
  // The delay keeps the first renewal under way while the second caller arrives; with an instant
  // answer the two might never overlap.
  standin.route("POST /v1/oauth/token", granted(std::chrono::milliseconds(400)));
  RefreshOutcome a, b;
  // Both threads hold the same profile, read before the renewal, and share the gates. The one that
  // waits must look at the stored login again, because its own copy still shows the old one, and
  // sending rt-1 twice would spend a rotated token.
  std::thread t1([&] { a = refresh_claude_oauth_token(gates, ep, p, std::nullopt, database); });
  std::thread t2([&] { b = refresh_claude_oauth_token(gates, ep, p, std::nullopt, database); });
  t1.join();
  t2.join();
  EXPECT_EQ(standin.count("POST /v1/oauth/token"), 1u);
  ASSERT_TRUE(a.credentials && b.credentials);
  EXPECT_EQ(access_of(*a.credentials), "new");
  EXPECT_EQ(access_of(*b.credentials), "new");
  auto stored = Json::parse(*a.credentials)["claudeAiOauth"];
  EXPECT_EQ(stored["refreshToken"], "rt-2");
  // The scope string "a  b" is stored as a list of exactly two entries.
  EXPECT_EQ(stored["scopes"], Json::array({"a", "b"}));
  auto body = Json::parse(standin.seen().front().body);
  EXPECT_EQ(body["grant_type"], "refresh_token");
  EXPECT_EQ(body["refresh_token"], "rt-1");
  // The row holds the new login: the next caller finds it fresh and sends nothing.
  auto again = refresh_claude_oauth_token(gates, ep, *api_profiles::get_api_profile_by_id(database, "c1").value(),
                                          std::nullopt, database);
  ASSERT_TRUE(again.credentials);
  EXPECT_EQ(standin.count("POST /v1/oauth/token"), 1u);
}

TEST_F(RefreshTest, RenewsOnceUnderTwoProcesses) {
  add(login("old", now_ms()), std::string("r@x.test"));
  standin.route("POST /v1/oauth/token", granted(std::chrono::milliseconds(600)));
  auto run_child = [&](std::string& out) {
    // The link is resolved here because /proc/self names whichever process reads it. The child is
    // this same test program, switched to its other role by the variables below.
    process::Command c(std::filesystem::read_symlink("/proc/self/exe").string());
    c.env["BRINVEL_QUOTA_REFRESH_CHILD"] = dir.path().string();
    c.env["BRINVEL_QUOTA_TOKEN_URL"] = ep.token_urls[0];
    process::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(c, o);
    // The child's last line is its answer (gtest prints its banner first).
    std::string printed(text::trim(r.ok() ? r->out : ""));
    // Keeps what follows the last line break: "banner\nnew" gives "new". Output without a break is
    // taken whole.
    printed = printed.substr(printed.rfind('\n') == std::string::npos ? 0 : printed.rfind('\n') + 1);
    // A failure is put into the answer text, so the comparison with "new" prints its cause.
    out = r.ok() && r->status.success()
              ? printed
              : "failed: " + (r.ok() ? r->err + r->out : r.error().message.shown(words_for_test()));
  };
  std::string one, two;
  std::thread t1([&] { run_child(one); });
  std::thread t2([&] { run_child(two); });
  t1.join();
  t2.join();
  EXPECT_EQ(one, "new");
  EXPECT_EQ(two, "new");
  EXPECT_EQ(standin.count("POST /v1/oauth/token"), 1u);
}

TEST_F(RefreshTest, AnswersOfTheTokenEndpoints) {
  struct Case {
    const char* name;
    Route primary, secondary;
    RefreshOutcome::Type type;
    std::optional<RefreshErrorKind> kind;
    std::size_t secondary_calls;
  };
  // An invalid_grant is final, as the refresh token itself is refused, so the second endpoint must
  // not be asked. A server error or an unreadable body moves on to it, and only when both fail is
  // the error temporary.
  const Case cases[] = {
      {"invalid grant stops at once",
       {400, R"({"error":"invalid_grant"})"},
       granted(),
       RefreshOutcome::Type::Error,
       RefreshErrorKind::Invalid,
       0},
      {"server error then good", {500, "boom"}, granted(), RefreshOutcome::Type::Credentials, std::nullopt, 1},
      {"not JSON then good", {200, "<html>"}, granted(), RefreshOutcome::Type::Credentials, std::nullopt, 1},
      {"both fail", {503, "down"}, {502, "down"}, RefreshOutcome::Type::Error, RefreshErrorKind::Temporary, 1},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    auto p = add(login("old", now_ms()), std::nullopt);
    standin.route("POST /v1/oauth/token", c.primary);
    standin.route("POST /b/v1/oauth/token", c.secondary);
    auto r = refresh_claude_oauth_token(gates, ep, p, std::nullopt, database);
    EXPECT_EQ(r.type, c.type) << c.name;
    if (c.kind) {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->kind, *c.kind) << c.name;
    }
    EXPECT_EQ(standin.count("POST /b/v1/oauth/token") - before, c.secondary_calls) << c.name;
    before = standin.count("POST /b/v1/oauth/token");
    // Makes room for the next add of c1. The lock is released at the end of each turn, before the
    // next one uses the database.
    auto g = db::lock_conn(database.conn);
    ASSERT_TRUE((*g)->execute("DELETE FROM api_profiles").ok());
  }
  // The input has 301 bytes and is cut to 200 plus the ellipsis, which is measured in bytes and
  // not as one character.
  EXPECT_EQ(refresh_response_snippet(std::string(150, 'a') + "\n" + std::string(150, 'b')).size(),
            200 + std::string("…").size());
}

TEST_F(RefreshTest, FreshCredentialsAndDeletedProfile) {
  // The margin lies at about two minutes: 119.95 seconds left is too little, 125 is enough. The
  // second case has some seconds to spare because now_ms() is read again after the login is built.
  EXPECT_FALSE(credentials_fresh(login("a", now_ms() + 120000 - 50), now_ms()));
  EXPECT_TRUE(credentials_fresh(login("a", now_ms() + 125000), now_ms()));
  auto p = add(login("old", now_ms()), std::string("gone@x.test"));
  {
    // The inner block gives the connection back before the renewal needs the database.
    auto g = db::lock_conn(database.conn);
    ASSERT_TRUE((*g)->execute("DELETE FROM api_profiles").ok());
  }
  standin.route("POST /v1/oauth/token", granted());
  // p outlives its row. The endpoint grants the renewal, and only the write to the row fails,
  // which has an outcome type of its own because the old refresh token is spent by then.
  auto r = refresh_claude_oauth_token(gates, ep, p, std::nullopt, database);
  EXPECT_EQ(r.type, RefreshOutcome::Type::WriteBackFailed);
  EXPECT_NE(r.write_back_message.shown(words_for_test()).find("API 档案 'c1' 不存在，凭据回写失败"), std::string::npos);
  // The vault already holds the new login.
  auto again = profile_oauth_envelope(p);
  ASSERT_TRUE(again);
  // p was not changed since it was added, so the new token is found through the vault; a lost row
  // does not lose the rotated login.
  EXPECT_EQ(access_of(again->first), "new");
}

class DiscoveryTest : public QuotaFixture {
 protected:
  void add(const std::string& id, const std::string& tool, const std::string& provider, const std::string& auth,
           const std::optional<std::string>& payload, const std::string& key = "") {
    db::ApiProfile p;
    p.id = id;
    p.name = id;
    p.tool_id = tool;
    p.provider = provider;
    p.auth_type = auth;
    p.api_key = key;
    p.oauth_payload = payload;
    ASSERT_TRUE(db::insert_api_profile_row(database, p).ok());
  }
  // The expiry is about 2 hours 46 minutes ahead, well clear of the freshness margin.
  std::string envelope(const std::string& email) {
    return *api_profiles::build_claude_oauth_envelope(login("t", now_ms() + 9999999), email);
  }
};

TEST_F(DiscoveryTest, ClaudeAccountsMergedByKey) {
  write(claude() / ".credentials.json", login("live", now_ms() + 9999999));
  write(claude() / ".claude.json", R"({"oauthAccount":{"emailAddress":"Ann@X.test"}})");
  add("p1", "claude-code", "anthropic-oauth", "oauth", envelope("ann@x.test"));
  add("p2", "claude-code", "anthropic-oauth", "oauth", envelope("bob@x.test"));
  add("p3", "claude-code", "minimax", "api_key", std::nullopt, "mm");
  // The live login and p1 are one account, because the key ignores case in the address. p2 gets
  // its own entry, and p3 is absent since its minimax provider puts it under that tool.
  auto d = discover_quota_accounts(database, "claude-code");
  EXPECT_FALSE(d.incomplete);
  ASSERT_EQ(d.accounts.size(), 2u);
  EXPECT_EQ(d.accounts[0].account_key, "claude-code:ann@x.test");
  EXPECT_EQ(d.accounts[0].email, "Ann@X.test");
  EXPECT_TRUE(d.accounts[0].is_live_login);
  EXPECT_EQ(d.accounts[0].profile_ids, std::vector<std::string>{"p1"});
  // The entry is read through the live login, so p1 is listed among its profiles but is not the
  // one to probe with. Once signed out, the same account names p1 as its profile.
  EXPECT_FALSE(d.accounts[0].profile_id.has_value());
  EXPECT_EQ(d.accounts[1].profile_id, "p2");
  EXPECT_FALSE(d.accounts[1].is_live_login);

  auto mm = discover_quota_accounts(database, "minimax");
  ASSERT_EQ(mm.accounts.size(), 1u);
  EXPECT_EQ(mm.accounts[0].account_key, "minimax:profile:p3");

  // Signed out (blank token): the first profile creates the entry of its account.
  write(claude() / ".credentials.json", login("   ", 0));
  d = discover_quota_accounts(database, "claude-code");
  ASSERT_EQ(d.accounts.size(), 2u);
  EXPECT_EQ(d.accounts[0].profile_id, "p1");
  EXPECT_FALSE(d.accounts[0].is_live_login);
}

TEST_F(DiscoveryTest, LiveOnlyToolsAndKeys) {
  // A stored Codex profile alone gives no account, because the tool's quota can be read only for
  // the current login.
  add("cx", "codex", "openai", "oauth", std::nullopt);
  EXPECT_TRUE(discover_quota_accounts(database, "codex").accounts.empty()) << "signed out";
  EXPECT_TRUE(discover_quota_accounts(database, "gemini").accounts.empty());
  add("k1", "kimi-code", "kimi", "api_key", std::nullopt, "sk-1");
  add("k2", "kimi-code", "kimi", "api_key", std::nullopt, "sk-2");
  auto kimi = discover_quota_accounts(database, "kimi-code");
  ASSERT_EQ(kimi.accounts.size(), 2u);
  EXPECT_EQ(kimi.accounts[1].account_key, "kimi-code:profile:k2");
  // Only an entry of type api counts as a key, so this oauth one yields no account although it has
  // a key field.
  write(dir / "data/opencode/auth.json", R"({"opencode-go":{"type":"oauth","key":"x"}})");
  EXPECT_TRUE(discover_quota_accounts(database, "opencode").accounts.empty());
  // A blank variable must not hide the key in the file, which is then trimmed from " ok " to "ok".
  env.set("OPENCODE_GO_API_KEY", "  ");
  write(dir / "data/opencode/auth.json", R"({"opencode-go":{"type":"api","key":" ok "}})");
  EXPECT_EQ(opencode_go_api_key(), "ok");
  auto oc = discover_quota_accounts(database, "opencode");
  ASSERT_EQ(oc.accounts.size(), 1u);
  EXPECT_EQ(oc.accounts[0].email, "zen/go");
  EXPECT_TRUE(oc.accounts[0].is_live_login);
  // The entry a has a blank key and is passed over, and b supplies the account. Its address goes
  // into the account key in lower case.
  write(dir / "grok/auth.json", R"({"b":{"key":"k","email":"G@x.test"},"a":{"key":" "}})");
  auto grok = discover_quota_accounts(database, "grok");
  ASSERT_EQ(grok.accounts.size(), 1u);
  EXPECT_EQ(grok.accounts[0].account_key, "grok:g@x.test");
}

}  // namespace
}  // namespace brinvel::quota

namespace brinvel::quota {
namespace {

// The renewal the Claude model list asks for, through the monitor's service.
TEST_F(RefreshTest, LoginRefresherOfTheModelList) {
  auto p = add(login("old", now_ms()), std::string("m@x.test"));
  // The service asks the function for its deps at each need, and the function reads ep from the
  // fixture, so the service must not outlive the test. Only the Claude endpoints are filled in.
  QuotaService service(
      database,
      [this](const std::string&) {
        ProbeDeps d;
        d.claude = ep;
        return d;
      },
      nullptr);
  // The calls go through the interface the model list sees, not through the service's own type.
  api_profiles::ClaudeLoginRefresher& refresher = service;
  standin.route("POST /v1/oauth/token", {400, R"({"error":"invalid_grant"})"});
  auto refused = refresher.fresh_credentials(p, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("登录凭据已失效，需要重新登录: ", 0), 0u) << refused.error().text().shown(words_for_test());
  // The same profile is tried again after the refusal. An earlier invalid_grant must not be
  // remembered in a way that blocks a later renewal.
  standin.route("POST /v1/oauth/token", granted());
  auto renewed = refresher.fresh_credentials(p, std::nullopt);
  ASSERT_TRUE(renewed.ok() && *renewed);
  EXPECT_EQ(access_of(**renewed), "new");
}

}  // namespace
}  // namespace brinvel::quota
