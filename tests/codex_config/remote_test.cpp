// Codex's files on a remote host, reached through the host-shell seam: a local
// `sh -c` with its own HOME stands in for the SSH connection, so the command
// lines the SSH subsystem runs are executed for real.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "api_profiles/profiles.h"
#include "remote/local_shell.h"
#include "api_profiles/store.h"
#include "api_profiles/support.h"
#include "base/encoding.h"
#include "codex_config/accounts.h"
#include "codex_config/rate_limits.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "database/setting_rows.h"

namespace brinvel::codex_config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using brinvel::testing::LocalShell;

using brinvel::testing::mode_of;

// Makes the text of an auth.json for a login. The id token has three parts joined by dots, and the
// email and plan sit in the middle one. The email also goes into the access token, so logins for
// different addresses differ as text and can be compared byte for byte.
std::string login_text(const std::string& email) {
  Json claims{{"email", email}, {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}};
  std::string id_token = encoding::base64url_encode("{}") + "." + encoding::base64url_encode(claims.dump()) + ".sig";
  return Json{{"tokens", {{"id_token", id_token}, {"access_token", "at-" + email}, {"refresh_token", "rt"}}}}.dump();
}

// Matches the prefix at position 0, so auth.json itself and the set-aside auth.json.adding-new are
// not counted. The directory has to exist, and the order of the result is unspecified; callers
// count the entries or read a single one.
std::vector<stdfs::path> backups_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().rfind("auth.json.bak.", 0) == 0) out.push_back(e.path());
  return out;
}

// Gives every test a fresh store and one connected host, h1, whose home is a directory under the
// fixture's own. Tests can thus look at the host's files directly while the code under test
// reaches them through shell commands.
class CodexRemote : public testing::ProfilesFixture {
 protected:
  void SetUp() override {
    ProfilesFixture::SetUp();
    stdfs::create_directories(codex());
    // The host has no CODEX_HOME of its own: its home decides, never this process's variable.
    hosts.connect("h1", std::make_shared<LocalShell>(dir / "remote-home", std::map<std::string, std::string>{},
                                                     std::vector<std::string>{"CODEX_HOME"}));
  }
  stdfs::path codex() const { return dir / "remote-home" / ".codex"; }
  // Env holds plain pointers to the fixture's members, so it is built anew for each call and must
  // not outlive the test.
  Env env() const { return Env{database, nullptr, &hosts}; }
  // Stores a profile for h1 without switching to it. Only the api_key kind gets a key. A login is
  // passed as plain text and encrypted here, because the row keeps its payload in that form.
  std::string add(const std::string& id, const std::string& auth, const std::optional<std::string>& plain) {
    db::ApiProfile p;
    p.id = id;
    p.name = id;
    p.tool_id = "codex";
    p.auth_type = auth;
    p.api_key = auth == "api_key" ? "sk-codex" : "";
    p.key_auth_type = "auto";
    p.workspace_id = "remote:h1";
    if (plain) p.oauth_payload = *db::encrypt_secret(*plain);
    EXPECT_TRUE(db::insert_api_profile_row(database, p).ok());
    return id;
  }
  // Empty means that no Codex profile is active for h1; a failed lookup is not folded into that,
  // since value() is called on the result.
  std::optional<std::string> active() {
    auto p = api_profiles::find_active_profile(database, "remote:h1", "codex").value();
    return p ? std::optional<std::string>(p->id) : std::nullopt;
  }
  remote::RemoteShells hosts;
};

// An unknown profile is answered as not found, here and on a host, and the
// active profile and Codex's files stay as they were.
TEST_F(CodexRemote, SwitchingToAnUnknownProfileIsNotFoundAndChangesNothing) {
  // The local workspace gets a Codex directory of its own, so the local pass of the loop neither
  // reads nor touches the real one.
  brinvel::testing::EnvGuard local_env;
  local_env.set("CODEX_HOME", (dir / "local-codex").string());
  stdfs::create_directories(dir / "local-codex");
  testing::write_text(dir / "local-codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-kept"})");
  testing::write_text(codex() / "auth.json", R"({"OPENAI_API_KEY":"sk-host"})");
  add("key", "api_key", std::nullopt);
  // One profile is made active first; otherwise "unchanged" could not be told from "cleared" at
  // the end.
  ASSERT_TRUE(switch_codex_api_profile(env(), std::string("key"), std::string("remote:h1")).ok());
  for (const char* ws : {"local", "remote:h1"}) {
    auto r = switch_codex_api_profile(env(), std::string("nope"), std::string(ws));
    ASSERT_FALSE(r.ok()) << ws;
    EXPECT_EQ(r.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(r.error().text().shown(words_for_test()), "未找到: API 配置 'nope' 不存在");
  }
  EXPECT_EQ(active(), std::optional<std::string>("key"));
  EXPECT_EQ(testing::read_text(dir / "local-codex" / "auth.json"), R"({"OPENAI_API_KEY":"sk-kept"})");
  EXPECT_EQ(testing::read_text(codex() / "auth.json"), R"({"OPENAI_API_KEY":"sk-host"})");
}

