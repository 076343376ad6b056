/*
 * Checks the changes the app makes to the agents' own configuration: healing damaged JSON, rolling
 * back account additions, setting options, installing the session recorder, filling an instance
 * directory, turning a credentials backup into a profile, and undoing recorded writes. Each test
 * lays out real files in a temporary directory, calls the function and compares text, existence or
 * file mode afterwards. Many comparisons are on the exact text, so they also show whether a file
 * was rewritten at all. The undo tests pass a Json record along: applying the changes returns it,
 * later writes extend it, and the undo works from it alone.
 */
#include <gtest/gtest.h>

#include "app/agent_repair.h"
#include "claude_chat/settings_files.h"
#include "base/process.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::file_mode;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A repair keeps the first complete value and drops what follows, but only if that value is an
// object with content. Cutting "{} trailing" would leave an empty configuration, so that file
// stays as it is, as do arrays and text with no complete value.
TEST(HealJson, CutsTrailingGarbageAfterANonEmptyObjectOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    HealOutcome outcome;
    std::optional<std::string> after;  // nullopt: unchanged
  };
  // In the first row the object ends at the first closing brace and the second one is the garbage.
  // In the second row {"c":2} is dropped, not merged, and survives only in the backup. Repaired
  // files are written again with two-space indentation, which is why the expected texts differ in
  // layout from the input.
  const std::vector<Case> cases = {
      {"stray brace", std::string(R"({"a": 1}})"), HealOutcome::Repaired, std::string("{\n  \"a\": 1\n}")},
      {"two objects", std::string("{\"a\":{\"b\":[1]}}\n{\"c\":2}"), HealOutcome::Repaired,
       std::string("{\n  \"a\": {\n    \"b\": [\n      1\n    ]\n  }\n}")},
      {"valid", std::string(R"({"a": 1})"), HealOutcome::Parses, std::nullopt},
      {"empty object then text", std::string("{} trailing"), HealOutcome::LeftAlone, std::nullopt},
      {"array then text", std::string("[1] trailing"), HealOutcome::LeftAlone, std::nullopt},
      {"unparseable", std::string("{\"a\": "), HealOutcome::LeftAlone, std::nullopt},
      {"missing", std::nullopt, HealOutcome::Missing, std::nullopt},
  };
  for (const auto& c : cases) {
    // A directory per case keeps one case's .bak from being taken for the next one's.
    TempDir dir;
    auto file = dir / ".claude.json";
    if (c.content) write_text(file, *c.content);
    EXPECT_EQ(heal_json_trailing_garbage(file), c.outcome) << c.name;
    // With no file there is no text to compare.
    if (!c.content) continue;
    EXPECT_EQ(read_text(file), c.after.value_or(*c.content)) << c.name;
    // A repair keeps the damaged file beside it.
    EXPECT_EQ(stdfs::exists(dir / ".claude.json.bak"), c.outcome == HealOutcome::Repaired) << c.name;
    if (c.outcome == HealOutcome::Repaired) {
      EXPECT_EQ(read_text(dir / ".claude.json.bak"), *c.content);
    }
  }
}

// The input has one closing brace too many, so the file is rewritten. Both the new file and the
// backup hold account data and must keep mode 0600; a file created with default permissions would
// usually be readable by others.
TEST(HealJson, RepairKeepsAPrivateFilePrivate) {
  TempDir dir;
  auto file = dir / ".claude.json";
  write_text(file, R"({"oauthAccount": {"emailAddress": "a@b"}}})");
  stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_EQ(heal_json_trailing_garbage(file), HealOutcome::Repaired);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(dir / ".claude.json.bak"), 0600u);
}

