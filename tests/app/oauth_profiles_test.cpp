/*
 * Checks how stored OAuth profiles are reconciled with a shared credential vault, and how two
 * small readers pull an account and a token out of Claude's JSON. Each vault test builds a fixture
 * that sets the process-wide master key and vault directory, fills the profile table and sometimes
 * the vault file, then runs the reconciliation and compares its count and the file it leaves. The
 * payload builders let a case choose the account and the expiry, which decide the vault key and
 * the winning copy. The reader tests are plain tables without a fixture.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/oauth_profiles.h"
#include "base/encoding.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "database/vault.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::TempDir;
using testing::read_text;

// Every copy carries its own token text, so a comparison shows which one survived: "vault-a" also
// yields the refresh token "r-vault-a".
std::string claude_credentials(const std::string& token, std::int64_t expires_at) {
  return Json{{"claudeAiOauth", {{"accessToken", token}, {"refreshToken", "r-" + token}, {"expiresAt", expires_at}}}}
      .dump();
}

// The credentials stay a string inside the JSON, so the vault can be compared with them byte for
// byte. The email is a Json value so that a case can pass nullptr for a login without an account.
std::string envelope(const std::string& credentials, const Json& email) {
  return Json{{"v", 1}, {"credentials", credentials}, {"email", email}}.dump();
}

// Codex logins carry no envelope: the account sits in the claims, the middle part of the id token.
// The signature is the plain text "sig", so the email has to be read without verifying it.
std::string codex_auth(const std::string& email, std::int64_t exp) {
  auto claims = Json{{"email", email}, {"exp", exp}}.dump();
  auto token = encoding::base64url_encode(R"({"alg":"none"})") + "." + encoding::base64url_encode(claims) + ".sig";
  return Json{{"tokens", {{"id_token", token}, {"access_token", "codex-access"}}}}.dump();
}

// A data directory with its own master key and database, and a vault beside it.
struct VaultFixture {
  TempDir dir;
  db::Database db;
  // Initialised from dir, so it must stay declared after it.
  stdfs::path vault = dir / "shared-credentials";

  // The key and the vault directory belong to the process, so leftovers of an earlier test are
  // cleared first. The key has to be installed before add() can seal a payload.
  VaultFixture() {
    db::testing::clear_master_key();
    db::testing::reset_credential_vault_dir();
    EXPECT_TRUE(db::install_master_key(dir.path()).ok());
    auto opened = db::Database::open((dir / "sessions.db").string());
    // A gtest ASSERT cannot be used in a constructor; throwing keeps the test from going on with a
    // database that did not open.
    if (!opened.ok()) throw std::runtime_error(opened.error().text().shown(words_for_test()));
    db = std::move(opened).value();
    stdfs::create_directories(vault);
    db::set_credential_vault_dir(vault, "prod");
  }
  ~VaultFixture() { db::testing::reset_credential_vault_dir(); }

  // A profile whose payload is sealed unless `raw` says to store it as given.
  void add(const std::string& id, const std::string& tool, const std::string& auth_type,
           const std::optional<std::string>& payload, bool raw = false) {
    db::ApiProfile p;
    p.id = id;
    p.name = id;
    p.provider = "p";
    p.tool_id = tool;
    p.auth_type = auth_type;
    // No payload leaves the field unset. The raw form lets a case store text that looks sealed but
    // does not open under this fixture's key.
    if (payload) p.oauth_payload = raw ? *payload : db::encrypt_secret(*payload).value();
    ASSERT_TRUE(db::insert_api_profile_row(db, p).ok()) << id;
  }

  // Saving takes the held lock as an argument. The lock is local to this helper, so it is gone
  // before a test starts the reconciliation.
  void seed_vault(const std::string& key, const std::string& credentials) {
    auto lock = db::acquire_vault_lock();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(db::save_vault_file(*lock, key, credentials, std::nullopt).ok());
  }
};

TEST(VaultReconciliation, OffersEachReadableLoginAndKeepsTheFresherCopy) {
  VaultFixture f;
  const auto older_in_vault = claude_credentials("vault-a", 2000);
  const auto newer_in_vault = claude_credentials("vault-b", 9000);
  f.seed_vault("claude-code:a@x.com", older_in_vault);
  f.seed_vault("claude-code:b@x.com", newer_in_vault);

  struct Case {
    const char* id;
    const char* tool;
    const char* auth_type;
    std::optional<std::string> payload;
    bool raw;
    // The vault entry expected afterwards (key, credentials); no key when the case writes nothing.
    std::optional<std::string> key;
    std::string vault_credentials;
  };
  const auto a = claude_credentials("prof-a", 5000);
  const auto c = claude_credentials("prof-c", 5000);
  const auto d = codex_auth("d@x.com", 1700000000);
  const std::vector<Case> cases = {
      {"vault older: replaced", "claude-code", "oauth", envelope(a, "a@x.com"), false, "claude-code:a@x.com", a},
      {"vault newer: kept", "claude-code", "oauth", envelope(claude_credentials("prof-b", 5000), " b@x.com "), false,
       "claude-code:b@x.com", newer_in_vault},
      {"not in vault: added", "claude-code", "oauth", envelope(c, "c@x.com"), false, "claude-code:c@x.com", c},
      {"codex login: added", "codex", "oauth", d, false, "codex:d@x.com", d},
      {"no account: offered, not written", "claude-code", "oauth", envelope(a, nullptr), false, {}, ""},
      {"sealed under another key", "claude-code", "oauth", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true, {}, ""},
      {"not an envelope", "claude-code", "oauth", R"({"token":"x"})", false, {}, ""},
      {"key profile", "claude-code", "api_key", envelope(a, "e@x.com"), false, {}, ""},
      {"oauth without payload", "claude-code", "oauth", std::nullopt, false, {}, ""},
      {"tool the vault does not keep", "gemini", "oauth", envelope(a, "g@x.com"), false, {}, ""},
  };
  for (const auto& k : cases) f.add(k.id, k.tool, k.auth_type, k.payload, k.raw);

  // Counts logins offered, not entries written: a, b, c, the codex login and the one without an
  // account make 5. The b login counts although the vault keeps its own copy; the other five rows
  // are skipped.
  EXPECT_EQ(reconcile_oauth_profiles_with_vault(f.db), 5u);

  auto vault = db::load_vault_file();
  std::set<std::string> expected_keys;
  for (const auto& k : cases) {
    if (!k.key) continue;
    expected_keys.insert(*k.key);
    ASSERT_TRUE(vault.count(*k.key)) << k.id;
    EXPECT_EQ(vault.at(*k.key).credentials, k.vault_credentials) << k.id;
  }
  std::set<std::string> keys;
  for (const auto& [key, entry] : vault) keys.insert(key);
  EXPECT_EQ(keys, expected_keys);
  // The vault file holds the logins sealed, never in the clear.
  auto sealed = read_text(f.vault / "vault.json");
  EXPECT_TRUE(db::is_encrypted_value(sealed));
  // The token "prof-a" belongs to a login that was just written, so an unsealed file would contain
  // it.
  EXPECT_EQ(sealed.find("prof-a"), std::string::npos);
}

TEST(VaultReconciliation, DoesNothingWhenTheVaultIsOffOrProfilesCannotBeRead) {
  {
    VaultFixture f;
    f.add("p", "claude-code", "oauth", envelope(claude_credentials("t", 5), "a@x.com"));
    // Switched off only after a usable profile is stored, so the 0 comes from the missing vault
    // and not from an empty table.
    db::testing::reset_credential_vault_dir();
    EXPECT_EQ(reconcile_oauth_profiles_with_vault(f.db), 0u) << "vault off";
    EXPECT_FALSE(stdfs::exists(f.vault / "vault.json")) << "vault off";
  }
  {
    VaultFixture f;
    f.add("p", "claude-code", "oauth", envelope(claude_credentials("t", 5), "a@x.com"));
    {
      // The guard lives in its own block so the connection is free again before the reconciliation
      // reads from it.
      auto guard = db::lock_conn(f.db.conn);
      ASSERT_TRUE(guard.ok());
      ASSERT_TRUE((*guard)->exec("ALTER TABLE api_profiles RENAME TO api_profiles_gone").ok());
    }
    EXPECT_EQ(reconcile_oauth_profiles_with_vault(f.db), 0u) << "unreadable profiles";
    EXPECT_FALSE(stdfs::exists(f.vault / "vault.json")) << "unreadable profiles";
  }
}

// The nested address wins over the top-level one, which is used only when the nested one is
// absent. A nested address of the wrong type, such as 7, gives no email at all instead of falling
// back.
TEST(ClaudeAccountReaders, EmailAndAccessToken) {
  struct EmailCase {
    const char* json;
    std::optional<std::string> email;
  };
  const std::vector<EmailCase> emails = {
      {R"({"oauthAccount":{"emailAddress":"a@x.com"},"email":"b@x.com"})", "a@x.com"},
      {R"({"oauthAccount":{"other":1},"email":"b@x.com"})", "b@x.com"},
      {R"({"email":"b@x.com"})", "b@x.com"},
      {R"({"oauthAccount":{"emailAddress":7},"email":"b@x.com"})", std::nullopt},
      {R"({"oauthAccount":{}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : emails) EXPECT_EQ(claude_json_oauth_email(c.json), c.email) << c.json;

  struct TokenCase {
    const char* json;
    std::optional<std::string> token;
  };
  // Only a non-empty string under claudeAiOauth counts; a token at the top level is ignored.
  const std::vector<TokenCase> tokens = {
      {R"({"claudeAiOauth":{"accessToken":"tok"}})", "tok"},
      {R"({"claudeAiOauth":{"accessToken":""}})", std::nullopt},
      {R"({"claudeAiOauth":{"accessToken":5}})", std::nullopt},
      {R"({"accessToken":"tok"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : tokens) EXPECT_EQ(claude_oauth_access_token(c.json), c.token) << c.json;
}

}  // namespace
}  // namespace brinvel::app
