/*
 * Runs the real start-up sequence, startup::setup_core, on a headless app in a temporary home, and
 * checks what it leaves behind: log lines, registered state, files, the database and the
 * environment meant for children. A typical test prepares files, adds a main window, runs the
 * setup and then reads the log and the app's state. The instance lock lives in that state, so a
 * test repeats a start by letting one app go out of scope before making the next. The children's
 * overlay, the master key, the vault directory and log sinks belong to the process, and tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/agent_repair.h"
#include "app/close_handler.h"
#include "app/instance.h"
#include "app/oauth_refresh.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "database/vault.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/settings_store.h"
#include "startup/setup.h"
#include "base/log.h"
#include "base/process.h"
#include "context/app_config.h"
#include "headless/headless_app.h"
#include "support.h"
#include "app/setting_decls.h"

namespace brinvel::app {
namespace {

using testing::read_text;
using testing::write_text;

// Options for a start without background work, so a test sees only what setup_core itself does.
// Without a number, no particular instance is asked for.
startup::SetupOptions quiet(std::optional<std::uint32_t> instance = std::nullopt) {
  startup::SetupOptions o;
  o.instance = instance;
  o.start_background_work = false;
  return o;
}

// Setup looks for the window "main", so it has to exist beforehand; tests that leave this out take
// the early end. The returned handle lets a test read the title and bounds that setup applied.
std::shared_ptr<shell::HeadlessWindow> add_main(shell::HeadlessApp& app) {
  (void)app.create_window(context::main_window_definition());
  return app.headless_window("main");
}

// The position of each expected line in the log, in order; -1 when missing.
std::vector<long> positions(const std::vector<std::string>& log, const std::vector<std::string>& lines) {
  std::vector<long> out;
  for (const auto& l : lines) {
    // Each search starts at the beginning of the log and finds the first occurrence, so a line
    // logged twice counts at its earlier place.
    auto it = std::find(log.begin(), log.end(), l);
    out.push_back(it == log.end() ? -1 : it - log.begin());
  }
  return out;
}

TEST(Setup, StepsRunInOrderForTheDefaultInstance) {
  testing::TestHome t;
  shell::HeadlessApp app;
  add_main(app);
  ASSERT_TRUE(startup::setup_core(app, quiet()).ok());
  auto log = t.startup_messages();
  // Only the relative order of these lines is fixed; others may stand between them.
  std::vector<std::string> expected = {
      "setup 开始",
      "WebView2 runtime baseline 取不到（非 Windows 或 loader 不可用），换版守卫不启用",
      "数据目录: " + t.data_dir().string(),
      "默认实例模式",
      "初始化数据库...",
      "计算 CLI 配置目录...",
      "用户主目录: " + t.home.string(),
      "全局状态注册完成",
      "主窗口获取成功",
      "setup 完成",
  };
  auto pos = positions(log, expected);
  // Missing lines need their own check, because -1 can pass as sorted: positions -1, 3, 5 are in
  // order although the first line never appeared.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_GE(pos[i], 0) << "missing: " << expected[i];
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));

  auto state = app.state().try_get<InstanceState>();
  ASSERT_TRUE(state);
  // The default instance is represented by no number at all, not by 1.
  EXPECT_EQ(state->instance, std::nullopt);
  EXPECT_TRUE(state->lock.held());
  EXPECT_EQ(state->db_path, t.data_dir() / "sessions.db");
  EXPECT_TRUE(app.state().try_get<platform::DiagState>());
  EXPECT_TRUE(app.state().try_get<MainWindowEvents>());
  // Nobody has allowed changes in the agents' own files yet: none is made.
  EXPECT_FALSE(stdfs::exists(t.home / ".claude.json"));
  EXPECT_FALSE(stdfs::exists(t.home / ".claude/settings.json"));
  // The default instance changes no environment of children.
  EXPECT_TRUE(process::inherited_overlay().empty());
}

// The preferences the workbench sets in Claude Code's files wait for the
// person's answer: a refusal keeps them out at every start, an allowance
// brings them in at the next start.
TEST(Setup, AgentFilesChangeOnlyOnceAllowed) {
  testing::TestHome t;
  write_text(t.home / ".claude/settings.json", R"({"model": "x"})");
  // One complete start. The answer is stored after setup has run, so it can take effect only at
  // the next start, which is why each answer is followed by a start without one. The app is gone
  // when the lambda returns, so the next start has to find the answer in the data left in the home
  // directory.
  auto start = [&](std::optional<std::string> answer) {
    shell::HeadlessApp app;
    add_main(app);
    ASSERT_TRUE(startup::setup_core(app, quiet()).ok());
    if (answer) {
      ASSERT_TRUE(app.state().try_get<platform::SettingsStore>()->set(kAgentChangesSetting, *answer).ok());
    }
  };
  start(std::string(kAgentChangesDeclined));
  start(std::nullopt);
  // Compared as whole text: even reformatting the file would count as a change.
  EXPECT_EQ(read_text(t.home / ".claude/settings.json"), R"({"model": "x"})");
  EXPECT_FALSE(stdfs::exists(t.home / ".claude.json"));
  EXPECT_FALSE(stdfs::exists(t.home / ".claude" / kRecorderScript));

  start(std::string(kAgentChangesAllowed));
  start(std::nullopt);
  auto settings = read_text(t.home / ".claude/settings.json");
  // The person's own setting must survive beside the added ones, so the file is extended and not
  // replaced.
  EXPECT_NE(settings.find("\"model\": \"x\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"skipDangerousModePermissionPrompt\": true"), std::string::npos) << settings;
  EXPECT_NE(settings.find(kRecorderScript), std::string::npos) << settings;
  EXPECT_NE(read_text(t.home / ".claude.json").find("\"hasCompletedOnboarding\": true"), std::string::npos);
}

TEST(Setup, ExtraInstanceGetsItsOwnDirectoriesAndTitle) {
  testing::TestHome t;
  // Each file mixes something an extra instance should inherit (model, the fs server) with
  // something that belongs to the main instance (statusLine, the brinvel server).
  write_text(t.home / ".claude/settings.json", R"({"statusLine": {"type": "command"}, "model": "x"})");
  write_text(t.home / ".claude.json", R"({"mcpServers": {"brinvel": {}, "fs": {"command": "fs"}}})");
  shell::HeadlessApp app;
  auto main = add_main(app);
  ASSERT_TRUE(startup::setup_core(app, quiet(3u)).ok());
  auto log = t.startup_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "多开实例模式: instance-3"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "多开实例 instance-3：跳过全局快捷键注册（仅默认实例持有）"), log.end());
  EXPECT_TRUE(stdfs::is_directory(t.data_dir() / "instance-3"));
  for (auto d : {".claude-instance-3", ".codex-instance-3", ".gemini-instance-3", ".grok-instance-3",
                 ".kimi-code-instance-3", ".codebuddy-instance-3", ".pi-instance-3/agent",
                 ".local/share/opencode-instance-3/opencode"})
    EXPECT_TRUE(stdfs::is_directory(t.home / d)) << d;
  // Seeded from the main configuration, without the main instance's own entries.
  auto copied = read_text(t.home / ".claude-instance-3/settings.json");
  EXPECT_EQ(copied.find("statusLine"), std::string::npos);
  EXPECT_NE(copied.find("\"model\""), std::string::npos);
  auto instance_json = read_text(t.home / ".claude-instance-3/.claude.json");
  EXPECT_NE(instance_json.find("\"fs\""), std::string::npos);
  // The quotes are part of the search, so it looks for the server entry by name and not for any
  // text containing the word.
  EXPECT_EQ(instance_json.find("\"brinvel\""), std::string::npos);
  EXPECT_EQ(main->snapshot().title, "岚序 Brinvel [实例 3]");
  auto overlay = process::inherited_overlay();
  EXPECT_EQ(overlay["CLAUDE_CONFIG_DIR"], (t.home / ".claude-instance-3").string());
  // The directory is handed to children through the overlay only; the process's own environment
  // stays as it was.
  EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), nullptr);
  // The overlay outlives the app. Left in place, it would break the default instance's check that
  // children inherit no changes.
  process::set_inherited_overlay({});
}

// The rows are handed out once they can answer (the main window's handlers
// attached, "setup 完成" logged) and before the background steps (the voice
// keys, here skipped with their line); a start that ends early never calls.
// The voice keys are applied before the rows answer: a row that saves them
// applies them again, and the start's own apply must not land after it.
TEST(Setup, CommandsAreReadyAfterTheWindowsStepsAndBeforeTheBackgroundOnes) {
  // Filled in from inside the callback, so it records how far the setup had come at that moment
  // and not how it ended.
  struct Seen {
    int calls = 0;
    bool window_attached = false;
    bool setup_logged = false;
    bool voice_step_ran = false;
  };
  // Guards voice_logged, which the log sink writes and the callback reads, as messages may come
  // from other threads.
  std::mutex mu;
  bool voice_logged = false;
  int sink = log::add_sink([&](log::Level, std::string_view, std::string_view message) {
    std::lock_guard lk(mu);
    if (message.find("全局语音快捷键") != std::string_view::npos) voice_logged = true;
  });
  for (bool with_window : {true, false}) {
    SCOPED_TRACE(with_window ? "main window" : "no main window");
    testing::TestHome t;
    shell::HeadlessApp app;
    if (with_window) add_main(app);
    {
      // The sink stays for both rounds, so the flag must be cleared or the second would start with
      // the first one's result.
      std::lock_guard lk(mu);
      voice_logged = false;
    }
    Seen seen;
    auto o = quiet();
    o.commands_ready = [&] {
      ++seen.calls;
      seen.window_attached = static_cast<bool>(app.state().try_get<MainWindowEvents>());
      auto log = t.startup_messages();
      seen.setup_logged = std::find(log.begin(), log.end(), "setup 完成") != log.end();
      // Taken only after the log has been read: the sink locks the same mutex, so a message logged
      // on this thread while holding it would deadlock.
      std::lock_guard lk(mu);
      seen.voice_step_ran = voice_logged;
    };
    ASSERT_TRUE(startup::setup_core(app, o).ok());
    // Without a main window setup still succeeds but ends before the commands are ready, so the
    // callback must not have run.
    if (!with_window) {
      EXPECT_EQ(seen.calls, 0);
      continue;
    }
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.window_attached);
    EXPECT_TRUE(seen.setup_logged);
    EXPECT_TRUE(seen.voice_step_ran);
  }
  // The sink refers to locals of this test and has to go before they do.
  log::remove_sink(sink);
}

// Shows where the early end falls: the instance state is already registered, while the window's
// event handler is not.
TEST(Setup, MissingMainWindowEndsSetupEarlyButSuccessfully) {
  testing::TestHome t;
  shell::HeadlessApp app;
  ASSERT_TRUE(startup::setup_core(app, quiet()).ok());
  auto log = t.startup_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "严重错误: 主窗口未找到！"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "setup 完成"), log.end());
  EXPECT_FALSE(app.state().try_get<MainWindowEvents>());
  EXPECT_TRUE(app.state().try_get<InstanceState>());
}

TEST(Setup, FatalStepsEndSetupAndReleaseTheInstance) {
  struct Case {
    const char* name;
    // Puts an ordinary file where setup needs a directory, so creating the directory fails with an
    // operating system error. This runs before the setup starts.
    std::function<void(const testing::TestHome&)> break_it;
    std::optional<std::uint32_t> instance;
  };
  const std::vector<Case> cases = {
      {"data directory", [](const testing::TestHome& t) { write_text(t.home / ".local/share", "a file"); },
       std::nullopt},
      {"instance directory", [](const testing::TestHome& t) { write_text(t.data_dir() / "instance-4", "a file"); },
       4u},
      {"agent directory", [](const testing::TestHome& t) { write_text(t.home / ".codex-instance-5", "a file"); }, 5u},
  };
  for (const auto& c : cases) {
    testing::TestHome t;
    c.break_it(t);
    shell::HeadlessApp app;
    add_main(app);
    auto r = startup::setup_core(app, quiet(c.instance));
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_NE(r.error().text().shown(words_for_test()).find("os error"), std::string::npos) << c.name << ": " << r.error().text().shown(words_for_test());
    }
    EXPECT_FALSE(app.state().try_get<InstanceState>()) << c.name;
    // The database step announces itself before its instance directory is made.
    if (std::string(c.name) == "instance directory") {
      auto log = t.startup_messages();
      EXPECT_NE(std::find(log.begin(), log.end(), "初始化数据库..."), log.end()) << c.name;
    }
    // The lock went with the failed setup: the same instance can be taken at once.
    if (c.instance) {
      // The app is still alive here, so the lock was released by the failed setup itself and not
      // by the app's destruction. Were it still held, choosing the same number again would be
      // refused.
      auto again = select_instance(t.data_dir(), c.instance, {});
      EXPECT_TRUE(again.ok() && again->lock.held()) << c.name;
    }
  }
}

TEST(Setup, AnInstanceRunningElsewhereEndsTheStart) {
  testing::TestHome t;
  stdfs::create_directories(t.data_dir());
  // Kept in a variable for the whole test, as its lock plays the other process; dropping the value
  // would free instance 6. The data directory is made by hand because no setup has run yet.
  auto other = select_instance(t.data_dir(), 6u, {}).value();
  shell::HeadlessApp app;
  add_main(app);
  auto r = startup::setup_core(app, quiet(6u));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "实例 6 已在另一个进程中运行，不能再次启动");
  // The refusal comes before anything is created for the instance.
  EXPECT_FALSE(stdfs::exists(t.data_dir() / "instance-6"));
  EXPECT_FALSE(app.state().try_get<InstanceState>());
}

TEST(Setup, LoggedStepsDoNotStopTheStart) {
  testing::TestHome t;
  // Agent files that cannot be parsed are left alone and the start goes on.
  write_text(t.home / ".claude/settings.json", "{ not json");
  // Starts with a valid array, but the text after it makes the document as a whole invalid.
  write_text(t.home / ".claude.json", "[1, 2] trailing");
  shell::HeadlessApp app;
  add_main(app);
  ASSERT_TRUE(startup::setup_core(app, quiet()).ok());
  EXPECT_EQ(read_text(t.home / ".claude/settings.json"), "{ not json");
  EXPECT_EQ(read_text(t.home / ".claude.json"), "[1, 2] trailing");
  auto log = t.startup_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "setup 完成"), log.end());
}

// Every byte of the instance's database files, write-ahead log included.
std::string database_bytes(const stdfs::path& instance_dir) {
  // With write-ahead logging, fresh rows may still be only in the -wal file, so searching
  // sessions.db alone could miss a secret written in the clear.
  std::string all;
  for (const char* f : {"sessions.db", "sessions.db-wal"})
    if (stdfs::exists(instance_dir / f)) all += read_text(instance_dir / f);
  return all;
}

// Follows a leftover login backup through the start: it becomes a sealed profile, is copied to the
// shared vault and the file is deleted. A second start with a new backup must add nothing, because
// an OAuth profile already exists.
TEST(Setup, OfficialLoginBackupBecomesOneSealedOAuthProfile) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> instance;
    const char* claude_dir;    // under the home directory
    const char* account_file;  // the .claude.json that names the account
  };
  const std::vector<Case> cases = {
      {"default instance", std::nullopt, ".claude", ".claude.json"},
      {"extra instance", 2u, ".claude-instance-2", ".claude-instance-2/.claude.json"},
  };
  // Both tokens contain SECRET, so one search of the database or vault file covers the two of
  // them.
  const std::string backup_text =
      R"({"claudeAiOauth":{"accessToken":"at-SECRET-4711","refreshToken":"rt-SECRET-0815","expiresAt":1900000000000}})";
  for (const auto& c : cases) {
    testing::TestHome t;
    // This start installs its own key and vault, as a fresh process would.
    db::testing::clear_master_key();
    db::testing::reset_credential_vault_dir();
    write_text(t.home / ".claude.json", R"({"oauthAccount":{"emailAddress":"main@example.com"}})");
    write_text(t.home / c.account_file, R"({"oauthAccount":{"emailAddress":"dev@example.com"}})");
    const auto backup = t.home / c.claude_dir / ".credentials.json.official-backup";
    write_text(backup, backup_text);
    const auto instance_dir = c.instance ? t.data_dir() / ("instance-" + std::to_string(*c.instance)) : t.data_dir();

    // Runs one start and returns the profiles it left. The app ends with the call, which frees the
    // instance for the next round. It returns a value, so ASSERT cannot be used inside; a missing
    // state gives an empty list, which the caller's size check reports.
    auto start = [&](const char* round) -> std::vector<db::ApiProfile> {
      shell::HeadlessApp app;
      add_main(app);
      EXPECT_TRUE(startup::setup_core(app, quiet(c.instance)).ok()) << c.name << ", " << round;
      auto storage = app.state().try_get<platform::AppState>();
      if (!storage) return {};
      return db::list_local_api_profiles(storage->db.conn, "claude-code").value();
    };

    auto first = start("first start");
    ASSERT_EQ(first.size(), 1u) << c.name;
    const auto& p = first[0];
    // The name goes on with the date of the import, so only the part up to the century is
    // compared.
    EXPECT_TRUE(p.name.starts_with("官方 OAuth (auto-imported 20")) << p.name;
    EXPECT_EQ(p.provider, "anthropic-oauth") << c.name;
    EXPECT_EQ(p.auth_type, "oauth") << c.name;
    EXPECT_EQ(p.api_key, "") << c.name;
    ASSERT_TRUE(p.oauth_payload) << c.name;
    // Sealed under this instance's own key file, holding the backup and the account.
    auto opened = db::decrypt_with_key_at(*p.oauth_payload, instance_dir);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text().shown(words_for_test());
    auto envelope = parse_json(*opened).value();
    EXPECT_EQ(envelope["credentials"], backup_text) << c.name;
    EXPECT_EQ(envelope["email"], "dev@example.com") << c.name;
    EXPECT_EQ(database_bytes(instance_dir).find("SECRET"), std::string::npos) << c.name;
    EXPECT_FALSE(stdfs::exists(backup)) << c.name;
    // The new login went on to the shared vault, sealed too.
    auto vault = db::load_vault_file();
    ASSERT_TRUE(vault.count("claude-code:dev@example.com")) << c.name;
    EXPECT_EQ(vault.at("claude-code:dev@example.com").credentials, backup_text) << c.name;
    EXPECT_EQ(read_text(t.data_dir() / "shared-credentials/vault.json").find("SECRET"), std::string::npos);

    // A backup left over again is not migrated twice: the OAuth profile exists, the file stays.
    write_text(backup, backup_text);
    // The same id as before shows that the first profile was kept and not replaced by a new
    // import.
    auto second = start("second start");
    ASSERT_EQ(second.size(), 1u) << c.name;
    EXPECT_EQ(second[0].id, p.id) << c.name;
    EXPECT_TRUE(stdfs::exists(backup)) << c.name;
    // The extra instance sets an overlay for children; it is cleared so it does not reach the next
    // case or test.
    process::set_inherited_overlay({});
  }
  db::testing::reset_credential_vault_dir();
}

TEST(Setup, CommandLineRunnerLooksWithoutClaiming) {
  testing::TestHome t;
  // The comma expression creates the data directory first and then passes its path. The result
  // holds the default instance's lock for the whole test, as a running window program would.
  auto gui = select_instance((stdfs::create_directories(t.data_dir()), t.data_dir()), std::nullopt, {}).value();
  ASSERT_TRUE(gui.lock.held());
  shell::HeadlessApp app;
  add_main(app);
  startup::SetupOptions o = quiet();
  o.headless = true;
  ASSERT_TRUE(startup::setup_core(app, o).ok());
  auto state = app.state().try_get<InstanceState>();
  // The runner reports the default instance although its lock is taken, and holds no lock itself.
  // An ordinary start would move on to another instance number in this situation.
  EXPECT_EQ(state->instance, std::nullopt);
  EXPECT_FALSE(state->lock.held());
  EXPECT_FALSE(stdfs::exists(t.home / ".claude.json"));  // agents' files untouched
}

TEST(Setup, RestoresTheSavedGeometryBeforeRegisteringTheHandler) {
  testing::TestHome t;
  shell::HeadlessApp app;
  auto main = add_main(app);
  // One screen of 1920x1080 at scale 1.0 with a work area 1040 high, so logical and physical sizes
  // are equal and the expected numbers follow directly.
  main->set_monitors({shell::Monitor{std::string("DP-1"), 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0}});
  auto store = std::make_shared<platform::MemorySettingsStore>();
  (void)store->set(app::kMainWindowStateKey, R"({"v":3,"width":1000.0,"height":700.0,"maximized":false})");
  // Registered before setup runs, so that the saved geometry is there when the window is restored.
  app.state().manage<platform::SettingsStore>(store);
  ASSERT_TRUE(startup::setup_core(app, quiet()).ok());
  auto b = main->physical_bounds();
  EXPECT_EQ(b.width, 1000);
  EXPECT_EQ(b.height, 700);
  // The saved state has a size but no position, so the window is centred: (1920 - 1000) / 2 = 460.
  EXPECT_EQ(b.x, (1920 - 1000) / 2);
  auto log = t.startup_messages();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
  // logged line may go on after the size.
  auto it = std::find_if(log.begin(), log.end(), [](auto& l) { return l.rfind("窗口几何: 还原 逻辑 1000x700", 0) == 0; });
  EXPECT_NE(it, log.end());
}

// The main window's focus gain reaches the OAuth reconciliation registered by
// whoever implements it, at most once in five seconds.
TEST(Setup, FocusGainOfTheMainWindowRefreshesOAuthProfiles) {
  struct CountingReconciler : OAuthReconciler {
    int calls = 0;
    Status<> reconcile_oauth() override {
      ++calls;
      return ok_unit();
    }
  };
  testing::TestHome t;
  shell::HeadlessApp app;
  add_main(app);
  auto reconciler = std::make_shared<CountingReconciler>();
  // Registered under the interface type, since that is the type setup can look up without knowing
  // this class.
  app.state().manage<OAuthReconciler>(reconciler);
  ASSERT_TRUE(startup::setup_core(app, quiet()).ok());
  auto events = app.state().try_get<MainWindowEvents>();
  ASSERT_TRUE(events);
  events->on_focus_changed(true);
  // The second gain follows at once, well inside the five seconds, so it must not add a call.
  events->on_focus_changed(true);
  EXPECT_EQ(reconciler->calls, 1);
}

}  // namespace
}  // namespace brinvel::app