// A local switch killed between Codex's files and the database is done again
// at the next start; a switch whose process still runs is left to finish.
TEST_F(CodexRemote, AnInterruptedLocalSwitchIsFinishedAtTheNextStart) {
  brinvel::testing::EnvGuard local_env;
  local_env.set("CODEX_HOME", (dir / "local-codex").string());
  // These profiles belong to the local workspace and carry an address, model and provider, unlike
  // those from add(). The assertion inside leaves just this lambda when it fails, not the test.
  auto add_local = [&](const std::string& id, const std::string& key) {
    db::ApiProfile p;
    p.id = id;
    p.name = id;
    p.tool_id = "codex";
    p.auth_type = "api_key";
    p.api_key = key;
    p.base_url = "https://" + id + ".example.test/v1";
    p.model = "m";
    p.provider = "openai";
    p.workspace_id = "local";
    ASSERT_TRUE(db::insert_api_profile_row(database, p).ok());
  };
  add_local("ka", "sk-a");
  add_local("kb", "sk-b");
  auto local_active = [&] {
    auto p = api_profiles::find_active_profile(database, "local", "codex").value();
    return p ? p->id : std::string();
  };
  ASSERT_TRUE(switch_codex_api_profile(env(), std::string("ka"), std::nullopt).ok());
  // A switch that ran to its end leaves no pending record behind.
  EXPECT_FALSE(db::get_setting(database.conn, api_profiles::kPendingCodexSwitch.key()).value());
  // Gets the number of a process that has ended. The wait is needed: until it is reaped, an ended
  // child still occupies its number and could pass for a running one. _exit keeps the child from
  // running the test program's own exit handlers.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The record reads "process number:profile id". The parent of the test is alive and is not this
  // process, so its switch to kb counts as still under way and ka stays active.
  ASSERT_TRUE(db::store_setting(database, api_profiles::kPendingCodexSwitch.key(), std::to_string(::getppid()) + ":kb").ok());
  ASSERT_TRUE(finish_interrupted_codex_switch(env()).ok());
  EXPECT_EQ(local_active(), "ka");
  // The same record with the ended process's number is now taken up: kb becomes active, its key
  // reaches auth.json and the record is removed.
  ASSERT_TRUE(db::store_setting(database, api_profiles::kPendingCodexSwitch.key(), std::to_string(dead) + ":kb").ok());
  ASSERT_TRUE(finish_interrupted_codex_switch(env()).ok());
  EXPECT_EQ(local_active(), "kb");
  EXPECT_NE(testing::read_text(dir / "local-codex" / "auth.json").find("sk-b"), std::string::npos);
  EXPECT_FALSE(db::get_setting(database.conn, api_profiles::kPendingCodexSwitch.key()).value());
}