TEST(AccountRollback, RestoresUnfinishedAdditions) {
  TempDir dir;
  // The third path need not exist: auth.json is missing here, which is the condition for restoring
  // it.
  AgentFilePaths p{dir / ".claude", dir / ".claude.json", dir / ".codex/auth.json"};
  // Claude credentials: restored only when the current file is missing or blank.
  write_text(p.claude_dir / ".credentials.json", "  \n");
  // The ".adding-new" file is the copy of the former account. Its mode is narrowed on the next
  // line so that the check for 0600 shows the restored file keeps it.
  write_text(p.claude_dir / ".credentials.json.adding-new", "{\"old\":1}");
  stdfs::permissions(p.claude_dir / ".credentials.json.adding-new", stdfs::perms::owner_read | stdfs::perms::owner_write);
  // .claude.json: the saved copy always wins and is removed.
  write_text(p.claude_json, "{\"new\":1}");
  write_text(dir / ".claude.json.adding-new", "{\"old\":2}");
  // Codex: only when auth.json is missing.
  write_text(dir / ".codex/auth.json.adding-new", "{\"old\":3}");
  // One call handles the three files, each by its own rule: blank credentials are replaced,
  // .claude.json is replaced although it has content, and the missing auth.json is created.
  rollback_unfinished_account_additions(p);
  EXPECT_EQ(read_text(p.claude_dir / ".credentials.json"), "{\"old\":1}");
  EXPECT_EQ(file_mode(p.claude_dir / ".credentials.json"), 0600u);
  EXPECT_FALSE(stdfs::exists(p.claude_dir / ".credentials.json.adding-new"));
  EXPECT_EQ(read_text(p.claude_json), "{\"old\":2}");
  EXPECT_FALSE(stdfs::exists(dir / ".claude.json.adding-new"));
  EXPECT_EQ(read_text(p.codex_auth), "{\"old\":3}");
}

// The opposite case: both current files have content, so neither is replaced. The saved
// credentials also stay on disk, unlike after a restore, where they are removed.
TEST(AccountRollback, KeepsCurrentCredentials) {
  TempDir dir;
  AgentFilePaths p{dir / ".claude", dir / ".claude.json", dir / ".codex/auth.json"};
  write_text(p.claude_dir / ".credentials.json", "{\"current\":1}");
  write_text(p.claude_dir / ".credentials.json.adding-new", "{\"old\":1}");
  write_text(p.codex_auth, "{\"current\":3}");
  write_text(dir / ".codex/auth.json.adding-new", "{\"old\":3}");
  rollback_unfinished_account_additions(p);
  EXPECT_EQ(read_text(p.claude_dir / ".credentials.json"), "{\"current\":1}");
  EXPECT_TRUE(stdfs::exists(p.claude_dir / ".credentials.json.adding-new"));
  EXPECT_EQ(read_text(p.codex_auth), "{\"current\":3}");
}

TEST(ClaudeOptions, OnboardingFlag) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // The "already true" row keeps its compact layout, which shows that nothing was written. When
  // the flag is set, the other keys stay and the file gets two-space indentation.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "{\n  \"hasCompletedOnboarding\": true\n}"},
      {"false", std::string(R"({"x":1,"hasCompletedOnboarding":false})"),
       "{\n  \"x\": 1,\n  \"hasCompletedOnboarding\": true\n}"},
      {"already true", std::string(R"({"hasCompletedOnboarding":true,"y":2})"), R"({"hasCompletedOnboarding":true,"y":2})"},
      {"not an object", std::string("[1]"), "[1]"},
      {"damaged", std::string("{x"), "{x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto f = dir / ".claude.json";
    if (c.before) write_text(f, *c.before);
    ensure_onboarding_completed(f);
    // Compares text and not parsed JSON, since two of the rows hold something that is not an
    // object or cannot be parsed.
    EXPECT_EQ(read_text(f), c.after) << c.name;
  }
}

