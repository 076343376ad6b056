// Claude Code accounts on a fixture configuration directory: switching to a
// login profile, the credential vault shared by two instances, adding a
// further account (prepare, finalize, abort), logging out and importing.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <chrono>

#include "api_profiles/claude_accounts.h"
#include "api_profiles/claude_login.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "database/vault.h"
#include "support.h"

namespace brinvel::api_profiles {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// Milliseconds since the Unix epoch, h hours from now; a negative h gives a time already past, as
// in_hours(-1) does for an expired token. The widening comes before the multiplication because h *
// 3600000 would overflow a 32-bit int from h = 597.
std::int64_t in_hours(int h) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         std::int64_t(h) * 3600000;
}

// Builds the text of a credential file. The refresh token is the access token with "r-" in front,
// so a search for "\"old\"" with its quotes matches the access token alone. The refresh expiry is
// left out unless it is given.
std::string creds(const std::string& token, std::int64_t expires, std::optional<std::int64_t> refresh_expires = {}) {
  Json o = {{"accessToken", token}, {"refreshToken", "r-" + token}, {"expiresAt", expires},
            {"subscriptionType", "max"}};
  if (refresh_expires) o["refreshTokenExpiresAt"] = *refresh_expires;
  return Json{{"claudeAiOauth", o}}.dump();
}

using brinvel::testing::mode_of;

