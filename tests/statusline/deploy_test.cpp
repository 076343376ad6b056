// Deployment of the status-line script into a throwaway Claude Code
// configuration directory, its statusLine entry, the drift rules and the
// remote road through a local `sh -c` stand-in for an SSH host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "remote/local_shell.h"
#include "base/hash.h"
#include "base/testing.h"
#include "statusline/deploy.h"

namespace brinvel::statusline {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using brinvel::testing::LocalShell;
using brinvel::testing::read_text;
using brinvel::testing::write_text;

class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string()).set("CLAUDE_CONFIG_DIR", (home / ".claude").string());
    stdfs::create_directories(home / ".claude");
  }
  stdfs::path dir() { return home / ".claude"; }
  // Spelled out here rather than taken from the library, so a change of the deployed location
  // makes the tests fail.
  stdfs::path script() { return dir() / "extensions" / "cc_quota_statusline.js"; }
  // Reads the file again on each call, so a test sees what the last operation left. A missing or
  // broken file makes the parse throw, which fails the test.
  Json settings() { return Json::parse(read_text(dir() / "settings.json")); }

  brinvel::testing::TempDir home;
  brinvel::testing::EnvGuard env;
  remote::RemoteShells hosts;
};

TEST(StatusLineText, BuiltinScriptCarriesItsVersionAndVersionsCompareAsTriples) {
  EXPECT_THAT(std::string(builtin_script()), StartsWith("#!/usr/bin/env node\n"));
  EXPECT_EQ(builtin_version(), "2.5.0");
  // The version is found on a later line of the script and has to be a quoted string; the bare
  // number 3 below gives no value.
  EXPECT_EQ(parse_statusline_version("x\nconst STATUSLINE_VERSION = \"2.4.9\";\n"), "2.4.9");
  EXPECT_EQ(parse_statusline_version("const STATUSLINE_VERSION = 3;"), std::nullopt);
  struct Case {
    const char* text;
    std::array<std::uint32_t, 3> want;
  };
  // Missing parts count as 0, so "2.5" is 2, 5, 0. A part that is not a number also becomes 0
  // without shifting the others, so "x.1.2" is 0, 1, 2, and spaces around the digits are ignored.
  for (auto c : {Case{"2.5", {2, 5, 0}}, Case{"2.4.9", {2, 4, 9}}, Case{"x.1.2", {0, 1, 2}}, Case{" 1 . 2 .3", {1, 2, 3}},
                 Case{"", {0, 0, 0}}})
    EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
  // Backslashes become slashes, letters are lowered and the trailing slash goes, so different
  // spellings of one path compare equal.
  EXPECT_EQ(normalize_command_path("C:\\Users\\Me\\X.js/"), "c:/users/me/x.js");
}