TEST_F(CodexRemote, SwitchingALoginWritesTheHostsAuthAndClearsTheModelOverride) {
  testing::write_text(codex() / "auth.json", R"({"OPENAI_API_KEY":"sk-before"})");
  testing::write_text(codex() / "config.toml",
                      "model = \"gpt-x\"\nmodel_provider = \"custom\"\napproval_policy = \"never\"\n\n"
                      "[model_providers.custom]\nbase_url = \"https://gw.test\"\n");
  const std::string login = login_text("ann@example.test");
  // The stored login has blanks before it and a line break after it; the file on the host must
  // hold the trimmed text.
  add("login", "oauth", "  " + login + "\n");
  auto s = switch_codex_api_profile(env(), std::string("login"), std::string("remote:h1"));
  ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
  EXPECT_EQ(testing::read_text(codex() / "auth.json"), login);
  // The file holds tokens, so no one but its owner may read or write it.
  EXPECT_EQ(mode_of(codex() / "auth.json"), 0600u);
  auto backups = backups_in(codex());
  ASSERT_EQ(backups.size(), 1u);
  // The backup has to hold what was there before the switch, not the login just written.
  EXPECT_EQ(testing::read_text(backups[0]), R"({"OPENAI_API_KEY":"sk-before"})");
  std::string config = testing::read_text(codex() / "config.toml");
  EXPECT_THAT(config, HasSubstr("approval_policy"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("gpt-x")));
  // The pattern includes the blank and the equals sign, so it finds the top-level key but not the
  // [model_providers.custom] heading, which must stay.
  EXPECT_THAT(config, ::testing::Not(HasSubstr("model_provider =")));
  // A provider entry the user wrote is theirs and stays.
  EXPECT_THAT(config, HasSubstr("[model_providers.custom]"));
  EXPECT_EQ(active(), std::optional<std::string>("login"));

  // What the host holds now is what status and account info report.
  auto st = get_codex_auth_status(std::string("remote:h1"), &hosts).value();
  // The mode comes from the tokens in the file, and the email below is read out of the id token,
  // so both depend on what the switch really wrote.
  EXPECT_EQ(st.mode, "oauth");
  EXPECT_TRUE(st.authFileExists);
  EXPECT_FALSE(st.envApiKeyConflict);
  EXPECT_EQ(st.authFilePath, (codex() / "auth.json").string());
  auto info = get_codex_account_info(env(), std::nullopt, std::string("remote:h1")).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, std::optional<std::string>("ann@example.test"));

  // Together with the first switch this makes five, and three backups remain: the number is capped
  // and does not grow with each switch.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(switch_codex_api_profile(env(), std::string("login"), std::string("remote:h1")).ok());
  EXPECT_EQ(backups_in(codex()).size(), 3u);
}

// For a key profile the host's auth.json keeps its own key, no config.toml appears and no backup
// is made; the switch is recorded in the database alone.
TEST_F(CodexRemote, KeyProfilesAndNoneChangeOnlyTheStore) {
  testing::write_text(codex() / "auth.json", "{\"OPENAI_API_KEY\":\"sk-host\"}");
  add("key", "api_key", std::nullopt);
  // No host is needed for that: nothing travels.
  Env offline{database, nullptr, nullptr};
  ASSERT_TRUE(switch_codex_api_profile(offline, std::string("key"), std::string("remote:h1")).ok());
  EXPECT_EQ(active(), std::optional<std::string>("key"));
  // No profile id means switching to none, which clears the active mark and likewise works without
  // a host.
  ASSERT_TRUE(switch_codex_api_profile(offline, std::nullopt, std::string("remote:h1")).ok());
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_EQ(testing::read_text(codex() / "auth.json"), "{\"OPENAI_API_KEY\":\"sk-host\"}");
  EXPECT_FALSE(stdfs::exists(codex() / "config.toml"));
  EXPECT_TRUE(backups_in(codex()).empty());
}

TEST_F(CodexRemote, BadInputOnTheHostIsRefusedAndLosesNothing) {
  // An unparsable config.toml stays byte for byte; the login itself is still written.
  const std::string broken = "model = \"unterminated\n[[[";
  // The model value lacks its closing quote, so the override cannot be cleared by editing. Leaving
  // the file alone is preferred to rewriting it from a partial reading.
  testing::write_text(codex() / "config.toml", broken);
  add("login", "oauth", login_text("bo@example.test"));
  ASSERT_TRUE(switch_codex_api_profile(env(), std::string("login"), std::string("remote:h1")).ok());
  EXPECT_EQ(testing::read_text(codex() / "config.toml"), broken);

  // A stored login that is not JSON fails before anything on the host changes.
  add("junk", "oauth", "not json");
  auto junk = switch_codex_api_profile(env(), std::string("junk"), std::string("remote:h1"));
  ASSERT_FALSE(junk.ok());
  // The position follows from the text "not json": a JSON value starting with n can only be null,
  // so the o in column 2 is the first wrong character.
  EXPECT_THAT(junk.error().text().shown(words_for_test()), HasSubstr("OAuth 凭证格式错误，不是有效的 JSON：第 1 行第 2 列"));
  // The earlier login is still in place and still active, which shows that the payload is checked
  // before the host's files and the store are changed.
  EXPECT_EQ(testing::read_text(codex() / "auth.json"), login_text("bo@example.test"));
  EXPECT_EQ(active(), std::optional<std::string>("login"));

  // A host that is not in the table and a missing table must read the same to the user, for
  // switching as well as for status.
  struct Case {
    const char* workspace;
    const remote::RemoteShells* hosts;
    const char* text;
  } cases[] = {{"remote:h9", &hosts, "Remote host h9 未连接"}, {"remote:h1", nullptr, "Remote host h1 未连接"}};
  for (const auto& c : cases) {
    auto r = switch_codex_api_profile(Env{database, nullptr, c.hosts}, std::string("login"), std::string(c.workspace));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.text);
    auto st = get_codex_auth_status(std::string(c.workspace), c.hosts);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().shown(words_for_test()), c.text);
  }
}