// The vault is process-wide and set once: every test shares this directory,
// which goes when the test program ends.
const stdfs::path& vault_dir() {
  struct Dir {
    stdfs::path path;
    ~Dir() {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  };
  // The initialiser runs on the first call and returns the Dir as a temporary that is built in
  // place; a copy would delete the directory when it was destroyed.
  static const Dir dir = [] {
    char tmpl[] = "/tmp/brinvel-vault-XXXXXX";
    stdfs::path d = ::mkdtemp(tmpl);
    db::set_credential_vault_dir(d, "prod");
    return Dir{d};
  }();
  return dir.path;
}

// Gives a test a Claude directory and a database to work on, and helpers that play the two sides:
// login() writes what Claude Code leaves on disk, stored_login() puts a profile into the database.
// The read helpers go back to the disk or the database, so a check sees the state after the last
// operation.
class AccountsTest : public testing::ProfilesFixture {
 protected:
  void SetUp() override {
    ProfilesFixture::SetUp();
    // Called for its effect: the vault has to point at the shared temporary directory before a
    // test body stores or switches a login.
    vault_dir();
  }
  // The email stands in .claude.json twice, at the top and inside oauthAccount, and both have to
  // follow a switch or a logout. "theme" stands for a user setting that must survive them.
  void login(const std::string& email, const std::string& credentials) {
    testing::write_text(claude() / ".credentials.json", credentials);
    ::chmod((claude() / ".credentials.json").c_str(), 0600);
    testing::write_text(claude() / ".claude.json",
                        Json{{"oauthAccount", {{"emailAddress", email}, {"uuid", "u-1"}}}, {"email", email},
                             {"theme", "dark"}}
                            .dump());
  }
  Json claude_json() { return Json::parse(testing::read_text(claude() / ".claude.json")); }
  // A unique account per test: the vault outlives each test.
  std::string account(const std::string& who) {
    // The running test's name is part of the address: account("bob") in two tests gives two vault
    // keys, so a login left by one cannot count as the fresher copy in the other.
    return who + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "@example.test";
  }
  // The id comes from the name, so two logins stored in one test need different names. The row is
  // read back from the database, so the caller gets the payload as it was stored, not as it was
  // built here.
  ApiProfile stored_login(const std::string& name, const std::string& credentials, const std::string& email) {
    ApiProfile p;
    p.id = name + "-id";
    p.name = name;
    p.provider = "anthropic-oauth";
    p.tool_id = "claude-code";
    p.auth_type = "oauth";
    p.oauth_payload = *build_claude_oauth_envelope(credentials, email);
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    return *get_api_profile_by_id(database, p.id).value();
  }
  // Undoes the storing in reverse order: the payload is decrypted, then the envelope is parsed for
  // the credential text inside it.
  std::string payload_credentials(const std::string& id) {
    auto p = get_api_profile_by_id(database, id).value();
    return parse_envelope(*db::decrypt_secret(*p->oauth_payload)).value().credentials;
  }
};

TEST_F(AccountsTest, SwitchingToALoginWritesItPrivatelyAndCleansTheKeyVariables) {
  const std::string alice = account("alice");
  // The settings start with both variables of an API key setup, an old-style "apiKey" and an
  // unrelated KEEP. The first three have to go when a login takes over; KEEP shows that the rest
  // of env is left alone.
  testing::write_text(claude() / "settings.json",
                      R"({"env":{"ANTHROPIC_API_KEY":"sk-x","ANTHROPIC_BASE_URL":"https://x.test","KEEP":"1"},"apiKey":"k"})");
  const std::string login_text = creds("tok-a", in_hours(5));
  auto p = stored_login("alice", login_text, alice);
  ASSERT_TRUE(switch_api_profile(database, p.id, std::nullopt, false).ok());
  // The credential text is compared whole: it reaches the disk byte for byte, not parsed and
  // written again.
  EXPECT_EQ(testing::read_text(claude() / ".credentials.json"), login_text);
  EXPECT_EQ(mode_of(claude() / ".credentials.json"), 0600u);
  EXPECT_EQ(claude_json()["email"], alice);
  EXPECT_EQ(claude_json()["oauthAccount"]["emailAddress"], alice);
  Json s = Json::parse(testing::read_text(claude() / "settings.json"));
  EXPECT_FALSE(s["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(s["env"].contains("ANTHROPIC_BASE_URL"));
  EXPECT_EQ(s["env"]["KEEP"], "1");
  EXPECT_FALSE(s.contains("apiKey"));
  EXPECT_TRUE(get_api_profile_by_id(database, p.id).value()->is_active);
}

// The file on disk at the start and the first three written logins are each replaced in turn,
// which is four replacements; three backups remaining shows that their number is capped.
TEST_F(AccountsTest, AnExistingPrivateCredentialFileStaysPrivateAndKeepsThreeBackups) {
  const std::string bob = account("bob");
  login(bob, creds("tok-0", in_hours(1)));
  for (int i = 1; i <= 4; ++i) {
    auto p = stored_login("b" + std::to_string(i), creds("tok-" + std::to_string(i), in_hours(2)), bob);
    // Calls the file-writing step directly with the envelope resolved from the stored row, so no
    // active mark in the database is involved.
    ASSERT_TRUE(switch_claude_profile(*resolve_claude_oauth_envelope(p), false).ok());
    EXPECT_EQ(mode_of(claude() / ".credentials.json"), 0600u);
  }
  int backups = 0;
  // Matching at position 0 is a prefix test; the live .credentials.json lacks ".bak." and is not
  // counted.
  for (auto& e : stdfs::directory_iterator(claude()))
    if (e.path().filename().string().rfind(".credentials.json.bak.", 0) == 0) {
      ++backups;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  EXPECT_EQ(backups, 3);
}

TEST_F(AccountsTest, AnExpiredRefreshTokenRefusesWithItsCodeUnlessForced) {
  // Another account is logged in: the disk never replaces carol's stored login.
  const std::string carol = account("carol");
  login(account("someone"), creds("old", in_hours(1)));
  // The access token is good for another hour while the refresh token ran out an hour ago, so the
  // refusal rests on the refresh expiry alone.
  auto p = stored_login("carol", creds("new", in_hours(1), in_hours(-1)), carol);
  auto refused = switch_api_profile(database, p.id, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text().shown(words_for_test()), StartsWith("[OAUTH_REFRESH_EXPIRED]"));
  // A refusal leaves both sides as they were: the other account's login on disk and the profile
  // not active.
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json"), HasSubstr("\"old\""));
  EXPECT_FALSE(get_api_profile_by_id(database, p.id).value()->is_active);
  // The last argument forces the switch, and the same expired login is then written.
  ASSERT_TRUE(switch_api_profile(database, p.id, std::nullopt, true).ok());
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json"), HasSubstr("\"new\""));
}

TEST_F(AccountsTest, AnUnparsableClaudeJsonIsNeverOverwritten) {
  const std::string dan = account("dan");
  testing::write_text(claude() / ".claude.json", "{not json");
  auto p = stored_login("dan", creds("t", in_hours(1)), dan);
  // The login itself is valid, so the failure comes from the broken .claude.json. That file has to
  // keep its exact text, since replacing it would lose whatever the user had in it.
  auto r = switch_api_profile(database, p.id, std::nullopt, false);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("拒绝覆盖以保护用户配置"));
  EXPECT_EQ(testing::read_text(claude() / ".claude.json"), "{not json");
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json"));  // the snapshot put the state back
}