TEST_F(StatusLineTest, EnablingDeploysTheScriptAndWritesOnlyTheEntryIntoAMissingSettingsFile) {
  auto st = setup_statusline(hosts, true, false, std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().text().shown(words_for_test());
  EXPECT_EQ(read_text(script()), std::string(builtin_script()));
  auto meta = Json::parse(read_text(dir() / "extensions" / ".cc_quota_statusline.meta.json"));
  // The recorded digest is the fingerprint of the deployed text; later status calls compare the
  // script with it to notice edits.
  EXPECT_EQ(meta["sha256"], hash::sha256_hex(builtin_script()));
  EXPECT_EQ(meta["version"], "2.5.0");
  // The whole file is compared, so any further member written into the new settings would fail
  // here.
  EXPECT_EQ(settings(), (Json{{"statusLine", {{"type", "command"}, {"command", "node \"" + script().string() + "\""}}}}));
  EXPECT_EQ(st->mode, "builtin");
  EXPECT_TRUE(st->enabled);
  EXPECT_TRUE(st->script_deployed);
  EXPECT_FALSE(st->drift_detected);
  EXPECT_FALSE(st->update_available);
  EXPECT_TRUE(st->command_path_managed);
  EXPECT_EQ(st->deployed_version, "2.5.0");
}

TEST_F(StatusLineTest, AnotherToolsStatusLineIsReplacedOnlyWithForceAndThenBackedUp) {
  write_text(dir() / "settings.json", R"({"model":"opus","statusLine":{"type":"command","command":"ccline --x"}})");
  // Disabling without force is refused too: it would otherwise remove an entry that belongs to the
  // other tool.
  for (bool enabled : {true, false}) {
    auto r = setup_statusline(hosts, enabled, false, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "THIRD_PARTY_DETECTED");
    EXPECT_EQ(r.error().kind(), AppError::Kind::Refused);
    EXPECT_EQ(r.error().message().shown(words_for_test()), "Claude Code 已在使用其他状态栏: ccline --x");
    // The interface names the command it found from the refusal itself.
    EXPECT_EQ(Json::parse(r.error().data()), (Json{{"command", "ccline --x"}}));
    EXPECT_EQ(settings()["statusLine"]["command"], "ccline --x");
  }
  auto forced = setup_statusline(hosts, true, true, std::nullopt);
  ASSERT_TRUE(forced.ok()) << forced.error().text().shown(words_for_test());
  // Force replaces the statusLine entry and leaves the other settings in place.
  EXPECT_EQ(settings()["model"], "opus");
  EXPECT_EQ(forced->mode, "builtin");
  int backups = 0;
  // The backup's name ends in a part the test does not know, so it is looked up by its prefix. A
  // count of one also shows that the two refused calls left no backup behind.
  for (auto& e : stdfs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("settings.json.bak.")) {
      ++backups;
      EXPECT_THAT(read_text(e.path()), HasSubstr("ccline --x"));
    }
  EXPECT_EQ(backups, 1);
  // Disabling removes the entry and leaves the script on disk.
  auto off = setup_statusline(hosts, false, false, std::nullopt);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(settings().contains("statusLine"));
  EXPECT_EQ(off->mode, "none");
  EXPECT_TRUE(stdfs::exists(script()));
}

// An empty file counts as broken, just like cut-off JSON. The set-up is called with force and
// still fails without rewriting the file, so force overrides another tool's entry but not
// unreadable settings.
TEST_F(StatusLineTest, BrokenSettingsAreAnErrorAndStayAsTheyWere) {
  for (std::string text : {"", "{not json", "[1,"}) {
    write_text(dir() / "settings.json", text);
    auto st = get_statusline_status(hosts, std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text().shown(words_for_test()), StartsWith("解析 settings.json 失败: "));
    auto set = setup_statusline(hosts, true, true, std::nullopt);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(read_text(dir() / "settings.json"), text);
  }
}

// The mode follows the script's file name within the command, and a command that is not text
// counts as none. The managed flag turns false for the script at another path; it stays true for
// the other cases, including third-party commands and the name with .sh after it.
TEST_F(StatusLineTest, CommandModesAndTheManagedPathFlag) {
  struct Case {
    std::string settings, mode;
    bool managed;
  };
  auto own = script().string();
  std::vector<Case> cases = {
      {R"({"statusLine":{"command":42}})", "none", true},
      {R"({"statusLine":{"command":"node \")" + own + R"(\""}})", "builtin", true},
      {R"({"statusLine":{"command":"node \"/elsewhere/cc_quota_statusline.js\""}})", "builtin", false},
      {R"({"statusLine":{"command":"node )" + own + R"( --flag"}})", "builtin", true},
      {R"({"statusLine":{"command":"run cc_quota_statusline.js.sh"}})", "builtin", true},
      {R"({"statusLine":{"command":"other"}})", "third_party", true},
  };
  for (auto& c : cases) {
    write_text(dir() / "settings.json", c.settings);
    auto st = local_statusline_status();
    ASSERT_TRUE(st.ok()) << c.settings;
    EXPECT_EQ(st->mode, c.mode) << c.settings;
    EXPECT_EQ(st->command_path_managed, c.managed) << c.settings;
  }
}

