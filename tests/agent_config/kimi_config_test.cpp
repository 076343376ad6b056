// Kimi's config.toml line edits: the managed block and its remembered default
// model, default_model itself, the refusals, and the switch with snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agent_config/grok_accounts.h"
#include "agent_config/grok_config.h"
#include "agent_config/kimi_accounts.h"
#include "agent_config/kimi_config.h"
#include "agent_config/kimi_profiles.h"
#include "api_profiles/store.h"
#include "base/encoding.h"
#include "grok_kimi_support.h"

namespace brinvel::agent_config {
namespace {

namespace stdfs = std::filesystem;

using brinvel::testing::read_text;
using brinvel::testing::write_text;
using ::testing::HasSubstr;

// Tests the edits made to Kimi's config.toml, first as plain text in and text out, then through
// files, stored profiles and a remote host. In the file tests a login is written as a credentials
// file, read back as a snapshot, saved as a profile and later switched to, with each test checking
// what ends up on disk. The adding of an account runs in a fixed order: prepare moves the current
// login aside, a new one appears, and finalize or abort settles which remains. This shared
// starting text has CRLF endings and a default model of its own, so a byte comparison shows a lost
// default or a changed line ending.
const std::string kKimiUser =
    "# mine\r\ndefault_model = \"kimi-code/k2\"\r\ntheme = 1\r\n\r\n[models.\"kimi-code/k2\"]\r\nprovider = "
    "\"managed:kimi-code\"\r\nmodel = \"k2\"\r\n\r\n[models.\"kimi-code/k2\".overrides]\r\nx = 1\r\n";

TEST(KimiText, DefaultModelTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;
    std::string expected;
  };
  // The key counts only above the first table header, so a default_model inside [t] is left as it
  // is and a new line goes to the top of the text. The last case has two such keys: the first is
  // replaced where it stands and keeps its CRLF, and the duplicate further down is dropped.
  const std::vector<Case> cases = {
      {"no table", "a = 1\n", "m", "default_model = \"m\"\na = 1\n"},
      {"replace", "default_model = 'x'\n[t]\n", "y", "default_model = \"y\"\n[t]\n"},
      {"remove", "default_model = \"x\"\n[t]\nk = 1\n", std::nullopt, "[t]\nk = 1\n"},
      {"table keys stay", "[t]\ndefault_model = \"in table\"\n", "z", "default_model = \"z\"\n[t]\ndefault_model = \"in table\"\n"},
      {"escaped", "", "a\"b\\c\td", "default_model = \"a\\\"b\\\\c\\td\"\n"},
      {"in place", "# c\r\ndefault_model = \"x\"\r\nk = 1\ndefault_model=\"dup\"\n[t]\n", "y",
       "# c\r\ndefault_model = \"y\"\r\nk = 1\n[t]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_set_default_model(c.text, c.value), c.expected) << c.name;
  EXPECT_EQ(toml_read_default_model("x=1\ndefault_model = \"a/b\"\n[t]\n"), "a/b");
  // Reading follows the same limit as writing: a key below [t] belongs to that table and gives no
  // value.
  EXPECT_FALSE(toml_read_default_model("[t]\ndefault_model = \"a\"\n"));
  // The text also has an overrides table under the same alias; it must not be listed as a second
  // model.
  EXPECT_EQ(kimi_model_aliases(kKimiUser), (std::vector<std::string>{"kimi-code/k2"}));
}

TEST(KimiText, BlockRemembersTheUsersDefaultAcrossRenders) {
  // The key contains a quote, which has to be escaped in the block or the parse below would fail.
  // The alias kimi-code/k3 comes out as brinvel/k3, the block's own name for the model.
  auto first = kimi_render_managed_block(kKimiUser, " https://k.test/v1 ", "sk\"1", "kimi-code/k3");
  EXPECT_EQ(toml_read_default_model(first), "brinvel/k3");
  auto doc = toml::parse(first);
  EXPECT_EQ(doc["providers"]["brinvel-kimi"]["api_key"].value<std::string>(), "sk\"1");
  EXPECT_EQ(doc["models"]["brinvel/k3"]["max_context_size"].value<int64_t>(), 1048576);
  // Rendering over text that already holds a block must not take brinvel/k3 for the user's
  // default; the remembered value stays kimi-code/k2, which the removal below relies on. The empty
  // model falls back to kimi-for-coding, with a context size of 262144 instead of the 1048576
  // given to k3.
  auto second = kimi_render_managed_block(first, "", "k2", "");
  EXPECT_EQ(toml_read_default_model(second), "brinvel/kimi-for-coding");
  EXPECT_EQ(toml::parse(second)["models"]["brinvel/kimi-for-coding"]["max_context_size"].value<int64_t>(), 262144);
  EXPECT_EQ(second.find("brinvel/k3"), std::string::npos);  // one block only
  // Removing restores the user's default; every other user line keeps its bytes.
  auto back = kimi_remove_managed_block_text(second);
  EXPECT_EQ(back, kKimiUser);
}

TEST(KimiText, LostEndMarkerEndsAtAForeignTable) {
  // There is a begin marker but no end marker. The two brinvel tables are still taken as part of
  // the block, and the cut stops at [mine], the first header that is not the block's, so the
  // user's table survives.
  std::string text = std::string(kKimiBlockBegin) + "\n[providers.\"brinvel-kimi\"]\napi_key = \"x\"\n" +
                     "[models.\"brinvel/k3\"]\nmodel = \"k3\"\n[mine]\nv = 1\n";
  EXPECT_EQ(kimi_strip_managed_block(text).first, "[mine]\nv = 1\n");
}

TEST(KimiText, AutofillPrefersK3ThenKimiCode) {
  // The k3 alias stands last in the text and is still chosen, so the pick goes by preference and
  // not by position. The second member of the result is the chosen alias.
  EXPECT_EQ(kimi_autofill_default_model("[models.\"a\"]\n[models.\"kimi-code/x\"]\n[models.\"kimi-code/k3\"]\n")->second,
            "kimi-code/k3");
  EXPECT_EQ(kimi_autofill_default_model("[models.\"a\"]\n[models.\"kimi-code/x\"]\n")->second, "kimi-code/x");
  // A default that is already set leaves nothing to fill in, even when it names a model without a
  // table here.
  EXPECT_FALSE(kimi_autofill_default_model("default_model = \"a\"\n[models.\"b\"]\n"));
  EXPECT_FALSE(kimi_autofill_default_model("x = 1\n"));
}

class KimiFiles : public brinvel::testing::AgentHomesFixture {
 protected:
  stdfs::path config() const { return kimi() / "config.toml"; }
  stdfs::path creds() const { return kimi() / "credentials"; }
  // Builds a token of three parts joined by dots, of which only the middle one carries data:
  // base64url JSON with the user_id. The outer parts are fillers, so two tokens differ just by
  // their user.
  static std::string token_for(const std::string& user) {
    std::string payload = encoding::base64url_encode(Json{{"user_id", user}}.dump());
    return "h." + payload + ".s";
  }
  // Creates the directory each time, because tests delete it or have it moved aside between
  // logins. A second call overwrites the earlier login.
  void write_login(const std::string& user) {
    stdfs::create_directories(creds());
    write_text(creds() / "kimi-code.json", Json{{"access_token", token_for(user)}}.dump());
  }
};

TEST_F(KimiFiles, RefusalsLeaveTheFileAlone) {
  stdfs::create_directories(kimi());
  struct Case {
    const char* name;
    std::string content;
    const char* fragment;
  };
  // The second content is valid TOML, but it already defines a table the block would add, and TOML
  // does not allow the same table to be defined twice. The fragment is matched in the translated
  // message, so rewording that text affects this test.
  const std::vector<Case> cases = {
      {"not TOML", "a = = 1\n", "TOML"},
      {"the managed key defined by the agent", "[models.\"brinvel/k3\"]\nmodel = \"k3\"\n", "重复表头"},
  };
  for (const auto& c : cases) {
    write_text(config(), c.content);
    auto r = kimi_write_managed_block("https://k", "sk", "kimi-code/k3");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr(c.fragment)) << c.name;
    // The refusal has to come before any write, so the file must still hold the exact bytes it was
    // given.
    EXPECT_EQ(read_text(config()), c.content) << c.name;
  }
  EXPECT_EQ(set_kimi_default_model("  ").error().text().shown(words_for_test()), "模型别名不能为空");
}

TEST_F(KimiFiles, SwitchBetweenKeyAndAccountProfiles) {
  stdfs::create_directories(kimi());
  write_text(config(), kKimiUser);
  // Starts from a mode wider than 0600 so that the check after the switch shows the mode being
  // narrowed and not merely kept.
  stdfs::permissions(config(), stdfs::perms(0640));
  auto key = create_kimi_api_profile(database, "K", "https://k.test/v1/", "sk", "kimi-code/k3", std::nullopt);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(switch_kimi_api_profile(database, nullptr, *key, std::nullopt).ok());
  EXPECT_EQ(mode_of(config()), 0600u);  // it holds the key now, whatever mode it had
  auto status = get_kimi_auth_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->mode, "api_key");
  EXPECT_EQ(status->defaultModel, "brinvel/k3");

