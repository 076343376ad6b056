// Claude Code on a remote host, reached through the host-shell seam: here a
// local `sh -c` with its own HOME stands in for the SSH connection, so the
// same command lines the SSH subsystem will run are executed for real.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>

#include "api_profiles/claude_accounts.h"
#include "api_profiles/claude_login.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "database/api_profiles.h"
#include "remote/local_shell.h"
#include "support.h"

namespace brinvel::api_profiles {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using brinvel::testing::LocalShell;

using brinvel::testing::mode_of;

// Builds the text of a credentials file whose token expires the given number of hours from now, in
// milliseconds since the epoch. Tests set the hours to make one login fresher than another: 9
// gives a later expiresAt than 1. The hours are widened to 64 bits before the multiplication,
// since 597 * 3600000 already exceeds a 32-bit int.
std::string remote_creds(const std::string& token, int hours) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            std::int64_t(hours) * 3600000;
  return Json{{"claudeAiOauth", {{"accessToken", token}, {"expiresAt", ms}}}}.dump();
}

// Fixture with one connected host, h1, whose home is a directory inside the test's own. Tests
// arrange files there directly, run the profile functions against workspace "remote:h1", then read
// the directory back, so what they check is what the shell commands really left on disk.
class RemoteTest : public testing::ProfilesFixture {
 protected:
  // Tests place files straight into .claude, so the directory is made here and a test starts with
  // it empty: no settings.json, no credentials, and no .claude.json beside it.
  void SetUp() override {
    ProfilesFixture::SetUp();
    stdfs::create_directories(remote() / ".claude");
    // The host has an environment of its own: this machine's CLAUDE_CONFIG_DIR is not its.
    hosts.connect("h1", std::make_shared<LocalShell>(remote(), std::map<std::string, std::string>{},
                                                     std::vector<std::string>{"CLAUDE_CONFIG_DIR"}));
  }
  stdfs::path remote() const { return dir / "remote-home"; }
  Json remote_json(const std::string& rel) { return Json::parse(testing::read_text(remote() / rel)); }
  // Stores a Claude Code profile for remote:h1 and makes it the active one, replacing whichever
  // was active before. A test that wants to see a switch set the active mark has to clear or move
  // it after calling this. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string add(const std::string& id, const std::string& auth, const std::string& key,
                  const std::string& key_auth = "auto", const std::string& base = "",
                  std::optional<std::string> payload = std::nullopt) {
    ApiProfile p;
    p.id = id;
    p.name = id;
    p.tool_id = "claude-code";
    p.auth_type = auth;
    p.api_key = key;
    p.key_auth_type = key_auth;
    p.base_url = base;
    p.oauth_payload = payload;
    p.workspace_id = "remote:h1";
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    EXPECT_TRUE(set_active_api_profile(database, "remote:h1", "claude-code", id).ok());
    return id;
  }
  // Runs onboarding for whichever profile is active on h1 at that moment, so a call to add()
  // beforehand decides which branch is taken.
  Result<EnsureRemoteOnboardingResult> onboard() { return ensure_remote_claude_onboarding(database, &hosts, "remote:h1"); }
  remote::RemoteShells hosts;
};