TEST_F(CodexRemote, AuthStatusFollowsTheHostsCodexHome) {
  // A host without an auth.json is an ordinary state, not an error: the mode is "none", and the
  // path where the file would be is still reported.
  auto missing = get_codex_auth_status(std::string("remote:h1"), &hosts).value();
  EXPECT_FALSE(missing.authFileExists);
  EXPECT_EQ(missing.mode, "none");
  EXPECT_FALSE(missing.hasValidAuth);
  EXPECT_EQ(missing.authFilePath, (codex() / "auth.json").string());
  // The call itself succeeds; it is the account that is empty.
  EXPECT_FALSE(get_codex_account_info(env(), std::nullopt, std::string("remote:h1")).value());

  // CODEX_HOME set on the host moves both files there.
  auto elsewhere = dir / "remote-home" / "alt codex";
  // The blank in the name is deliberate: the path passes through a shell command and would fall
  // apart there if it were not quoted.
  stdfs::create_directories(elsewhere);
  testing::write_text(elsewhere / "auth.json", R"({"OPENAI_API_KEY":"sk-alt"})");
  // h2 shares its home directory with h1 and differs in the variable, so finding the key file
  // proves that CODEX_HOME was followed.
  hosts.connect("h2", std::make_shared<LocalShell>(dir / "remote-home",
                                                   std::map<std::string, std::string>{{"CODEX_HOME", elsewhere.string()}}));
  auto moved = get_codex_auth_status(std::string("remote:h2"), &hosts).value();
  EXPECT_TRUE(moved.authFileExists);
  EXPECT_EQ(moved.mode, "api_key");
  EXPECT_EQ(moved.authFilePath, (elsewhere / "auth.json").string());
}