  write_login("u1");
  auto snap = read_kimi_credential();
  ASSERT_TRUE(snap.ok());
  auto account = save_kimi_account_profile(database, "acc", *snap);
  ASSERT_TRUE(account.ok());
  // With the credentials directory gone, the next switch can take the login from nowhere but the
  // saved profile. It also has to create the directory again, whose mode is checked below.
  stdfs::remove_all(creds());
  ASSERT_TRUE(switch_kimi_api_profile(database, nullptr, account->id, std::nullopt).ok());
  EXPECT_EQ(read_text(config()), kKimiUser);  // block gone, the remembered default back
  EXPECT_EQ(read_text(creds() / "kimi-code.json"), (Json{{"access_token", token_for("u1")}}.dump()));
  EXPECT_EQ(mode_of(creds()), 0700u);
  EXPECT_EQ(mode_of(creds() / "kimi-code.json"), 0600u);
}

// The profile switches of Grok and Kimi Code write a key or a login into
// files another tool may have left readable to all: each file, and the copy
// of what it held before, ends readable by this user only.
TEST_F(KimiFiles, ProfileSwitchesLeaveKeyFilesAndTheirCopiesPrivate) {
  auto grok_key = create_grok_api_profile(database, "G", "http://127.0.0.1:9", "sk-g", "", std::nullopt);
  ASSERT_TRUE(grok_key.ok());
  auto grok_login = import_grok_oauth_profile(database, "g@x.test", R"({"b":{"key":"tok-g","email":"g@x.test"}})");
  ASSERT_TRUE(grok_login.ok()) << grok_login.error().text().shown(words_for_test());
  auto kimi_key = create_kimi_api_profile(database, "K", "https://k.test/v1/", "sk-k", "kimi-code/k3", std::nullopt);
  ASSERT_TRUE(kimi_key.ok());
  write_login("u1");
  auto snap = read_kimi_credential();
  ASSERT_TRUE(snap.ok());
  auto kimi_account = save_kimi_account_profile(database, "acc", *snap);
  ASSERT_TRUE(kimi_account.ok());
  struct Case {
    const char* name;
    stdfs::path file;
    std::string before;
    // Holds the switch back until the loop has written the old content and mode; run any earlier,
    // its result would be overwritten by that setup.
    std::function<Status<>()> run;
  };
  const std::vector<Case> cases = {
      {"grok key profile", grok() / "config.toml", "theme = 1\n",
       [&] { return switch_grok_api_profile(database, nullptr, *grok_key, std::nullopt); }},
      {"grok login profile", grok() / "auth.json", "{}",
       [&] { return switch_grok_api_profile(database, nullptr, grok_login->id, std::nullopt); }},
      {"kimi key profile", config(), kKimiUser,
       [&] { return switch_kimi_api_profile(database, nullptr, *kimi_key, std::nullopt); }},
      {"kimi account profile", creds() / "kimi-code.json", "{}",
       [&] { return switch_kimi_api_profile(database, nullptr, kimi_account->id, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(c.file.parent_path());
    write_text(c.file, c.before);
    // Sets the mode outright, since the mode of a newly written file depends on the umask of
    // whoever runs the tests.
    stdfs::permissions(c.file, stdfs::perms(0644));
    auto r = c.run();
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    // Shows that the switch really wrote new content, so the mode checked next belongs to a file
    // holding the key or login.
    EXPECT_NE(read_text(c.file), c.before);
    EXPECT_EQ(mode_of(c.file), 0600u);
    auto bak = c.file.string() + ".bak";
    // Having a backup is not required here; if there is one, it must be as private as the file
    // itself.
    if (stdfs::exists(bak)) {
      EXPECT_EQ(mode_of(bak), 0600u) << "the copy of the former content";
    }
  }
}

TEST_F(KimiFiles, SnapshotMembersThatLeaveTheDirectoryAreSkipped) {
  // Of the four members only ok.json is acceptable: one name climbs out of the directory, one has
  // a subdirectory, and one has a number where text is needed. The others are passed over without
  // failing the whole restore.
  auto r = restore_kimi_snapshot_local(
      Json{{"../evil.json", "x"}, {"a/b.json", "x"}, {"n.json", 5}, {"ok.json", "{}"}}.dump());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(stdfs::exists(creds() / "ok.json"));
  // The name ../evil.json, taken from the credentials directory, would land in its parent, so that
  // is where to look.
  EXPECT_FALSE(stdfs::exists(kimi() / "evil.json"));
  EXPECT_FALSE(stdfs::exists(creds() / "n.json"));
  EXPECT_EQ(restore_kimi_snapshot_local("[1]").error().text().shown(words_for_test()), "登录态快照格式不正确");
}

TEST_F(KimiFiles, RemoteAccountSwitchWritesTheHostsCredentials) {
  remote::RemoteShells hosts;
  auto remote_home = dir / "remote-home";
  stdfs::create_directories(remote_home / ".kimi-code" / "credentials");
  // This file is not part of the saved login. It must be gone afterwards, which shows that the
  // switch replaces the host's credentials and does not merge into them.
  write_text(remote_home / ".kimi-code" / "credentials" / "stale.json", "{}");
  // The host's config has a model table but no default_model, so the value read at the end must
  // have been filled in by the switch.
  write_text(remote_home / ".kimi-code" / "config.toml", "[models.\"kimi-code/k3\"]\nmodel = \"k3\"\n");
  hosts.connect("h1", std::make_shared<brinvel::testing::GrokKimiHost>(remote_home));
  write_login("u2");
  auto account = save_kimi_account_profile(database, "acc", *read_kimi_credential());
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(switch_kimi_api_profile(database, &hosts, account->id, std::string("remote:h1")).ok());
  auto rc = remote_home / ".kimi-code" / "credentials";
  EXPECT_FALSE(stdfs::exists(rc / "stale.json"));
  EXPECT_EQ(mode_of(rc / "kimi-code.json"), 0600u);
  EXPECT_EQ(toml_read_default_model(read_text(remote_home / ".kimi-code" / "config.toml")), "kimi-code/k3");
  // Account profiles live in "local"; the switch marks the row itself active.
  auto row = api_profiles::get_api_profile_by_id(database, account->id);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_TRUE((*row)->is_active);
}

// Adds nothing to the fixture; it gives the login tests a suite name of their own.
class KimiLogins : public KimiFiles {};

TEST_F(KimiLogins, AddingAnAccountSavesBeforeDeletingTheMovedAsideLogin) {
  write_login("u1");
  auto prep = prepare_kimi_new_login(database);
  ASSERT_TRUE(prep.ok()) << prep.error().text().shown(words_for_test());
  // The login u1 had no profile yet, so prepare stores it as one before moving it aside.
  EXPECT_TRUE(prep->silentImported);
  EXPECT_TRUE(prep->hadPrevious);
  EXPECT_FALSE(stdfs::exists(creds()));
  // Finishing before a new login exists is refused and must leave the moved-aside copy in place,
  // so that the user can still finish or abort.
  auto early = finalize_kimi_new_login(database, std::nullopt);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text().shown(words_for_test()), "没有检测到新的登录态，请确认已在终端里完成 kimi login");
  EXPECT_TRUE(stdfs::exists(kimi() / "credentials.adding-new"));
  write_login("u2");
  auto saved = finalize_kimi_new_login(database, std::string("second"));
  ASSERT_TRUE(saved.ok()) << saved.error().text().shown(words_for_test());
  EXPECT_FALSE(stdfs::exists(kimi() / "credentials.adding-new"));
  // One profile is u1, stored by prepare, and the other is u2, stored by finalize.
  EXPECT_EQ(profiles("kimi-code").size(), 2u);
  // The same account again updates its profile.
  ASSERT_TRUE(import_kimi_oauth_as_profile(database, "renamed").ok());
  // The login on disk is still u2, saved as "second"; importing it again changes that name and
  // adds no third row.
  auto all = profiles("kimi-code");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "renamed");
}

TEST_F(KimiLogins, AbortPutsThePreviousLoginBack) {
  write_login("u1");
  ASSERT_TRUE(prepare_kimi_new_login(database).ok());
  // A login that appeared during the attempt is discarded by the abort, and u1 takes its place
  // again.
  write_login("abandoned");
  ASSERT_TRUE(abort_kimi_new_login().ok());
  EXPECT_EQ(read_text(creds() / "kimi-code.json"), (Json{{"access_token", token_for("u1")}}.dump()));
  EXPECT_FALSE(stdfs::exists(kimi() / "credentials.adding-new"));
}

TEST_F(KimiLogins, AccountInfoFromTheService) {
  brinvel::testing::RouteStandIn standin(dir.path());
  ASSERT_TRUE(standin.up()) << "python3 is needed for the service stand-in";
  standin.set_routes({{"GET /coding/v1/me",
                       {{"body", {{"user_id", "u9"}, {"nickname", "Nick"}, {"phone", {{"number", "123"}}}}}}}});
  KimiAccountService svc;
  // The base URL argument is passed empty below, so the request goes to this default and reaches
  // the loopback server.
  svc.default_base_url = standin.base() + "/coding/v1";
  auto info = fetch_kimi_account_info(svc, "", " tok ");
  // Two layers are checked: the call succeeded, and it returned an account.
  ASSERT_TRUE(info.ok() && *info);
  EXPECT_EQ((*info)->phone, "123");
  // The token was passed with spaces around it; they must not reach the header.
  EXPECT_EQ(standin.requests().back()["headers"]["Authorization"], "Bearer tok");
  // A 401 answer counts as "no account info": the call itself succeeds and the optional is empty.
  standin.set_routes({{"GET /coding/v1/me", {{"status", 401}}}});
  auto none = fetch_kimi_account_info(svc, "", "tok");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace brinvel::agent_config