// Contents must arrive byte for byte while the path is still expanded by the host's shell: $HOME
// in the path becomes the remote home, but $HOME in the text stays as five characters. The space
// in the file name shows that the expanded path is not split into words.
TEST_F(RemoteTest, FilesTravelWholeAndPrivately) {
  auto shell = hosts.find("h1");
  // Both kinds of quotes, a variable, backticks, newlines and a three-byte UTF-8 character: things
  // a shell would alter if the text were pasted into a command line unprotected.
  const std::string text = "line 1\n'quoted' \"double\" $HOME `x`\n\xE4\xBD\xA0\n";
  ASSERT_TRUE(shell->write_file("$HOME/.claude/odd name.json", text).ok());
  EXPECT_EQ(testing::read_text(remote() / ".claude" / "odd name.json"), text);
  EXPECT_EQ(mode_of(remote() / ".claude" / "odd name.json"), 0600u);
  EXPECT_EQ(shell->read_file("$HOME/.claude/odd name.json").value(), text);
  auto missing = shell->read_file("$HOME/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text().shown(words_for_test()), HasSubstr("不存在"));
  // Absence is an answer here, not an error: the result is ok and holds false, whereas read_file
  // on the same path fails.
  EXPECT_FALSE(shell->file_exists("$HOME/nothing").value());
  // Inside single quotes a shell has no escape, so the quote is closed, an escaped quote is added
  // and the quoting is reopened: it's becomes 'it', \' and 's' joined together.
  EXPECT_EQ(remote::shell_single_quote("it's"), "'it'\\''s'");
}

// The host's file writer decides a file's mode from what the file is: the
// files declared to hold a secret end 0600 whatever their mode was and in
// whatever form their path is written; the user's own files keep theirs.
TEST_F(RemoteTest, FilesDeclaredToHoldASecretEndPrivateTheUsersKeepTheirMode) {
  auto shell = hosts.find("h1");
  // The first member is the path as handed to the writer, the second where it must land under the
  // remote home. The first row falls back to $HOME/.claude because CLAUDE_CONFIG_DIR is not set on
  // the host; the second is an absolute path. settings.json.old shows that a name which merely
  // begins like a secret file's does not count as one.
  const struct {
    std::string written, rel;
    unsigned mode;
  } cases[] = {
      {"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/settings.json", ".claude/settings.json", 0600},
      {(remote() / ".claude" / ".credentials.json").string(), ".claude/.credentials.json", 0600},
      {"$HOME/.claude.json", ".claude.json", 0600},
      {"$HOME/.codex/auth.json", ".codex/auth.json", 0600},
      {"$HOME/.kimi-code/credentials/kimi-code.json", ".kimi-code/credentials/kimi-code.json", 0600},
      {"$HOME/.claude/CLAUDE.md", ".claude/CLAUDE.md", 0644},
      {"$HOME/.claude/settings.json.old", ".claude/settings.json.old", 0644},
      {"$HOME/.codex/config.toml", ".codex/config.toml", 0644},
  };
  for (const auto& c : cases) {
    stdfs::create_directories((remote() / c.rel).parent_path());
    // The file exists with mode 0644 before the write, set by chmod so that the umask has no say.
    // A final 0600 therefore proves that the writer tightened an existing file, and 0644 that it
    // left the mode alone.
    testing::write_text(remote() / c.rel, "before");
    ::chmod((remote() / c.rel).c_str(), 0644);
    ASSERT_TRUE(shell->write_file(c.written, "after").ok()) << c.written;
    EXPECT_EQ(testing::read_text(remote() / c.rel), "after") << c.written;
    EXPECT_EQ(mode_of(remote() / c.rel), c.mode) << c.written;
  }
}

// A missing connection is reported with the host's name taken from the workspace id. Passing no
// set of shells at all gives the same message as a set that lacks the host, and the "local"
// workspace returns a no-op status even though it has no shell.
TEST_F(RemoteTest, AnUnconnectedHostIsNamed) {
  auto r = ensure_remote_claude_onboarding(database, &hosts, "remote:h9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "Remote host h9 未连接");
  auto p = prepare_new_account_login(database, nullptr, std::string("remote:h2"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().shown(words_for_test()), "Remote host h2 未连接");
  EXPECT_EQ(ensure_remote_claude_onboarding(database, &hosts, "local").value().status, "no_op_local");
}

// With no active profile, onboarding still sets the two markers and removes a leftover key
// variable, but keeps unrelated variables and unrelated keys of .claude.json.
TEST_F(RemoteTest, NoProfileWritesTheMarkersAndCleansKeyVariables) {
  testing::write_text(remote() / ".claude" / "settings.json",
                      R"({"env":{"ANTHROPIC_API_KEY":"sk-old","CLAUDE_CODE_AUTO_COMPACT_WINDOW":"200000","X":"1"}})");
  // The marker is the string "true" here, not a boolean. It must end as a real boolean, because
  // the JSON comparison below tells the two apart.
  testing::write_text(remote() / ".claude.json", R"({"hasCompletedOnboarding":"true","other":1})");
  auto r = onboard().value();
  EXPECT_EQ(r.status, "onboarding_only_no_profile");
  EXPECT_EQ(remote_json(".claude.json")["hasCompletedOnboarding"], true);
  EXPECT_EQ(remote_json(".claude.json")["bypassPermissionsModeAccepted"], true);
  EXPECT_EQ(remote_json(".claude.json")["other"], 1);
  Json env = remote_json(".claude/settings.json")["env"];
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "200000");
  EXPECT_EQ(env["X"], "1");
}

// For either kind of key, onboarding must write one variable, remove the other and make the base
// URL match the profile. An "auto" key is also entered in the approved list of .claude.json, while
// an auth token is not.
TEST_F(RemoteTest, KeyProfilesWriteTheirVariablesAndApproveOnce) {
  struct Case {
    const char* key_auth;
    const char* base;
    const char* var;
    const char* other;
    bool approved;
  } cases[] = {{"auto", "https://gw.test", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", true},
               {"auth_token", "", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", false}};
  int n = 0;
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the approvals left by the previous case, which would otherwise spoil the check that
    // an auth token writes none. The error_code form keeps a failed removal from throwing.
    stdfs::remove(remote() / ".claude.json", ec);
    // Seeds the variable this case must not end with, plus an old base URL. In the second case the
    // profile has no base URL, so the old one must disappear rather than stay in force beside the
    // new token.
    testing::write_text(remote() / ".claude" / "settings.json",
                        Json{{"env", {{c.other, "stale"}, {"ANTHROPIC_BASE_URL", "https://old.test"}}}}.dump());
    const std::string key = "sk-remote-key-0123456789abcdefghij-" + std::to_string(n);
    // The counter is raised only after the key was built from it, so profile k0 holds the key
    // ending in -0 and k1 the one ending in -1. Adding k1 also takes the active mark from k0.
    add("k" + std::to_string(n++), "api_key", key, c.key_auth, c.base);
    // The second round runs over the files the first one wrote. It must report the same outcome,
    // and the approved list must still hold one entry rather than two.
    for (int round = 0; round < 2; ++round) {
      auto r = onboard().value();
      EXPECT_EQ(r.status, "written");
      EXPECT_TRUE(r.wroteApiKey);
      EXPECT_EQ(r.wroteBaseUrl, std::string(c.base) != "");
    }
    Json env = remote_json(".claude/settings.json")["env"];
    EXPECT_EQ(env[c.var], key);
    EXPECT_FALSE(env.contains(c.other));
    EXPECT_EQ(env.contains("ANTHROPIC_BASE_URL"), std::string(c.base) != "");
    Json cj = remote_json(".claude.json");
    if (c.approved) {
      ASSERT_EQ(cj["customApiKeyResponses"]["approved"].size(), 1u);
      // The approval stores the last 20 characters of the key, not the key itself. For the first
      // case, whose key has 36 characters, that is 23456789abcdefghij-0.
      EXPECT_EQ(cj["customApiKeyResponses"]["approved"][0], key.substr(key.size() - 20));
    } else {
      EXPECT_FALSE(cj.contains("customApiKeyResponses"));
    }
    // The settings file holds the key: it ends private, though the host had it 0644.
    EXPECT_EQ(mode_of(remote() / ".claude" / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(remote() / ".claude.json"), 0600u);
  }
  // A profile with an empty key is not an error; onboarding reports it through a status of its
  // own.
  add("empty", "api_key", "");
  EXPECT_EQ(onboard().value().status, "onboarding_only_empty_key");
}

// One stored login meets three states of the host in turn: no login, another account's login, and
// a fresher login of the same account. The steps build on each other, since the profile stays
// active and the files of one step are overwritten by the next.
TEST_F(RemoteTest, LoginProfilesAreReconciledWithTheRemoteAccount) {
  // The envelope holds the credentials text together with the account's e-mail address, which is
  // what the later steps compare with the host's .claude.json. The stored token expires in one
  // hour.
  add("login", "oauth", "", "auto", "", *build_claude_oauth_envelope(remote_creds("mine", 1), "ann@example.test"));
  // No remote login.
  auto missing = onboard().value();
  EXPECT_EQ(missing.status, "oauth_credentials_missing");
  // The key variables are dealt with even though the login is missing, so the result carries a
  // value for the cleared ones.
  EXPECT_TRUE(missing.clearedEnv.has_value());
  // Another account is logged in there: nothing is written anywhere.
  const std::string theirs = remote_creds("theirs", 9);
  testing::write_text(remote() / ".claude" / ".credentials.json", theirs);
  testing::write_text(remote() / ".claude.json", R"({"oauthAccount":{"emailAddress":"bo@example.test"}})");
  auto other = onboard().value();
  EXPECT_EQ(other.status, "oauth_account_mismatch");
  EXPECT_EQ(other.remoteAccountEmail, std::optional<std::string>("bo@example.test"));
  EXPECT_EQ(testing::read_text(remote() / ".claude" / ".credentials.json"), theirs);
  // The same account with a fresher login there refreshes the stored profile.
  const std::string fresher = remote_creds("fresher", 9);
  testing::write_text(remote() / ".claude" / ".credentials.json", fresher);
  // The address differs from the stored one only in case, and must still count as the same
  // account.
  testing::write_text(remote() / ".claude.json", R"({"oauthAccount":{"emailAddress":"ANN@example.test"}})");
  auto same = onboard().value();
  EXPECT_EQ(same.status, "oauth_credentials_present");
  auto p = get_api_profile_by_id(database, "login").value();
  // The payload is encrypted in the row, so it is decrypted, then unwrapped. What comes out must
  // equal the host's file byte for byte, not just carry the same token.
  EXPECT_EQ(parse_envelope(*db::decrypt_secret(*p->oauth_payload)).value().credentials, fresher);
}

// Follows the adding of an account through its states: prepare moves the current login aside into
// a sidecar file, abort moves it back, and finalize stores the new login as the active profile and
// drops the sidecar.
TEST_F(RemoteTest, AddingAnAccountOnTheHost) {
  const std::string old_login = remote_creds("old", 2);
  testing::write_text(remote() / ".claude" / ".credentials.json", old_login);
  testing::write_text(remote() / ".claude.json", R"({"email":"cy@example.test"})");
  auto prepared = prepare_new_account_login(database, &hosts, std::string("remote:h1"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text().shown(words_for_test());
  EXPECT_EQ(prepared->claudeConfigDir, "远程 h1:~/.claude");
  EXPECT_TRUE(prepared->silentImported);
  EXPECT_FALSE(stdfs::exists(remote() / ".claude" / ".credentials.json"));
  EXPECT_EQ(testing::read_text(remote() / ".claude" / ".credentials.json.adding-new"), old_login);
  // Abort without a new login puts the old one back.
  ASSERT_TRUE(abort_new_account_login(&hosts, std::string("remote:h1")).ok());
  EXPECT_EQ(testing::read_text(remote() / ".claude" / ".credentials.json"), old_login);
  // A second abort without a sidecar leaves everything as it is.
  ASSERT_TRUE(abort_new_account_login(&hosts, std::string("remote:h1")).ok());
  EXPECT_EQ(testing::read_text(remote() / ".claude" / ".credentials.json"), old_login);

  // Starts over from the restored login. That login was already imported the first time, and the
  // count of two at the end shows that it is not stored twice.
  ASSERT_TRUE(prepare_new_account_login(database, &hosts, std::string("remote:h1")).ok());
  // At this point the host has a sidecar but no credentials file, so finalize has nothing to store
  // and says so. The attempt does not end the procedure: the same call succeeds once the new login
  // is there.
  auto early = finalize_new_account_login(database, &hosts, std::nullopt, std::string("remote:h1"), std::nullopt);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text().shown(words_for_test()), "尚未检测到新登录的凭证（请在内置终端完成 claude /login）");
  testing::write_text(remote() / ".claude" / ".credentials.json", remote_creds("new", 3));
  testing::write_text(remote() / ".claude.json", R"({"email":"dee@example.test"})");
  auto done = finalize_new_account_login(database, &hosts, std::nullopt, std::string("remote:h1"), std::nullopt);
  ASSERT_TRUE(done.ok()) << done.error().text().shown(words_for_test());
  // No name was passed, so the profile takes the address found in the host's .claude.json.
  EXPECT_EQ(done->name, "dee@example.test");
  EXPECT_EQ(done->workspace_id, "remote:h1");
  EXPECT_TRUE(done->is_active);
  EXPECT_FALSE(done->use_proxy);
  EXPECT_FALSE(stdfs::exists(remote() / ".claude" / ".credentials.json.adding-new"));
  auto all = list_profiles_for_tool(database, "remote:h1", "claude-code").value();
  // Two profiles: the one imported silently by prepare and the one just finalized.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "cy@example.test");
}

// Account info and auth status treat trouble differently. No credentials gives an empty but
// successful account info; an unconnected host makes account info fail, while auth status still
// succeeds with mode "none".
TEST_F(RemoteTest, AccountInfoAndAuthStatusOnTheHost) {
  EXPECT_FALSE(get_claude_account_info(database, &hosts, std::nullopt, std::string("remote:h1")).value());
  // There is no .credentials.json here, only the backup copy, and that alone must count as an
  // OAuth login. The base URL set below comes without a key, so it does not turn the mode into a
  // key mode.
  testing::write_text(remote() / ".claude" / ".credentials.json.official-backup", remote_creds("b", 1));
  testing::write_text(remote() / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw"}})");
  auto st = get_claude_auth_status(&hosts, std::string("remote:h1")).value();
  EXPECT_TRUE(st.hasOAuth);
  EXPECT_FALSE(st.hasApiKey);
  EXPECT_EQ(st.mode, "oauth");
  EXPECT_EQ(st.currentBaseUrl, std::optional<std::string>("https://gw"));
  auto gone = get_claude_auth_status(&hosts, std::string("remote:h7")).value();
  EXPECT_EQ(gone.mode, "none");
  auto info = get_claude_account_info(database, &hosts, std::nullopt, std::string("remote:h7"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text().shown(words_for_test()), "读取远程凭证失败: Remote host h7 未连接");
}

// A host whose file reads fail, with a message that happens to say "不存在".
class ReadsFail : public LocalShell {
 public:
  using LocalShell::LocalShell;
  // Commands that read a file through base64 are answered with exit code 1 without being run; the
  // others really run. Writing a file and testing whether it exists therefore still work, and only
  // the read goes wrong.
  Result<remote::RemoteExec> exec(const std::string& command, const std::optional<std::string>& input) override {
    if (command.find("base64 <") != std::string::npos) return remote::RemoteExec{"", "缓存目录不存在，无法读取", 1};
    return LocalShell::exec(command, input);
  }
};

// A read that fails is a failure, whatever its text says; only a missing file is "not logged in".
TEST_F(RemoteTest, AFailedReadIsNotAMissingLogin) {
  // The credentials file does exist, so the failure below can come only from reading it.
  testing::write_text(remote() / ".claude" / ".credentials.json", remote_creds("t", 1));
  // The second host shares h1's home directory; it differs in how its reads end.
  hosts.connect("h2", std::make_shared<ReadsFail>(remote()));
  auto info = get_claude_account_info(database, &hosts, std::nullopt, std::string("remote:h2"));
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().text().shown(words_for_test()), HasSubstr("读取远程凭证失败: 远程读取失败 (exit=1)"));
  // Finalize must pass the read failure on as well, rather than tell the user that no new login
  // was detected.
  auto login = finalize_new_account_login(database, &hosts, std::nullopt, std::string("remote:h2"), std::nullopt);
  ASSERT_FALSE(login.ok());
  EXPECT_THAT(login.error().text().shown(words_for_test()), HasSubstr("读取远程新凭证失败: "));
}

// Full paths of the archived logins directly inside the directory, found by the beginning of their
// file names. The order is whatever the file system gives, so callers rely on the count or on
// there being a single entry.
std::vector<std::string> archives_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".credentials.json.switch-bak.", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Switching to a key profile replaces the key variables in the host's settings.json and keeps the
// rest, both inside env and beside it. Switching to no profile takes the key out again.
TEST_F(RemoteTest, SwitchingAKeyProfileWritesTheHostsSettings) {
  testing::write_text(remote() / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"old","KEEP":"1"},"theme":"dark"})");
  add("key", "api_key", "sk-switched-0123456789abcdefghijkl", "auto", "https://gw.test");
  // add() has already made the profile active. The mark is cleared so that the check on the active
  // profile further down proves the switch itself set it.
  ASSERT_TRUE(set_active_api_profile(database, "remote:h1", "claude-code", std::nullopt).ok());
  auto s = switch_api_profile(database, std::string("key"), std::string("remote:h1"), false, &hosts);
  ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
  Json settings = remote_json(".claude/settings.json");
  EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], "sk-switched-0123456789abcdefghijkl");
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "https://gw.test");
  EXPECT_FALSE(settings["env"].contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(settings["env"]["KEEP"], "1");
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(find_active_profile(database, "remote:h1", "claude-code").value()->id, "key");
  // Back to the official login: the key variables leave the host's settings.
  ASSERT_TRUE(switch_api_profile(database, std::nullopt, std::string("remote:h1"), false, &hosts).ok());
  EXPECT_FALSE(remote_json(".claude/settings.json")["env"].contains("ANTHROPIC_API_KEY"));
  // After switching to no profile, no row is left marked as active for this workspace and tool.
  EXPECT_FALSE(find_active_profile(database, "remote:h1", "claude-code").value());
}

// Pushing a login touches three files on the host: the credentials are replaced after the old ones
// were archived, the account is written to .claude.json, and the leftover key variable leaves
// settings.json.
TEST_F(RemoteTest, SwitchingALoginPushesItWithAnArchiveOfThePreviousOne) {
  const std::string before = remote_creds("before", 5);
  testing::write_text(remote() / ".claude" / ".credentials.json", before);
  testing::write_text(remote() / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-left"}})");
  const std::string mine = remote_creds("mine", 5);
  add("login", "oauth", "", "auto", "", *build_claude_oauth_envelope(mine, "ann@example.test"));
  ASSERT_TRUE(set_active_api_profile(database, "remote:h1", "claude-code", std::nullopt).ok());
  auto s = switch_api_profile(database, std::string("login"), std::string("remote:h1"), false, &hosts);
  ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
  EXPECT_EQ(testing::read_text(remote() / ".claude" / ".credentials.json"), mine);
  EXPECT_EQ(mode_of(remote() / ".claude" / ".credentials.json"), 0600u);
  auto archived = archives_in(remote() / ".claude");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(testing::read_text(archived[0]), before);
  // The host had no .claude.json in this test, so the switch created it, with the address taken
  // from the profile's envelope.
  EXPECT_EQ(remote_json(".claude.json")["oauthAccount"]["emailAddress"], "ann@example.test");
  EXPECT_FALSE(remote_json(".claude/settings.json")["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(find_active_profile(database, "remote:h1", "claude-code").value()->id, "login");
  // Repeated switches keep only the three newest archives.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(switch_api_profile(database, std::string("login"), std::string("remote:h1"), false, &hosts).ok());
  }
  EXPECT_LE(archives_in(remote() / ".claude").size(), 3u);
}

// A refused switch must leave the host and the active mark as they were. The second half is the
// harder one, because the credentials have to be as before although the refusal concerns a
// different file.
TEST_F(RemoteTest, ARemoteSwitchRefusesFilesItCannotParseAndKeepsThem) {
  // A key profile over an unparsable settings.json: refused, the file left as it was.
  const std::string broken = "{ \"env\": { oops";
  testing::write_text(remote() / ".claude" / "settings.json", broken);
  add("key", "api_key", "sk-0123456789abcdefghijklmnop");
  auto refused = switch_api_profile(database, std::string("key"), std::string("remote:h1"), false, &hosts);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text().shown(words_for_test()), HasSubstr("远程 settings.json 解析失败"));
  EXPECT_EQ(testing::read_text(remote() / ".claude" / "settings.json"), broken);

  // A login over a .claude.json that is not an object: refused, the previous login put back.
  const std::string before = remote_creds("before", 5);
  testing::write_text(remote() / ".claude" / ".credentials.json", before);
  // Valid JSON, but an array, so there is no place for the account entry. settings.json still
  // holds the broken text from above, yet the expected message is about .claude.json: a login
  // switch meets that file first.
  testing::write_text(remote() / ".claude.json", "[1,2]");
  add("login", "oauth", "", "auto", "", *build_claude_oauth_envelope(remote_creds("mine", 5), "ann@example.test"));
  // Adding the login made it active, so the mark is put back on "key". Otherwise the last check
  // could not tell a failed switch from a successful one.
  ASSERT_TRUE(set_active_api_profile(database, "remote:h1", "claude-code", "key").ok());
  auto bad = switch_api_profile(database, std::string("login"), std::string("remote:h1"), false, &hosts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().shown(words_for_test()), "远端 ~/.claude.json 顶层不是 JSON 对象，拒绝覆盖");
  EXPECT_EQ(testing::read_text(remote() / ".claude" / ".credentials.json"), before);
  EXPECT_EQ(testing::read_text(remote() / ".claude.json"), "[1,2]");
  // The archive made for the switch must not stay behind once the previous login is back in place.
  EXPECT_TRUE(archives_in(remote() / ".claude").empty());
  EXPECT_EQ(find_active_profile(database, "remote:h1", "claude-code").value()->id, "key");
}

// Three ways for a switch to fail early: a host that is not connected, no set of shells, and a
// profile id that does not exist. The missing settings.json at the end shows that none of them
// wrote to h1.
TEST_F(RemoteTest, ARemoteSwitchNeedsTheHostAndAKnownProfile) {
  add("key", "api_key", "sk-0123456789abcdefghijklmnop");
  struct Case {
    std::optional<std::string> id;
    const char* workspace;
    // A pointer, so that a case can pass null, which is reported just like a host that is not
    // connected.
    const remote::RemoteShells* hosts;
    std::string text;
  } cases[] = {{std::string("key"), "remote:h9", &hosts, "Remote host h9 未连接"},
               {std::string("key"), "remote:h1", nullptr, "Remote host h1 未连接"},
               {std::string("gone"), "remote:h1", &hosts, "API 配置 'gone' 不存在"}};
  for (const auto& c : cases) {
    auto r = switch_api_profile(database, c.id, std::string(c.workspace), false, c.hosts);
    ASSERT_FALSE(r.ok()) << c.workspace;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.text);
  }
  EXPECT_FALSE(stdfs::exists(remote() / ".claude" / "settings.json"));
}

}  // namespace
}  // namespace brinvel::api_profiles