TEST_F(CodexRemote, AddingAnAccountOnTheHost) {
  const std::string first = login_text("cy@example.test");
  testing::write_text(codex() / "auth.json", first);
  // The login on the host is not in the store yet. Preparing saves it as a profile and then moves
  // the file aside, so an auth.json that appears afterwards can be taken as the new login.
  auto prepared = prepare_new_codex_login(env(), std::string("remote:h1"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text().shown(words_for_test());
  EXPECT_TRUE(prepared->silentImported);
  EXPECT_TRUE(prepared->hadPrevious);
  EXPECT_EQ(prepared->codexHomeLabel, "h1:" + codex().string());
  EXPECT_FALSE(stdfs::exists(codex() / "auth.json"));
  EXPECT_EQ(testing::read_text(codex() / "auth.json.adding-new"), first);

  // Abort puts the previous login back; the unfinished one is archived.
  testing::write_text(codex() / "auth.json", login_text("half@example.test"));
  // Here auth.json holds an unfinished login, so abort has to clear that out of the way before the
  // set-aside file can return to its name.
  EXPECT_TRUE(abort_new_codex_login(std::string("remote:h1"), &hosts).value());
  EXPECT_EQ(testing::read_text(codex() / "auth.json"), first);
  EXPECT_FALSE(stdfs::exists(codex() / "auth.json.adding-new"));

  // Starts over after the abort. The same login is met a second time, and the list further down
  // shows that it was not saved twice.
  ASSERT_TRUE(prepare_new_codex_login(env(), std::string("remote:h1")).ok());
  // Nobody has logged in yet, so there is no auth.json and finalize must refuse. The refusal
  // leaves the addition open: the later call succeeds without another prepare.
  auto early = finalize_new_codex_login(env(), std::nullopt, std::string("remote:h1"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text().shown(words_for_test()), "尚未检测到新登录的凭证（请在终端里完成 codex login）");
  const std::string second = login_text("dee@example.test");
  testing::write_text(codex() / "auth.json", second);
  testing::write_text(codex() / "config.toml", "model = \"gpt-x\"\n");
  auto done = finalize_new_codex_login(env(), std::nullopt, std::string("remote:h1"));
  ASSERT_TRUE(done.ok()) << done.error().text().shown(words_for_test());
  // No name was given, so the email from the new login serves as one.
  EXPECT_EQ(done->name, "dee@example.test");
  EXPECT_EQ(done->workspace_id, "remote:h1");
  EXPECT_FALSE(done->use_proxy);
  EXPECT_EQ(active(), std::optional<std::string>(done->id));
  // The set-aside login is saved as a profile, so it goes; the override is cleared.
  EXPECT_FALSE(stdfs::exists(codex() / "auth.json.adding-new"));
  EXPECT_EQ(testing::read_text(codex() / "auth.json"), second);
  EXPECT_THAT(testing::read_text(codex() / "config.toml"), ::testing::Not(HasSubstr("gpt-x")));
  auto all = list_codex_api_profiles(env(), std::string("remote:h1")).value();
  // These are the two finished logins. The one aborted halfway never became a profile.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "cy@example.test");

  // Importing a login that is already stored updates its profile: the id stays the same, and the
  // new name is taken without its surrounding blanks.
  auto imported = import_codex_oauth_as_profile(env(), " Renamed ", std::string("remote:h1"));
  ASSERT_TRUE(imported.ok()) << imported.error().text().shown(words_for_test());
  EXPECT_EQ(imported->id, done->id);
  EXPECT_EQ(imported->name, "Renamed");
}

TEST_F(CodexRemote, ASetAsideLoginThatIsNotSavedIsKept) {
  // An API-key auth.json is not a login profile: finalize keeps it as a ".replaced." copy.
  testing::write_text(codex() / "auth.json", R"({"OPENAI_API_KEY":"sk-keep"})");
  auto prepared = prepare_new_codex_login(env(), std::string("remote:h1"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text().shown(words_for_test());
  // There is no login to save in a file with just an API key, so nothing is imported. The
  // set-aside file is then the only copy.
  EXPECT_FALSE(prepared->silentImported);
  testing::write_text(codex() / "auth.json", login_text("eve@example.test"));
  ASSERT_TRUE(finalize_new_codex_login(env(), std::string("Eve"), std::string("remote:h1")).ok());
  std::vector<std::string> kept;
  for (auto& e : stdfs::directory_iterator(codex()))
    if (e.path().filename().string().rfind("auth.json.replaced.", 0) == 0) kept.push_back(testing::read_text(e.path()));
  // Comparing the whole list checks both that there is exactly one copy and that its content is
  // unchanged.
  EXPECT_EQ(kept, std::vector<std::string>{R"({"OPENAI_API_KEY":"sk-keep"})"});
  EXPECT_FALSE(stdfs::exists(codex() / "auth.json.adding-new"));
}

TEST_F(CodexRemote, RateLimitsComeFromTheHostsRecentTranscripts) {
  RateLimitReader reader;  // the app-server is never asked for a remote workspace
  // The host has no sessions directory yet. That gives a successful answer without figures, unlike
  // the unconnected host at the end, which is an error.
  EXPECT_FALSE(get_codex_rate_limits(reader, std::string("remote:h1"), &hosts).value());
  // These lines carry no resets_at, so their old dates do not cause the window to be dropped as
  // already reset.
  auto line = [](const char* ts, double used, const char* plan) {
    return Json{{"type", "event_msg"}, {"timestamp", ts},
                {"payload", {{"type", "token_count"}, {"rate_limits", {{"plan_type", plan},
                  {"primary", {{"used_percent", used}, {"window_minutes", 300}}}}}}}}.dump();
  };
  auto day = codex() / "sessions" / "2025" / "01" / "02";
  stdfs::create_directories(day);
  testing::write_text(day / "rollout-a.jsonl", "{\"type\":\"other\"}\n" + line("2025-01-02T10:00:00Z", 30, "pro") + "\n");
  // This file is written later but its line is a day older. The answer must be "pro" with 30, so
  // the time inside the line decides, not the file's name or its place in the order of writing.
  testing::write_text(day / "rollout-b.jsonl", line("2025-01-01T09:00:00Z", 80, "plus") + "\n");
  // Older than 14 days and not a transcript: neither is read.
  testing::write_text(day / "rollout-old.jsonl", line("2025-01-03T00:00:00Z", 99, "old") + "\n");
  auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 20);
  // Set after the content, because writing would renew the file time. The line inside is newer
  // than that of rollout-a, so if this file were read, "old" with 99 would win; notes.jsonl is
  // laid out the same way.
  stdfs::last_write_time(day / "rollout-old.jsonl", old);
  testing::write_text(day / "notes.jsonl", line("2025-01-04T00:00:00Z", 1, "notes") + "\n");
  auto r = get_codex_rate_limits(reader, std::string("remote:h1"), &hosts);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->source, "rollout");
  EXPECT_EQ((*r)->planType, std::optional<std::string>("pro"));
  EXPECT_EQ((*r)->fiveHour->usedPercent, 30);
  auto gone = get_codex_rate_limits(reader, std::string("remote:h9"), &hosts);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text().shown(words_for_test()), "Remote host h9 未连接");
}

}  // namespace
}  // namespace brinvel::codex_config