TEST(ClaudeOptions, InstallationChecksAndDangerousModePrompt) {
  TempDir dir;
  auto settings = dir / "settings.json";
  // No settings.json: the installation flag is not written, the prompt switch is.
  ensure_installation_checks_disabled(dir.path());
  EXPECT_FALSE(stdfs::exists(settings));
  // This call creates settings.json, and only then does the second call for the installation flag
  // have a file to write to.
  ensure_dangerous_mode_prompt_skipped(dir.path());
  EXPECT_EQ(read_text(settings), "{\n  \"skipDangerousModePermissionPrompt\": true\n}");
  ensure_installation_checks_disabled(dir.path());
  auto j = parse_json(read_text(settings)).value();
  EXPECT_EQ(j["env"]["DISABLE_INSTALLATION_CHECKS"], "1");

  // A value the user set, whatever it is, stays.
  write_text(settings, R"({"env":{"DISABLE_INSTALLATION_CHECKS":"0"},"skipDangerousModePermissionPrompt":false})");
  ensure_installation_checks_disabled(dir.path());
  ensure_dangerous_mode_prompt_skipped(dir.path());
  j = parse_json(read_text(settings)).value();
  // The two options treat an existing value differently: the "0" stays, while a false for the
  // prompt switch is turned into true.
  EXPECT_EQ(j["env"]["DISABLE_INSTALLATION_CHECKS"], "0");
  EXPECT_EQ(j["skipDangerousModePermissionPrompt"], true);

  // "env" that is not an object is left alone; a damaged file is never touched.
  write_text(settings, R"({"env":"x"})");
  ensure_installation_checks_disabled(dir.path());
  EXPECT_EQ(parse_json(read_text(settings)).value()["env"], "x");
  write_text(settings, "{oops");
  ensure_installation_checks_disabled(dir.path());
  ensure_dangerous_mode_prompt_skipped(dir.path());
  EXPECT_EQ(read_text(settings), "{oops");
}

// Calls the installer twice on settings that already have a foreign hook. The foreign entry stays
// at index 0 and the recorder's is appended at index 1; the second call must find its own entry,
// or the size would be 3.
TEST(SessionRecorder, RegistersTheHookOnce) {
  TempDir dir;
  write_text(dir / "settings.json", R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"other"}]}]}})");
  install_session_recorder_hook(dir.path());
  install_session_recorder_hook(dir.path());
  auto j = parse_json(read_text(dir / "settings.json")).value();
  auto& start = j["hooks"]["SessionStart"];
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[1]["hooks"][0]["type"], "command");
  // The path stands in quotes within the command, so a directory with a space in its name still
  // reaches node as one argument.
  EXPECT_EQ(start[1]["hooks"][0]["command"], "node \"" + (dir / kRecorderScript).string() + "\"");
  auto script = read_text(dir / kRecorderScript);
  EXPECT_NE(script.find("Brinvel"), std::string::npos);
  EXPECT_NE(script.find("managed automatically"), std::string::npos);
}

// The hook cannot be registered in an array, so the settings stay untouched, yet the script file
// is written all the same.
TEST(SessionRecorder, NonObjectSettingsAreLeftAlone) {
  TempDir dir;
  write_text(dir / "settings.json", "[]");
  install_session_recorder_hook(dir.path());
  EXPECT_EQ(read_text(dir / "settings.json"), "[]");
  EXPECT_TRUE(stdfs::exists(dir / kRecorderScript));
}

// Tests both sides of the limit: 8000 lines stay as they are, 8001 are cut to the newest 3000. The
// first line kept is 8001 - 3000 + 1 = 5002.
TEST(SessionRecorder, TrimsTheRecordFileAbove8000Lines) {
  for (int lines : {8000, 8001}) {
    TempDir dir;
    std::string content;
    for (int i = 1; i <= lines; ++i) content += "{\"n\":" + std::to_string(i) + "}\n";
    write_text(dir / kRecorderLog, content);
    install_session_recorder_hook(dir.path());
    auto after = read_text(dir / kRecorderLog);
    if (lines == 8000) {
      EXPECT_EQ(after, content);
    } else {
      EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3000);
      EXPECT_TRUE(after.starts_with("{\"n\":5002}\n"));
      EXPECT_TRUE(after.ends_with("{\"n\":8001}\n"));
      // The ".trim" file beside the log must not be left behind after the cut.
      EXPECT_FALSE(stdfs::exists(dir / (std::string(kRecorderLog) + ".trim")));
    }
  }
}