// The appended line keeps version 2.5.0 but changes the digest, so drift is found by content and
// not by version. Start-up leaves such a copy alone, while an explicit update saves it beside the
// script and then replaces it.
TEST_F(StatusLineTest, AnEditedCopyIsDriftIsKeptAtStartUpAndBackedUpBeforeAnUpdate) {
  ASSERT_TRUE(deploy_statusline_script().ok());
  write_text(script(), std::string(builtin_script()) + "\n// mine\n");
  auto st = local_statusline_status();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->drift_detected);
  write_text(dir() / "settings.json", R"({"statusLine":{"command":"node \")" + script().string() + R"(\""}})");
  refresh_statusline_on_startup();
  EXPECT_THAT(read_text(script()), HasSubstr("// mine"));
  auto up = update_statusline_script(hosts, std::nullopt);
  ASSERT_TRUE(up.ok());
  EXPECT_FALSE(up->drift_detected);
  EXPECT_EQ(read_text(script()), std::string(builtin_script()));
  EXPECT_THAT(read_text(dir() / "extensions" / "cc_quota_statusline.js.user.bak"), HasSubstr("// mine"));
}

TEST_F(StatusLineTest, BackupsAreWholeCopiesThatKeepTheSourcesModeAndAnEarlierBackupSurvivesAFailedOne) {
  // The settings may hold the person's tokens: the backup is as private as they are.
  write_text(dir() / "settings.json", R"({"env":{"TOKEN":"t"},"statusLine":{"type":"command","command":"ccline"}})");
  ::chmod((dir() / "settings.json").c_str(), 0600);
  // Force is needed because ccline is another tool's command. The call also deploys the script
  // that the second half of this test edits.
  ASSERT_TRUE(setup_statusline(hosts, true, true, std::nullopt).ok());
  int backups = 0;
  for (auto& e : stdfs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("settings.json.bak.")) {
      ++backups;
      EXPECT_THAT(read_text(e.path()), HasSubstr("ccline"));
      // The mode is read from the file itself, and the mask keeps just the permission bits. A
      // backup created with default permissions could be readable by others although its source is
      // 0600.
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
  EXPECT_EQ(backups, 1);

  // An edited script whose backup cannot be written (files cannot grow past
  // a few bytes, as on a full disk): the backup made before stays whole.
  auto user_backup = dir() / "extensions" / "cc_quota_statusline.js.user.bak";
  write_text(script(), std::string(builtin_script()) + "\n// mine\n");
  write_text(user_backup, "the earlier backup of my edits");
  // The lambda is called at once so that the shortage lasts for this single update. The guard is
  // gone when it returns, and the later reads and writes have room again.
  auto failed = [&] {
    brinvel::testing::DiskNearlyFull full;
    EXPECT_TRUE(full.ok());
    return update_statusline_script(hosts, std::nullopt);
  }();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(read_text(user_backup), "the earlier backup of my edits");
  // The script is replaced only after its backup has succeeded; the other order would lose the
  // edits when the backup fails.
  EXPECT_THAT(read_text(script()), HasSubstr("// mine"));
  // With room the edits are backed up whole and the script replaced.
  ASSERT_TRUE(update_statusline_script(hosts, std::nullopt).ok());
  // A successful backup takes the place of the earlier one under the same name, so one earlier
  // edit is kept, not a history.
  EXPECT_EQ(read_text(user_backup), std::string(builtin_script()) + "\n// mine\n");
  EXPECT_EQ(read_text(script()), std::string(builtin_script()));
}

TEST_F(StatusLineTest, StartUpReplacesAnOlderUneditedCopyAndBackfillsAMissingFingerprint) {
  write_text(dir() / "settings.json", R"({"statusLine":{"command":"node \")" + script().string() + R"(\""}})");
  // An older release deployed by this program: its digest is the fingerprint.
  std::string old = "#!/usr/bin/env node\nconst STATUSLINE_VERSION = \"2.4.9\";\n";
  stdfs::create_directories(script().parent_path());
  write_text(script(), old);
  LocalPaths p = *local_paths();
  // The digest recorded is that of the old text itself, so the copy counts as unedited: 2.4.9 is
  // below 2.5.0 and an update is offered, without drift. This is what lets start-up replace it,
  // unlike an edited copy.
  ASSERT_TRUE(write_deploy_meta(p, DeployMeta{"2.4.9", hash::sha256_hex(old), 1, false}).ok());
  auto before = local_statusline_status();
  EXPECT_TRUE(before->update_available);
  EXPECT_FALSE(before->drift_detected);
  refresh_statusline_on_startup();
  EXPECT_EQ(read_text(script()), std::string(builtin_script()));
  // The built-in text without any fingerprint is not drift; start-up writes one.
  stdfs::remove(p.meta);
  // With no fingerprint to compare, text equal to the built-in script is still recognised as
  // unedited.
  EXPECT_FALSE(local_statusline_status()->drift_detected);
  refresh_statusline_on_startup();
  EXPECT_EQ(read_deploy_meta(p).sha256, hash::sha256_hex(builtin_script()));
}