// Two instances: their own data directory, master key, database and Claude
// directory; one vault. The login Claude Code refreshed in the first instance
// is what the second writes when it switches to its older copy of the account.
TEST_F(AccountsTest, TheFreshestLoginTravelsBetweenTwoInstancesThroughTheVault) {
  const std::string erin = account("erin");
  const std::string first_creds = creds("erin-1", in_hours(1));
  // The refreshed login differs in its token and expires later, in eight hours against one.
  const std::string refreshed = creds("erin-2", in_hours(8));
  // Instance A (the fixture's data directory): the login is imported, then Claude Code refreshes it.
  login(erin, first_creds);
  auto imported = import_claude_oauth_as_profile(database, "erin");
  ASSERT_TRUE(imported.ok()) << imported.error().text().shown(words_for_test());
  testing::write_text(claude() / ".credentials.json", refreshed);
  // Returns true here because the login on disk had moved on from the stored one. The new text
  // then has to be in the profile's row and in the vault, under the key "claude-code:" plus the
  // email.
  auto rec = reconcile_oauth(database);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(*rec);
  EXPECT_EQ(payload_credentials(imported->id), refreshed);
  EXPECT_EQ(db::load_vault_file().at("claude-code:" + erin).credentials, refreshed);

  // Instance B: another data directory with its own key, database and Claude directory.
  const stdfs::path b = dir / "instance-1";
  stdfs::create_directories(b / "claude");
  // The master key is held by the process, so the first one is cleared before B's is installed.
  // From here on A's database is not read again, as its secrets belong to the other key; the vault
  // is still read below, so it does not depend on an instance's key.
  db::testing::clear_master_key();
  ASSERT_TRUE(db::install_master_key(b).ok());
  auto opened = db::Database::open((b / "sessions.db").string());
  ASSERT_TRUE(opened.ok());
  db::Database other = std::move(*opened);
  // Points the Claude directory at B's; the checks that follow name b / "claude" in full.
  env.set("CLAUDE_CONFIG_DIR", (b / "claude").string());
  ApiProfile old;
  old.id = "erin-b";
  old.name = "erin (b)";
  old.provider = "anthropic-oauth";
  old.tool_id = "claude-code";
  old.auth_type = "oauth";
  // B's copy holds the login from before the refresh, so the refreshed text found on disk after
  // the switch can have come only through the vault.
  old.oauth_payload = *build_claude_oauth_envelope(first_creds, erin);
  ASSERT_TRUE(db::insert_api_profile_row(other, old).ok());
  ASSERT_TRUE(switch_api_profile(other, old.id, std::nullopt, false).ok());
  EXPECT_EQ(testing::read_text(b / "claude" / ".credentials.json"), refreshed);
  EXPECT_EQ(mode_of(b / "claude" / ".credentials.json"), 0600u);
  // An older copy offered later never replaces the vault's fresher one.
  vault_refresh_profile_credentials("claude-code", erin, first_creds);
  EXPECT_EQ(db::load_vault_file().at("claude-code:" + erin).credentials, refreshed);
}