// Runs the real script under node, once with a valid hook input and once with text that is not
// JSON. Both runs must exit with success, and only the first may add a line.
TEST(SessionRecorder, ScriptRecordsOneLinePerRunAndNeverFails) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  write_text(dir / kRecorderScript, session_recorder_script());
  auto cmd = process::Command("node", {(dir / kRecorderScript).string()});
  // The script finds its log through this directory; without it the record would not land where
  // the test reads it.
  cmd.env["CLAUDE_CONFIG_DIR"] = dir.path().string();
  cmd.env["BRINVEL_APP_SESSION"] = "app-7";
  process::RunOptions opt;
  // Keeps a hanging node process from blocking the whole test run.
  opt.timeout = std::chrono::seconds(20);
  opt.stdin_data = R"({"session_id":"s1","cwd":"/p","source":"startup"})";
  auto r = process::run(cmd, opt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.success());
  opt.stdin_data = "not json";
  auto bad = process::run(cmd, opt);
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->status.success());
  auto line = read_text(dir / kRecorderLog);
  // The count covers both runs, so it also proves that the bad input left no partial line.
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto rec = parse_json(line).value();
  EXPECT_EQ(rec["app_session_id"], "app-7");
  EXPECT_EQ(rec["session_id"], "s1");
  // The input had no transcript path; the record carries the field as an empty string instead of
  // leaving it out.
  EXPECT_EQ(rec["transcript_path"], "");
  EXPECT_TRUE(rec["ts"].is_number());
}