// The script's text is the built-in one throughout, so the drift reported at the end comes from
// the flag alone.
TEST_F(StatusLineTest, UserManagedFlagIsLocalOnlyAndMeansDrift) {
  auto remote = set_statusline_user_managed(true, std::string("remote:h1"));
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().text().shown(words_for_test()), "远程 workspace 不支持脚本接管标记");
  // Without a script the flag is stored but not reported.
  auto bare = set_statusline_user_managed(true, std::nullopt);
  ASSERT_TRUE(bare.ok());
  // The flag was just set to true, but the status reports it as false while no script is deployed.
  EXPECT_FALSE(bare->user_managed);
  EXPECT_FALSE(bare->script_deployed);
  ASSERT_TRUE(deploy_statusline_script().ok());
  auto managed = set_statusline_user_managed(true, std::nullopt);
  EXPECT_TRUE(managed->user_managed);
  EXPECT_TRUE(managed->drift_detected);
}

// Runs the remote road against a second temporary home, so files written on the wrong side show
// up. The host is registered as "h1" and addressed as "remote:h1"; a name that was not connected
// is an error.
TEST_F(StatusLineTest, RemoteHostsGetTheScriptAndTheEntryUnderTheirOwnHome) {
  brinvel::testing::TempDir remote_home;
  // The host has an environment of its own: this machine's CLAUDE_CONFIG_DIR is not its.
  hosts.connect("h1", std::make_shared<LocalShell>(remote_home.path(), std::map<std::string, std::string>{},
                                                   std::vector<std::string>{"CLAUDE_CONFIG_DIR"}));
  std::optional<std::string> ws = "remote:h1";
  auto missing = get_statusline_status(hosts, std::string("remote:nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text().shown(words_for_test()), HasSubstr("未连接"));
  auto st = setup_statusline(hosts, true, false, ws);
  ASSERT_TRUE(st.ok()) << st.error().text().shown(words_for_test());
  EXPECT_EQ(read_text(remote_home / ".claude/extensions/cc_quota_statusline.js"), std::string(builtin_script()));
  auto remote_settings = Json::parse(read_text(remote_home / ".claude/settings.json"));
  // The host's shell finds the script where Claude Code's home is there.
  EXPECT_EQ(remote_settings["statusLine"]["command"],
            "node \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/extensions/cc_quota_statusline.js\"");
  EXPECT_EQ(st->script_path, kRemoteScriptPath);
  EXPECT_EQ(st->mode, "builtin");
  EXPECT_FALSE(st->update_available);
  // Nothing of this machine was touched.
  EXPECT_FALSE(stdfs::exists(script()));
  // A script without a version line is treated as out of date, so an update is offered for it.
  write_text(remote_home / ".claude/extensions/cc_quota_statusline.js", "no version here");
  EXPECT_TRUE(get_statusline_status(hosts, ws)->update_available);
}

}  // namespace
}  // namespace brinvel::statusline