// Goes through the whole sequence: prepare saves the present login as a profile and sets its files
// aside, the user logs in, finalize stores the new login and drops the files set aside. A finalize
// that comes too early must leave the way back open.
TEST_F(AccountsTest, AddingAnAccountKeepsTheOldLoginUntilTheNewOneIsStored) {
  const std::string fay = account("fay"), gus = account("gus");
  const std::string fay_creds = creds("fay", in_hours(3));
  login(fay, fay_creds);
  auto prepared = prepare_new_account_login(database, nullptr, std::nullopt);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text().shown(words_for_test());
  // Tells that fay's login was saved as a profile without being asked for; that profile is counted
  // further down.
  EXPECT_TRUE(prepared->silentImported);
  EXPECT_EQ(prepared->claudeConfigDir, claude().string());
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json"));
  EXPECT_EQ(testing::read_text(claude() / ".credentials.json.adding-new"), fay_creds);
  EXPECT_EQ(mode_of(claude() / ".credentials.json.adding-new"), 0600u);
  // Only the identity is taken out of .claude.json; the user's settings stay in place during the
  // new login.
  EXPECT_FALSE(claude_json().contains("email"));
  EXPECT_EQ(claude_json()["theme"], "dark");

  // No new credential file exists yet, so finalize fails and keeps the copy set aside, from which
  // the old login can still be restored.
  auto early = finalize_new_account_login(database, nullptr, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text().shown(words_for_test()), "尚未检测到新登录的凭证（请在内置终端完成 claude /login）");
  EXPECT_TRUE(stdfs::exists(claude() / ".credentials.json.adding-new"));

  const std::string gus_creds = creds("gus", in_hours(4));
  login(gus, gus_creds);  // the user's own `claude /login`
  // The name is trimmed, so "  Gus  " is stored as "Gus".
  auto done = finalize_new_account_login(database, nullptr, std::string("  Gus  "), std::nullopt, std::nullopt);
  ASSERT_TRUE(done.ok()) << done.error().text().shown(words_for_test());
  EXPECT_EQ(done->name, "Gus");
  EXPECT_TRUE(done->is_active);
  EXPECT_EQ(done->provider, "anthropic-oauth");
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json.adding-new"));
  EXPECT_FALSE(stdfs::exists(claude() / ".claude.json.adding-new"));
  EXPECT_EQ(payload_credentials(done->id), gus_creds);
  EXPECT_EQ(db::load_vault_file().at("claude-code:" + gus).credentials, gus_creds);
  auto all = list_claude_code_profiles_local(database).value();
  ASSERT_EQ(all.size(), 2u);  // fay saved before the new login, and gus
  // The profile saved by prepare had no name given, so it carries the account's email.
  EXPECT_EQ(all[0].name, fay);

  // The same account again replaces the payload of its profile, no new one.
  login(gus, creds("gus-again", in_hours(6)));
  // The profile is found by its account. With no name passed the old one, "Gus", stays, while the
  // model that is passed, "opus", is taken over; the list keeps its two entries.
  auto again = finalize_new_account_login(database, nullptr, std::nullopt, std::nullopt, std::string("opus"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, done->id);
  EXPECT_EQ(again->name, "Gus");
  EXPECT_EQ(again->model, "opus");
  EXPECT_EQ(list_claude_code_profiles_local(database).value().size(), 2u);
}

TEST_F(AccountsTest, AbortPutsTheOldLoginBackAndKeepsTheAbandonedOnePrivately) {
  const std::string hal = account("hal");
  login(hal, creds("hal", in_hours(3)));
  ASSERT_TRUE(prepare_new_account_login(database, nullptr, std::nullopt).ok());
  // Plays a new login that was made but never finalized, so the abort has two logins to deal with.
  testing::write_text(claude() / ".credentials.json", creds("abandoned", in_hours(1)));
  ASSERT_TRUE(abort_new_account_login(nullptr, std::nullopt).ok());
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json"), HasSubstr("\"hal\""));
  EXPECT_EQ(mode_of(claude() / ".credentials.json"), 0600u);
  EXPECT_EQ(claude_json()["email"], hal);
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json.adding-new"));
  EXPECT_FALSE(stdfs::exists(claude() / ".claude.json.adding-new"));
  bool kept = false;
  // The abandoned login is moved to a name of its own instead of being deleted, and it holds
  // tokens, so it needs mode 0600 as much as the live file.
  for (auto& e : stdfs::directory_iterator(claude()))
    if (e.path().filename().string().rfind(".credentials.json.aborted.", 0) == 0) {
      kept = true;
      EXPECT_THAT(testing::read_text(e.path()), HasSubstr("abandoned"));
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
  EXPECT_TRUE(kept);

  // A second prepare archives the first attempt's sidecars instead of overwriting them.
  ASSERT_TRUE(prepare_new_account_login(database, nullptr, std::nullopt).ok());
  testing::write_text(claude() / ".credentials.json", creds("half", in_hours(1)));
  // This prepare finds the files set aside by the previous one still in place and has to move them
  // away first, because they hold the only set-aside copy of the earlier login.
  ASSERT_TRUE(prepare_new_account_login(database, nullptr, std::nullopt).ok());
  int archived = 0;
  for (auto& e : stdfs::directory_iterator(claude())) {
    auto name = e.path().filename().string();
    // The dot after "adding-new" keeps the current files out of the count. Two are expected: one
    // archived credential file and one archived .claude.json.
    if (name.rfind(".credentials.json.adding-new.", 0) == 0 || name.rfind(".claude.json.adding-new.", 0) == 0)
      ++archived;
  }
  EXPECT_EQ(archived, 2);
  // The current set-aside copy holds the login that was on disk when the second prepare began.
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json.adding-new"), HasSubstr("half"));
}