// Runs the copy three times on the same pair of directories. The return value names just the files
// that were copied, so a file the instance already has is neither changed nor listed.
TEST(InstanceCopy, CopiesOnlyWhatTheInstanceLacks) {
  TempDir dir;
  write_text(dir / "main/settings.json", R"({"statusLine":{"command":"x"},"theme":"dark"})");
  write_text(dir / "main/config.toml", "model = \"a\"\n");
  stdfs::permissions(dir / "main/config.toml", stdfs::perms::owner_read | stdfs::perms::owner_write);
  write_text(dir / "inst/config.toml", "model = \"mine\"\n");
  auto copied = copy_cli_config_into_instance(dir / "main", dir / "inst");
  EXPECT_EQ(copied, std::vector<std::string>{"settings.json"});
  // settings.json is not copied byte for byte: statusLine is taken out and the rest is written
  // again with indentation.
  EXPECT_EQ(read_text(dir / "inst/settings.json"), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(read_text(dir / "inst/config.toml"), "model = \"mine\"\n");

  // With its own config.toml gone the instance lacks just that file, since settings.json is there
  // from the first copy. The new file takes over mode 0600 from the source.
  stdfs::remove(dir / "inst/config.toml");
  copied = copy_cli_config_into_instance(dir / "main", dir / "inst");
  EXPECT_EQ(copied, std::vector<std::string>{"config.toml"});
  EXPECT_EQ(file_mode(dir / "inst/config.toml"), 0600u);

  // A dotfile manager's link in the instance's place, pointing at a file not
  // made yet: the copy goes to the link's target and the link stays a link.
  stdfs::remove(dir / "inst/config.toml");
  stdfs::create_directories(dir / "dotfiles");
  // A link to a missing file counts as absent for a check that follows links, so the copy goes
  // ahead. Replacing the link itself by a rename would cut the instance off from the linked
  // directory.
  stdfs::create_symlink(dir / "dotfiles/config.toml", dir / "inst/config.toml");
  copied = copy_cli_config_into_instance(dir / "main", dir / "inst");
  EXPECT_EQ(copied, std::vector<std::string>{"config.toml"});
  EXPECT_TRUE(stdfs::is_symlink(dir / "inst/config.toml"));
  EXPECT_EQ(read_text(dir / "dotfiles/config.toml"), "model = \"a\"\n");
  EXPECT_EQ(file_mode(dir / "dotfiles/config.toml"), 0600u);
}

TEST(InstanceCopy, McpServersSyncedWithoutTheProgramsOwnEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::string expected;  // compact JSON of the target afterwards
  };
  // In the "merge" row the home entry for "fs" replaces the old one in its place, "mine" stays,
  // and "git" is added at the end. A target whose mcpServers is not an object is left alone.
  const std::vector<Case> cases = {
      {"missing target", std::nullopt, R"({"mcpServers":{"fs":{"command":"fs"},"git":{"command":"g"}}})"},
      {"merge", std::string(R"({"mcpServers":{"fs":{"command":"old"},"mine":{}},"k":1})"),
       R"({"mcpServers":{"fs":{"command":"fs"},"mine":{},"git":{"command":"g"}},"k":1})"},
      {"no servers key", std::string(R"({"k":1})"), R"({"k":1,"mcpServers":{"fs":{"command":"fs"},"git":{"command":"g"}}})"},
      {"servers not an object", std::string(R"({"mcpServers":[1]})"), R"({"mcpServers":[1]})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The source holds both of the program's own entries, "brinvel" and "brinvel-dev"; neither may
    // appear in any expected target.
    write_text(dir / "home/.claude.json",
               R"({"mcpServers":{"brinvel":{"command":"b"},"brinvel-dev":{},"fs":{"command":"fs"},"git":{"command":"g"}}})");
    if (c.target) write_text(dir / "inst/.claude.json", *c.target);
    // The "missing target" row writes no file, so the instance directory has to be made here.
    stdfs::create_directories(dir / "inst");
    sync_claude_mcp_servers_into_instance(dir / "home", dir / "inst");
    EXPECT_EQ(parse_json(read_text(dir / "inst/.claude.json")).value().dump(), c.expected) << c.name;
  }
  // A target that cannot be parsed must stay byte for byte, because overwriting it would lose
  // whatever the person had in it.
  TempDir dir;
  write_text(dir / "home/.claude.json", R"({"mcpServers":{"fs":{}}})");
  write_text(dir / "inst/.claude.json", "{damaged");
  sync_claude_mcp_servers_into_instance(dir / "home", dir / "inst");
  EXPECT_EQ(read_text(dir / "inst/.claude.json"), "{damaged");
}

// Replaces the profile store with memory, so a test can choose which profiles exist, make the
// insert fail and look at what was inserted. The functions handed out keep a pointer to this
// object, so it must outlive them.
struct FakeProfiles {
  std::vector<std::string> auth_types;
  std::vector<NewOAuthProfile> inserted;
  bool fail_insert = false;
  OAuthMigrationServices services() {
    OAuthMigrationServices s;
    s.local_claude_auth_types = [this]() -> Result<std::vector<std::string>> { return auth_types; };
    // Gives no value for text that is not JSON or lacks claudeAiOauth, which the migration takes
    // as a backup it cannot use.
    s.access_token = [](const std::string& t) -> std::optional<std::string> {
      auto j = parse_json(t);
      if (!j.ok() || !j->contains("claudeAiOauth")) return std::nullopt;
      return (*j)["claudeAiOauth"].value("accessToken", "");
    };
    s.account_email = [] { return std::optional<std::string>("me@example.com"); };
    // The result carries only the length of the text. That is enough to show that the payload went
    // through encryption, and the token itself cannot appear in it.
    s.encrypt = [](const std::string& plain) -> Result<std::string> { return "enc:" + std::to_string(plain.size()); };
    s.proxy_for_new_profile = [] { return true; };
    s.insert = [this](const NewOAuthProfile& p) -> Status<> {
      // Returns before the push, so a failed insert leaves no trace in the inserted list.
      if (fail_insert) return AppError::database("UNIQUE constraint failed");
      inserted.push_back(p);
      return ok_unit();
    };
    return s;
  }
};

TEST(OfficialBackupMigration, BecomesAnOAuthProfileOnce) {
  TempDir dir;
  auto backup = dir / ".credentials.json.official-backup";
  write_text(backup, R"({"claudeAiOauth":{"accessToken":"tok"}})");
  FakeProfiles profiles;
  // A profile of another type does not stand in the way; the table in the next test shows that an
  // existing "oauth" one does.
  profiles.auth_types = {"api_key"};
  EXPECT_TRUE(migrate_official_backup(dir.path(), profiles.services()));
  ASSERT_EQ(profiles.inserted.size(), 1u);
  const auto& p = profiles.inserted[0];
  // The name ends with a date, so only its start is compared, up to the first two digits of the
  // year.
  EXPECT_TRUE(p.name.starts_with("官方 OAuth (auto-imported 20")) << p.name;
  EXPECT_EQ(p.provider, "anthropic-oauth");
  EXPECT_EQ(p.tool_id, "claude-code");
  EXPECT_EQ(p.auth_type, "oauth");
  EXPECT_EQ(p.key_auth_type, "auto");
  EXPECT_EQ(p.workspace_id, "local");
  EXPECT_TRUE(p.use_proxy);
  EXPECT_TRUE(p.oauth_payload.starts_with("enc:"));
  // An id in UUID form has 36 characters. Index 14 follows the groups of 8 and 4 and their two
  // hyphens, which makes it the version digit: 4 for a random id.
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.id[14], '4');
  // The backup goes once the profile is stored, so the same login is not imported again at a later
  // start.
  EXPECT_FALSE(stdfs::exists(backup));
}

