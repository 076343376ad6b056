// Applying profiles to a fixture Claude Code directory, switching with the
// snapshots that make a failed switch leave nothing changed, and the
// environment variables that would override a profile.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "api_profiles/claude_files.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "base/process.h"
#include "database/settings.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::api_profiles {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClaudeTest : public testing::ProfilesFixture {
 protected:
  Json settings() { return Json::parse(testing::read_text(claude() / "settings.json")); }
  ApiProfile add(const std::string& name, const std::string& provider, const std::string& key,
                 const std::string& base, const std::string& model = "") {
    auto p = create_api_profile(database, {name, provider, key, base, model, {}, {}}, std::nullopt);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  // With CLAUDE_CONFIG_DIR naming an existing directory, .claude.json lives inside it.
  std::string claude_json() { return testing::read_text(claude() / ".claude.json"); }
};

TEST_F(ClaudeTest, KeyProfileSetsTheLoginAsideAndTheOfficialLoginComesBack) {
  testing::write_text(claude() / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"tok"}})");
  ::chmod((claude() / ".credentials.json").c_str(), 0644);  // a login file another tool left readable
  testing::write_text(claude() / "settings.json", R"({"theme":"dark","model":"claude-sonnet-4-5","env":{"KEEP":"1"}})");
  auto p = add("ds", "deepseek", "sk-deepseek-0123456789abcdefghij", "https://api.deepseek.test/anthropic/",
               "deepseek-chat");
  ASSERT_TRUE(apply_profile_to_claude(p).ok());
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json"));
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json.official-backup"), HasSubstr("tok"));
  EXPECT_EQ(testing::mode_of(claude() / ".credentials.json.official-backup"), 0600u) << "the login set aside";
  Json s = settings();
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_FALSE(s.contains("model"));  // a Claude model name cannot reach this endpoint
  EXPECT_EQ(s["hasCompletedOnboarding"], true);
  const Json& env = s["env"];
  EXPECT_EQ(env["KEEP"], "1");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "sk-deepseek-0123456789abcdefghij");
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "https://api.deepseek.test/anthropic");
  for (const char* k : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                        "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
    EXPECT_EQ(env[k], "deepseek-chat") << k;

  // Back to the official login: the credentials return, the variables go, other keys stay.
  ASSERT_TRUE(apply_profile_to_claude(std::nullopt).ok());
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json"), HasSubstr("tok"));
  EXPECT_EQ(testing::mode_of(claude() / ".credentials.json"), 0600u);
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json.official-backup"));
  s = settings();
  EXPECT_EQ(s["env"], Json({{"KEEP", "1"}}));
  EXPECT_EQ(s["theme"], "dark");
}