// .claude.json kept by a dotfile manager (a link to its own copy, left 0644):
// the copy set aside while a new login is made and the file put back on an
// abort are written whole, privately, through the link, which stays a link.
TEST_F(AccountsTest, AbortPutsALinkedClaudeJsonBackThroughItsLinkPrivately) {
  const std::string kim = account("kim");
  login(kim, creds("kim", in_hours(3)));
  const stdfs::path kept = dir / "dotfiles" / "claude.json";
  stdfs::create_directories(kept.parent_path());
  // The real file moves into the dotfiles directory and a link takes its old name. A write that
  // renamed a new file over that name would replace the link, which the is_symlink check after the
  // abort would show.
  stdfs::rename(claude() / ".claude.json", kept);
  ::chmod(kept.c_str(), 0644);
  stdfs::create_symlink(kept, claude() / ".claude.json");

  ASSERT_TRUE(prepare_new_account_login(database, nullptr, std::nullopt).ok());
  // The copy must be private even though the file it was made from is 0644.
  EXPECT_EQ(mode_of(claude() / ".claude.json.adding-new"), 0600u);
  EXPECT_EQ(Json::parse(testing::read_text(claude() / ".claude.json.adding-new"))["email"], kim);
  EXPECT_FALSE(claude_json().contains("email"));

  ASSERT_TRUE(abort_new_account_login(nullptr, std::nullopt).ok());
  EXPECT_TRUE(stdfs::is_symlink(claude() / ".claude.json"));
  EXPECT_EQ(Json::parse(testing::read_text(kept))["email"], kim);
  // The restore also tightens the linked file itself, from 0644 to 0600.
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_FALSE(stdfs::exists(claude() / ".claude.json.adding-new"));
}