// Three reasons not to migrate, each with the other conditions as harmless as possible. The
// failing insert matters most for the order of steps: if the backup were removed before the insert
// succeeded, the login would be lost.
TEST(OfficialBackupMigration, LeavesTheBackupWhenItCannotMigrate) {
  struct Case {
    const char* name;
    std::vector<std::string> auth_types;
    std::string backup;
    bool fail_insert;
  };
  const std::vector<Case> cases = {
      {"an OAuth profile exists", {"oauth"}, R"({"claudeAiOauth":{"accessToken":"tok"}})", false},
      {"no access token", {}, R"({"other":1})", false},
      {"insert fails", {}, R"({"claudeAiOauth":{"accessToken":"tok"}})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto backup = dir / ".credentials.json.official-backup";
    write_text(backup, c.backup);
    FakeProfiles profiles;
    profiles.auth_types = c.auth_types;
    profiles.fail_insert = c.fail_insert;
    EXPECT_FALSE(migrate_official_backup(dir.path(), profiles.services())) << c.name;
    EXPECT_TRUE(stdfs::exists(backup)) << c.name;
  }
}

// The allowed changes on a fresh account and on one with settings of its own:
// the ".bak" holds what was there before the first write (none when there was
// nothing), and the undo gives back exactly that, leaving what others changed since.
TEST(AgentFileUndo, BackupHoldsTheFormerStateAndUndoGivesItBack) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nullopt: no settings.json
    std::optional<std::string> claude_json;
  };
  const std::vector<Case> cases = {
      {"fresh account", std::nullopt, std::nullopt},
      {"own settings", std::string(R"({"env":{"FOO":"1"},"model":"opus"})"), std::string(R"({"numStartups":3})")},
      {"own hooks", std::string(R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"mine"}]}]}})"),
       std::nullopt},
  };
  // Each case goes through the whole course: first start, a later start, a write by another
  // program, then the undo.
  for (const auto& c : cases) {
    TempDir home;
    auto dir = home / ".claude";
    stdfs::create_directories(dir);
    auto settings = dir / "settings.json";
    auto claude_json = home / ".claude.json";
    if (c.settings) write_text(settings, *c.settings);
    if (c.claude_json) write_text(claude_json, *c.claude_json);

    // An empty object means that nothing has been recorded yet. The returned record is what the
    // later start and the undo build on.
    Json record = apply_agent_file_changes_recorded(dir, claude_json, Json::object());
    ASSERT_TRUE(agent_changes_undoable(record)) << c.name;
    // Three writes went into settings.json; its backup is the text before the first.
    EXPECT_EQ(stdfs::exists(dir / "settings.json.bak"), c.settings.has_value()) << c.name;
    if (c.settings) {
      EXPECT_EQ(read_text(dir / "settings.json.bak"), *c.settings) << c.name;
    }
    EXPECT_EQ(stdfs::exists(home / ".claude.json.bak"), c.claude_json.has_value()) << c.name;
    auto written = parse_json(read_text(settings)).value();
    EXPECT_EQ(written["skipDangerousModePermissionPrompt"], true) << c.name;

    // A start later makes no change and keeps the record's first state.
    record = apply_agent_file_changes_recorded(dir, claude_json, record);
    // Checks the backup again after the second start. Had that start made a new one, it would hold
    // the program's own changes and the person's first text would be gone.
    if (c.settings) {
      EXPECT_EQ(read_text(dir / "settings.json.bak"), *c.settings) << c.name;
    }

    // Claude Code writes a key of its own meanwhile; it stays.
    auto cj = parse_json(read_text(claude_json)).value();
    // Added by hand to .claude.json after the program's writes, so the undo has to take out single
    // keys and cannot simply put the backup in place.
    cj["projects"] = Json::object();
    write_text(claude_json, cj.dump());

    auto undone = undo_agent_file_changes(record);
    EXPECT_TRUE(undone.failed.empty()) << c.name;
    EXPECT_TRUE(undone.kept.empty()) << c.name;
    if (c.settings) {
      // Compared as parsed JSON, because the undo may write the same content in another layout.
      EXPECT_EQ(parse_json(read_text(settings)).value(), parse_json(*c.settings).value()) << c.name;
    } else {
      EXPECT_FALSE(stdfs::exists(settings)) << c.name;
    }
    // On a fresh account the file would go with the undo, but the foreign "projects" key keeps it,
    // so the expectation is an object with just that key.
    Json expected_cj = c.claude_json ? parse_json(*c.claude_json).value() : Json::object();
    expected_cj["projects"] = Json::object();
    EXPECT_EQ(parse_json(read_text(claude_json)).value(), expected_cj) << c.name;
    // The recorder script was the program's own creation.
    EXPECT_FALSE(stdfs::exists(dir / kRecorderScript)) << c.name;
  }
}