TEST_F(ClaudeTest, KeyIsPreApprovedOnceAndKeyFilesStayPrivate) {
  auto p = add("k", "custom", "sk-ant-0123456789-ABCDEFGHIJKLMNOPQRST", "https://gw.example.test");
  ASSERT_TRUE(apply_profile_to_claude(p).ok());
  ASSERT_TRUE(apply_profile_to_claude(p).ok());
  Json cj = Json::parse(claude_json());
  EXPECT_EQ(cj["customApiKeyResponses"]["approved"], Json::array({"ABCDEFGHIJKLMNOPQRST"}));
  struct stat st {};
  ASSERT_EQ(::stat((claude() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A key written into an existing file made it readable by others: the
  // file, its backup and the proxy password's file are narrowed to 0600.
  auto other = add("o", "custom", "sk-ant-other-key-0123456789abcdefg", "https://gw.example.test");
  ::chmod((claude() / "settings.json").c_str(), 0644);
  ::chmod((claude() / "settings.json.bak").c_str(), 0644);
  ASSERT_TRUE(apply_profile_to_claude(other).ok());
  for (const char* f : {"settings.json", "settings.json.bak", ".claude.json", ".claude.json.bak"}) {
    ASSERT_EQ(::stat((claude() / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// The same profile again changes nothing in .claude.json or settings.json:
// neither is rewritten (a rewrite would race Claude Code's own writes).
TEST_F(ClaudeTest, ASwitchThatChangesNothingWritesNothing) {
  auto p = add("k", "custom", "sk-ant-0123456789-ABCDEFGHIJKLMNOPQRST", "https://gw.example.test");
  ASSERT_TRUE(apply_profile_to_claude(p).ok());
  auto inode = [&](const char* f) {
    struct stat st {};
    ::stat((claude() / f).c_str(), &st);
    return st.st_ino;
  };
  auto settings_inode = inode("settings.json"), claude_json_inode = inode(".claude.json");
  // Left as it is, a file that already held the key is still narrowed.
  ::chmod((claude() / "settings.json").c_str(), 0644);
  ASSERT_TRUE(apply_profile_to_claude(p).ok());
  EXPECT_EQ(inode("settings.json"), settings_inode);
  EXPECT_EQ(inode(".claude.json"), claude_json_inode);
  struct stat st {};
  ASSERT_EQ(::stat((claude() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A profile switch beside writers of the same files (the MCP rows, project
// trust, the proxy settings in another process): every other writer's change survives.
TEST_F(ClaudeTest, ASwitchBesideOtherWritersLosesNoUpdate) {
  auto a = add("A", "custom", "sk-key-of-profile-A-0123456789", "https://a.example.test");
  auto b = add("B", "custom", "sk-key-of-profile-B-0123456789", "https://b.example.test");
  constexpr int kRounds = 100;
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  std::thread switcher([&] {
    for (int i = 0; running.load(); ++i)
      if (!apply_profile_to_claude(i % 2 ? a : b).ok()) failures.fetch_add(1);
  });
  auto adder = [&](const stdfs::path& file, const char* member) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = agents::update_private_json(file, "x: ", [&](Json& doc) -> Status<> {
        doc[member][std::to_string(i)] = i;
        return ok_unit();
      });
      if (!r.ok()) failures.fetch_add(1);
    }
  };
  std::thread projects([&] { adder(claude() / ".claude.json", "projects"); });
  std::thread env([&] { adder(claude() / "settings.json", "permissions"); });
  projects.join();
  env.join();
  running = false;
  switcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Json::parse(claude_json())["projects"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(settings()["permissions"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(Json::parse(claude_json())["customApiKeyResponses"]["approved"].size(), 2u);
}

TEST_F(ClaudeTest, UnparsableFilesAreRefusedAndKeptByteForByte) {
  const std::string broken = "{ \"env\": { \"ANTHROPIC_API_KEY\": ";
  testing::write_text(claude() / "settings.json", broken);
  auto p = add("k", "custom", "sk-one", "https://gw.example.test");
  auto applied = apply_profile_to_claude(p);
  ASSERT_FALSE(applied.ok());
  EXPECT_THAT(applied.error().text().shown(words_for_test()), HasSubstr("拒绝覆盖"));
  EXPECT_EQ(testing::read_text(claude() / "settings.json"), broken);

  // A broken .claude.json is left alone; the apply itself still succeeds.
  stdfs::remove(claude() / "settings.json");
  testing::write_text(claude() / ".claude.json", "{not json");
  ASSERT_TRUE(apply_profile_to_claude(p).ok());
  EXPECT_EQ(claude_json(), "{not json");
}

TEST_F(ClaudeTest, OneMillionWindowIsWrittenForOtherEndpointsAndAUserValueSurvives) {
  auto big = add("big", "custom", "k", "https://gw.example.test", "glm-4.6[1m]");
  auto small = add("small", "custom", "k", "https://gw.example.test", "glm-4.6");
  ASSERT_TRUE(apply_profile_to_claude(big).ok());
  EXPECT_EQ(settings()["env"]["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "1000000");
  ASSERT_TRUE(apply_profile_to_claude(small).ok());
  EXPECT_FALSE(settings()["env"].contains("CLAUDE_CODE_AUTO_COMPACT_WINDOW"));
  Json s = settings();
  s["env"]["CLAUDE_CODE_AUTO_COMPACT_WINDOW"] = "200000";
  testing::write_text(claude() / "settings.json", s.dump());
  ASSERT_TRUE(apply_profile_to_claude(small).ok());
  EXPECT_EQ(settings()["env"]["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "200000");
  // The official endpoint with a Claude model: no window, no default-model variables, top-level model kept.
  s = settings();
  s["model"] = "claude-opus-4-1";
  testing::write_text(claude() / "settings.json", s.dump());
  auto official = add("off", "anthropic", "k", "", "claude-sonnet-4-5[1m]");
  ASSERT_TRUE(apply_profile_to_claude(official).ok());
  EXPECT_EQ(settings()["model"], "claude-opus-4-1");
  EXPECT_FALSE(settings()["env"].contains("ANTHROPIC_DEFAULT_OPUS_MODEL"));
  EXPECT_EQ(settings()["env"]["ANTHROPIC_MODEL"], "claude-sonnet-4-5[1m]");
}

TEST_F(ClaudeTest, SwitchingActivatesAndAppliesAndAFailedSwitchRestoresEveryFile) {
  auto a = add("A", "custom", "sk-key-of-profile-A", "https://a.example.test");
  auto b = add("B", "custom", "sk-key-of-profile-B", "https://b.example.test");
  testing::write_text(claude() / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"tok"}})");
  ASSERT_TRUE(switch_api_profile(database, a.id, std::nullopt, false).ok());
  ASSERT_TRUE(switch_api_profile(database, b.id, std::nullopt, false).ok());
  EXPECT_EQ(settings()["env"]["ANTHROPIC_API_KEY"], "sk-key-of-profile-B");
  EXPECT_EQ(active_claude_code_profile(database).value()->id, b.id);
  for (const auto& e : stdfs::directory_iterator(claude()))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".switching."))) << "snapshots are removed";

  // A deleted profile: the switch fails and Claude Code's files are as they were.
  const std::string before_settings = testing::read_text(claude() / "settings.json");
  const std::string before_backup = testing::read_text(claude() / ".credentials.json.official-backup");
  ASSERT_TRUE(delete_api_profile(database, a.id).ok());
  auto failed = switch_api_profile(database, a.id, std::nullopt, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()), "API 配置 '" + a.id + "' 不存在");
  // Going back to the official login, then failing half-way through a key switch:
  ASSERT_TRUE(switch_api_profile(database, std::nullopt, std::nullopt, false).ok());
  EXPECT_FALSE(active_claude_code_profile(database).value().has_value());
  EXPECT_TRUE(stdfs::exists(claude() / ".credentials.json"));
  EXPECT_FALSE(settings()["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(before_backup, testing::read_text(claude() / ".credentials.json"));
  (void)before_settings;
  const std::string broken = "[1,2";
  testing::write_text(claude() / "settings.json", broken);
  auto refused = switch_api_profile(database, b.id, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  // The credentials were moved aside before settings.json was refused: the snapshot puts them back.
  EXPECT_THAT(testing::read_text(claude() / ".credentials.json"), HasSubstr("tok"));
  EXPECT_FALSE(stdfs::exists(claude() / ".credentials.json.official-backup")) << "created by the switch, so removed";
  EXPECT_EQ(testing::read_text(claude() / "settings.json"), broken);
  EXPECT_FALSE(active_claude_code_profile(database).value().has_value());
}

// A killed switch's snapshots hold the key: the next switch removes them at
// once (their writer's pid is gone); a running switch's stay, and a snapshot
// without a pid goes once it is an hour old.
TEST_F(ClaudeTest, SnapshotsOfKilledSwitchesAreSweptAndLiveOnesStay) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string live = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool old;
    bool stays;
  };
  const Case cases[] = {
      {"settings.json.switching." + std::to_string(dead) + ".20261214-101010-ab12cd34", false, false},
      {".claude.json.switching." + std::to_string(dead) + ".20261214-101010-ab12cd34", false, false},
      {"settings.json.switching." + live + ".20261214-101010-ab12cd34", false, true},
      {"settings.json.switching.20200101-000000000", true, false},
      {"settings.json.switching.29990101-000000000", false, true},
  };
  for (const auto& c : cases) {
    testing::write_text(claude() / c.name, "{}");
    if (c.old) stdfs::last_write_time(claude() / c.name, stdfs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  sweep_stale_switching_snapshots(claude());
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(claude() / c.name), c.stays) << c.name;
}

// A switch killed after Claude Code's files and before the database leaves
// its mark: the next start finishes it, so both name the same profile. A
// switch still running elsewhere is left alone; a target that is gone drops the mark.
TEST_F(ClaudeTest, AnInterruptedSwitchIsFinishedAtTheNextStart) {
  auto a = add("A", "custom", "sk-key-of-profile-A-0123456789", "https://a.example.test");
  auto b = add("B", "custom", "sk-key-of-profile-B-0123456789", "https://b.example.test");
  ASSERT_TRUE(switch_api_profile(database, a.id, std::nullopt, false).ok());
  EXPECT_FALSE(db::get_setting(database.conn, kPendingClaudeSwitch.key()).value()) << "a finished switch leaves no mark";
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The killed switch had written B's key, not yet the database.
  ASSERT_TRUE(apply_profile_to_claude(b).ok());
  ASSERT_TRUE(db::store_setting(database, kPendingClaudeSwitch.key(), std::to_string(::getppid()) + ":" + b.id).ok());
  ASSERT_TRUE(finish_interrupted_claude_switch(database).ok());
  EXPECT_EQ(active_claude_code_profile(database).value()->id, a.id) << "a running switch is not done twice";
  ASSERT_TRUE(db::store_setting(database, kPendingClaudeSwitch.key(), std::to_string(dead) + ":" + b.id).ok());
  ASSERT_TRUE(finish_interrupted_claude_switch(database).ok());
  EXPECT_EQ(active_claude_code_profile(database).value()->id, b.id);
  EXPECT_EQ(settings()["env"]["ANTHROPIC_API_KEY"], "sk-key-of-profile-B-0123456789");
  EXPECT_FALSE(db::get_setting(database.conn, kPendingClaudeSwitch.key()).value());
  ASSERT_TRUE(db::store_setting(database, kPendingClaudeSwitch.key(), std::to_string(dead) + ":gone").ok());
  EXPECT_FALSE(finish_interrupted_claude_switch(database).ok());
  EXPECT_FALSE(db::get_setting(database.conn, kPendingClaudeSwitch.key()).value());
  EXPECT_EQ(active_claude_code_profile(database).value()->id, b.id);
  EXPECT_EQ(settings()["env"]["ANTHROPIC_API_KEY"], "sk-key-of-profile-B-0123456789");
  ASSERT_TRUE(finish_interrupted_claude_switch(database).ok()) << "no mark, nothing to do";
  // An import killed after its profiles and before Claude Code's files: the active profile is applied again.
  ASSERT_TRUE(apply_profile_to_claude(a).ok());
  ASSERT_TRUE(db::store_setting(database, kPendingClaudeSwitch.key(), std::to_string(dead) + ":*").ok());
  ASSERT_TRUE(finish_interrupted_claude_switch(database).ok());
  EXPECT_EQ(active_claude_code_profile(database).value()->id, b.id);
  EXPECT_EQ(settings()["env"]["ANTHROPIC_API_KEY"], "sk-key-of-profile-B-0123456789");
}

TEST_F(ClaudeTest, EnvironmentConflictsAreMaskedAndRemovedForLaterAgents) {
  auto saved = process::inherited_overlay();
  env.set("ANTHROPIC_API_KEY", "sk-ant-supersecretvalue-1234").set("ANTHROPIC_AUTH_TOKEN", "").set(
      "ANTHROPIC_BASE_URL", "https://user:pw@gw.example.test");
  auto conflicts = check_env_conflicts();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0][0], "ANTHROPIC_API_KEY");
  EXPECT_THAT(conflicts[0][1], Not(HasSubstr("supersecret")));
  EXPECT_EQ(conflicts[0][1], "sk-a…1234");
  EXPECT_EQ(conflicts[1][1], "https://***@gw.example.test");
  auto refused = remove_env_var("PATH");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()), "不允许移除环境变量: PATH");
  ASSERT_TRUE(remove_env_var("ANTHROPIC_API_KEY").ok());
  EXPECT_FALSE(process::effective_env("ANTHROPIC_API_KEY").has_value());
  process::Command child("env");
  auto block = process::build_environment(child);
  for (const auto& line : block) EXPECT_THAT(line, Not(HasSubstr("ANTHROPIC_API_KEY="))) << "agents started later";
  EXPECT_EQ(check_env_conflicts().size(), 1u);
  process::set_inherited_overlay(saved);
}

}  // namespace
}  // namespace brinvel::api_profiles