TEST_F(AccountsTest, PreparingRefusesAClaudeJsonThatIsNotAnObject) {
  login(account("ivy"), creds("ivy", in_hours(1)));
  // An array is valid JSON, so this goes past a parse check and tests the demand for an object,
  // from which the account's keys can be removed.
  testing::write_text(claude() / ".claude.json", "[1,2]");
  auto r = prepare_new_account_login(database, nullptr, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), ".claude.json 顶层不是 JSON 对象，拒绝覆盖");
  EXPECT_EQ(testing::read_text(claude() / ".claude.json"), "[1,2]");
  EXPECT_TRUE(stdfs::exists(claude() / ".credentials.json"));
  // Refused before anything changed: no profile saved, no copy set aside.
  EXPECT_TRUE(db::list_all_api_profiles(database.conn).value().empty());
  for (auto& e : stdfs::directory_iterator(claude()))
    EXPECT_EQ(e.path().filename().string().find("adding-new"), std::string::npos) << e.path();
}

TEST_F(AccountsTest, LoggingOutBacksUpRemovesAndRefusesRemoteHosts) {
  // Nothing there: nothing to do and no failure.
  EXPECT_TRUE(clear_claude_oauth_login_state(std::nullopt).ok());
  const std::string jo = account("jo");
  login(jo, creds("jo", in_hours(1)));
  // "local" and no host both mean this machine; a name such as "remote:h1" is refused with the
  // command to run on that host.
  ASSERT_TRUE(clear_claude_oauth_login_state(std::string("local")).ok());
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json"));
  EXPECT_FALSE(claude_json().contains("email"));
  EXPECT_FALSE(claude_json().contains("oauthAccount"));
  // Logging out removes the identity keys and leaves the other settings.
  EXPECT_EQ(claude_json()["theme"], "dark");
  bool backed_up = false;
  for (auto& e : stdfs::directory_iterator(claude()))
    backed_up = backed_up || e.path().filename().string().rfind(".credentials.json.bak.", 0) == 0;
  EXPECT_TRUE(backed_up);
  auto remote = clear_claude_oauth_login_state(std::string("remote:h1"));
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().text().shown(words_for_test()), "远程 workspace 请在该主机终端执行 `claude /logout` 清除登录态");

  // Logs in again, because the logout above removed the credential file and the refusal has to be
  // seen to leave one in place.
  login(jo, creds("jo", in_hours(1)));
  testing::write_text(claude() / ".claude.json", "[]");
  auto arr = clear_claude_oauth_login_state(std::nullopt);
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().text().shown(words_for_test()), ".claude.json 顶层不是 JSON 对象，拒绝覆盖");
  EXPECT_EQ(testing::read_text(claude() / ".claude.json"), "[]");
  // The login was not set aside before the refusal.
  EXPECT_TRUE(stdfs::exists(claude() / ".credentials.json"));
}