// The reply-language default a Chinese interface writes after the allowance
// (a "language" key and a compaction hook beside the session hook) is taken
// back with the rest: a settings.json the program created goes, and no hook
// is left pointing at a script the undo removed.
TEST(AgentFileUndo, LaterWritesOfTheProgramGoBackToo) {
  TempDir home;
  auto dir = home / ".claude";
  stdfs::create_directories(dir);
  auto settings = dir / "settings.json";
  Json record = apply_agent_file_changes_recorded(dir, home / ".claude.json", Json::object());
  // Two stubs for the stored setting: the first answers false, the second reports success without
  // storing anything.
  claude_chat::SettingAccess access{[] { return Result<bool>(false); }, [] { return ok_unit(); }};
  const auto script = dir / "hooks" / claude_chat::kCompactScriptName;
  // The writes happen inside the callback, with the two files they touch named beforehand and the
  // earlier record passed in. The returned record covers both rounds, so a single undo takes back
  // everything. The ASSERT inside ends just the callback, not the test.
  record = record_agent_file_writes({settings, script}, record, [&] {
    ASSERT_TRUE(claude_chat::apply_claude_reply_language_default(dir, access, "zh-CN").ok());
  });
  auto written = parse_json(read_text(settings)).value();
  // These two checks make sure the later writes really happened; otherwise the missing files at
  // the end would prove nothing about them.
  ASSERT_EQ(written["language"], "简体中文");
  ASSERT_TRUE(written["hooks"].contains("PreCompact") && written["hooks"].contains("SessionStart")) << written.dump();

  auto undone = undo_agent_file_changes(record);
  EXPECT_TRUE(undone.failed.empty() && undone.kept.empty()) << to_json(undone).dump();
  // Everything in settings.json came from the program, so the file itself must go and not remain
  // as an empty object. On failure its content is printed.
  EXPECT_FALSE(stdfs::exists(settings)) << (stdfs::exists(settings) ? read_text(settings) : "");
  EXPECT_FALSE(stdfs::exists(script));
  EXPECT_FALSE(stdfs::exists(dir / kRecorderScript));
  EXPECT_FALSE(stdfs::exists(home / ".claude.json"));
}

// A value the person changed after the program wrote it is theirs: the undo leaves it and says so.
TEST(AgentFileUndo, LeavesAValueChangedSince) {
  TempDir home;
  auto dir = home / ".claude";
  stdfs::create_directories(dir);
  write_text(dir / "settings.json", R"({"model":"opus"})");
  Json record = apply_agent_file_changes_recorded(dir, home / ".claude.json", Json::object());
  auto j = parse_json(read_text(dir / "settings.json")).value();
  // Plays the person who turns the switch off after the program wrote true. The value no longer
  // matches the record, which is how the undo can tell that it is theirs.
  j["skipDangerousModePermissionPrompt"] = false;
  write_text(dir / "settings.json", j.dump());
  auto undone = undo_agent_file_changes(record);
  // The value left in place is listed under kept, with its key in the text, so the person can be
  // told about it.
  ASSERT_EQ(undone.kept.size(), 1u);
  EXPECT_NE(undone.kept[0].find("skipDangerousModePermissionPrompt"), std::string::npos);
  auto after = parse_json(read_text(dir / "settings.json")).value();
  // The recorder hook is gone again, while the model and the changed switch remain. The extra
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(after, (Json{{"model", "opus"}, {"skipDangerousModePermissionPrompt", false}}));
  // An empty record has nothing to take back.
  EXPECT_FALSE(agent_changes_undoable(Json::object()));
}

}  // namespace
}  // namespace brinvel::app