TEST_F(AccountsTest, ImportingTheCurrentLogin) {
  // Each row has one thing wrong. The blank name comes with a good login, the second row has no
  // credential file, and the third has a file without claudeAiOauth.
  struct Case {
    const char* name;
    std::optional<std::string> credentials;
    const char* failure;
  } cases[] = {
      {"  ", creds("x", in_hours(1)), "档案名称不能为空"},
      {"mine", std::nullopt, "读取 Claude 凭证失败：本机未登录 OAuth 账号"},
      {"mine", std::string(R"({"apiKey":"sk"})"), "当前不是 Claude OAuth 模式（缺少 claudeAiOauth.accessToken）"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the file of the row before, so that the row without credentials really finds none.
    stdfs::remove(claude() / ".credentials.json", ec);
    if (c.credentials) testing::write_text(claude() / ".credentials.json", *c.credentials);
    auto r = import_claude_oauth_as_profile(database, c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.failure);
  }
  EXPECT_TRUE(list_claude_code_profiles_local(database).value().empty());
  const std::string kim = account("kim");
  login(kim, creds("kim", in_hours(1)));
  auto one = import_claude_oauth_as_profile(database, " Kim ");
  // Importing the same account under the same name makes a second profile with its own id, unlike
  // finalize_new_account_login, which updates the profile it finds. The names compare equal once "
  // Kim " is trimmed.
  auto two = import_claude_oauth_as_profile(database, "Kim");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->name, "Kim");
  // An import records the login already in use and does not mark the profile active.
  EXPECT_FALSE(one->is_active);
  EXPECT_NE(one->id, two->id);
  // The stored payload is encrypted, so neither the token nor the email can be read in it;
  // expected_account_email still gets the address from the profile.
  EXPECT_THAT(*one->oauth_payload, StartsWith("enc:v1:"));
  EXPECT_THAT(*one->oauth_payload, Not(HasSubstr("kim")));
  EXPECT_EQ(expected_account_email(*one), kim);
}

TEST_F(AccountsTest, AccountInfoAndAuthStatus) {
  // With nobody logged in the call succeeds and returns an empty optional; this is not an error.
  EXPECT_FALSE(get_claude_account_info(database, nullptr, std::nullopt, std::nullopt).value().has_value());
  const std::string lee = account("lee");
  // The expiry 1234 lies seconds after the epoch, long past, and is still reported as it stands.
  // The plan comes from subscriptionType, which creds() sets to "max".
  testing::write_text(claude() / ".credentials.json", creds("lee", 1234));
  testing::write_text(claude() / ".claude.json", Json{{"email", lee}}.dump());
  auto info = get_claude_account_info(database, nullptr, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, lee);
  EXPECT_EQ(info->plan, "max");
  EXPECT_EQ(info->expiresAt, 1234);
  ApiProfile key;
  key.id = "k";
  key.name = "k";
  key.tool_id = "claude-code";
  key.api_key = "sk";
  ASSERT_TRUE(db::insert_api_profile_row(database, key).ok());
  // Asked about an API key profile, the call returns no account, although a login is still on
  // disk.
  EXPECT_FALSE(get_claude_account_info(database, nullptr, std::string("k"), std::nullopt).value().has_value());

  // In the first row an empty ANTHROPIC_API_KEY is present and hides the token beside it, so no
  // key is found. In the second that variable is absent and the token counts. Settings that cannot
  // be parsed are read as having no key.
  struct Case {
    std::string settings;
    bool has_key;
    const char* mode;
  } cases[] = {
      {R"({"env":{"ANTHROPIC_API_KEY":"","ANTHROPIC_AUTH_TOKEN":"t"}})", false, "oauth"},
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":""}})", true, "api_key"},
      {"not json", false, "oauth"},
  };
  for (const auto& c : cases) {
    testing::write_text(claude() / "settings.json", c.settings);
    auto st = get_claude_auth_status(nullptr, std::nullopt).value();
    // The login stays on disk through all rows, so the second one shows that a key decides the
    // mode even when both are there.
    EXPECT_TRUE(st.hasOAuth);
    EXPECT_EQ(st.hasApiKey, c.has_key) << c.settings;
    EXPECT_EQ(st.mode, c.mode) << c.settings;
  }
  // The settings still hold "not json" from the last row, so there is no base URL at all. The next
  // check sets it to an empty string, which has to come back as "" and not as absent.
  EXPECT_EQ(get_claude_auth_status(nullptr, std::nullopt).value().currentBaseUrl, std::nullopt);
  testing::write_text(claude() / "settings.json", R"({"env":{"ANTHROPIC_BASE_URL":""}})");
  EXPECT_EQ(get_claude_auth_status(nullptr, std::nullopt).value().currentBaseUrl, std::optional<std::string>(""));
}

}  // namespace
}  // namespace brinvel::api_profiles
