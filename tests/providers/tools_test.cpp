/*
 * Checks the list of agent tools, their stored settings and the detection of their versions. The
 * cli_tools table of a temporary database is the state these calls share: the setters and
 * detection write its rows, and the list, the launch configuration and the cached detection read
 * them. Some tests use the real provider registry, others a small fake one whose versions are
 * fixed. Cached detection answers from the stored rows and hands a refresh to a thread starter, so
 * a test has to join those threads before it looks at the events or rows they produce.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "helpers.h"
#include "providers/tools.h"
#include "headless/headless_app.h"

using namespace brinvel;
using namespace brinvel::providers;
using brinvel::test::FakeProvider;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;
using brinvel::test::TestDb;

namespace {

// A missing version stands for a provider that is not installed, so by default claude-code is
// found and codex is not.
std::shared_ptr<ProviderRegistry> fake_registry(std::optional<std::string> claude = "2.1.3",
                                                std::optional<std::string> codex = std::nullopt) {
  auto r = std::make_shared<ProviderRegistry>();
  // Codex is registered first, yet the tests expect claude-code first in the results, so the order
  // of results does not follow the order of registration.
  r->register_provider(std::make_shared<FakeProvider>("codex", codex));
  r->register_provider(std::make_shared<FakeProvider>("claude-code", claude));
  return r;
}

// Writes local time in the form last_detected_at is read in, with a space between date and time.
// Fractions of a second are lost.
std::string local_stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Runs the background refresh on a thread the test can join.
struct Threads {
  std::vector<std::thread> started;
  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as the starter can be called.
  ThreadStarter starter() {
    return [this](std::function<void()> w) { started.emplace_back(std::move(w)); };
  }
  // Destroying a std::thread that is still joinable ends the process, and a failed ASSERT can
  // leave a test before its own join. The tests declare this object after the database and app, so
  // it is destroyed first and the workers finish while both still exist.
  ~Threads() {
    for (auto& t : started) t.join();
  }
  void join() {
    for (auto& t : started) t.join();
    // Without this the destructor would join the same threads again, which throws.
    started.clear();
  }
};

}  // namespace

TEST(ToolList, EmptyTableListsEveryAgentUninstalledAndEnabled) {
  TestDb db;
  auto reg = build_provider_registry();
  auto tools = list_tools(*reg, db.store.get());
  ASSERT_EQ(tools.size(), std::size(kRegistryOrder));
  EXPECT_EQ(tools[0].id, "claude-code");
  EXPECT_EQ(tools[1].id, "codex");
  for (auto& t : tools) {
    EXPECT_FALSE(t.is_installed);
    EXPECT_TRUE(t.is_enabled);
  }
  Json j = tools[0];
  EXPECT_FALSE(j.contains("install_hint"));
  EXPECT_EQ(j.begin().key(), "id");
  // Without any database the list still answers.
  EXPECT_EQ(list_tools(*reg, nullptr).size(), std::size(kRegistryOrder));
}

TEST(ToolList, StoredVersionsAndTheEnabledFlag) {
  TestDb db;
  auto reg = build_provider_registry();
  // Codex is inserted first and neither row sets is_enabled. The checks below therefore also show
  // that the list keeps its own order and that a tool is enabled by default.
  db.conns->exec("INSERT INTO cli_tools (id, display_name, executable, version) VALUES ('codex','Codex','codex','0.46.0'),"
                 "('claude-code','Claude Code','claude','')");
  ASSERT_TRUE(set_tool_enabled(*reg, *db.store, "claude-code", false).ok());
  auto tools = list_tools(*reg, db.store.get());
  EXPECT_FALSE(tools[0].is_installed);  // an empty version is no version
  EXPECT_FALSE(tools[0].is_enabled);
  EXPECT_EQ(tools[1].version, "0.46.0");
  EXPECT_TRUE(tools[1].is_enabled);

  // A new row takes the provider's names.
  ASSERT_TRUE(set_tool_enabled(*reg, *db.store, "codex", false).ok());
  // This database has no row for the tool, so setting the flag has to create one, with the display
  // name and executable taken from the provider.
  TestDb fresh;
  ASSERT_TRUE(set_tool_enabled(*reg, *fresh.store, "claude-code", false).ok());
  auto rows = fresh.conns->query("SELECT display_name, executable, is_enabled FROM cli_tools WHERE id='claude-code'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "Claude Code");
  EXPECT_EQ(rows[0][1], "claude");
  EXPECT_EQ(rows[0][2], "0");
  // An id the registry does not know is refused, and the message names it.
  auto unknown = set_tool_enabled(*reg, *db.store, "node", true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text().shown(words_for_test()), "未知的工具: node");
}

TEST(ToolSettings, CustomPathIsCheckedStoredAndCleared) {
  TestDb db;
  TempDir d;
  auto reg = build_provider_registry();
  test::write_script(d / "claude", "echo 9.9.9\n");
  ASSERT_TRUE(set_tool_custom_path(*reg, *db.store, "claude-code", (d / "claude").string()).ok());
  EXPECT_EQ(get_tool_custom_path(*db.store, "claude-code").value(), (d / "claude").string());

  // A path that does not exist is refused before anything is stored, so the earlier path is still
  // there afterwards.
  auto missing = set_tool_custom_path(*reg, *db.store, "claude-code", (d / "gone").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "路径不存在: " + (d / "gone").string());
  EXPECT_EQ(get_tool_custom_path(*db.store, "claude-code").value(), (d / "claude").string());

  // A blank path clears the setting: it reads back as no value, not as an empty string.
  ASSERT_TRUE(set_tool_custom_path(*reg, *db.store, "claude-code", std::string("   ")).ok());
  EXPECT_EQ(get_tool_custom_path(*db.store, "claude-code").value(), std::nullopt);
  // The path given here exists, so the refusal can come only from the id.
  EXPECT_EQ(set_tool_custom_path(*reg, *db.store, "node", std::string("/")).error().text().shown(words_for_test()), "未知的工具: node");
  // The Node.js row is kept by another command and read here unchanged.
  db.conns->exec("INSERT INTO cli_tools (id, display_name, executable, custom_path) VALUES ('node','Node.js','node','/opt/node')");
  EXPECT_EQ(get_tool_custom_path(*db.store, "node").value(), "/opt/node");
  // Asking for the path of an id without a row is no error; it succeeds with no value.
  EXPECT_EQ(get_tool_custom_path(*db.store, "nothing").value(), std::nullopt);
}

// Launch and resume start the executable detection reports: a custom path
// that exists replaces the command; one that is gone falls back to the name.
TEST(ToolSettings, LaunchUsesTheCustomExecutable) {
  TestDb db;
  TempDir d;
  ScopedEnv env;
  test::use_fake_login_shell(env, d, "/usr/bin:/bin");
  auto reg = build_provider_registry();
  test::write_script(d / "my-claude", "echo 9.9.9\n");
  ASSERT_TRUE(set_tool_custom_path(*reg, *db.store, "claude-code", (d / "my-claude").string()).ok());
  SpawnOptions fresh;
  fresh.project_path = d.path().string();
  // Copied from the fresh options, so both launches share the project path and differ in mode and
  // session id.
  SpawnOptions resume = fresh;
  resume.mode = SpawnMode::Resume;
  resume.resume_session_id = "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a11";
  for (const auto& o : {fresh, resume}) {
    auto c = get_spawn_config(*reg, db.store.get(), "claude-code", o);
    ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
    EXPECT_EQ(c->command, (d / "my-claude").string());
  }
  auto resumed = get_spawn_config(*reg, db.store.get(), "claude-code", resume).value();
  // The session id is joined to the flag as one argument, --resume=<id>, not passed as a second
  // one.
  EXPECT_NE(std::find(resumed.args.begin(), resumed.args.end(), "--resume=" + *resume.resume_session_id), resumed.args.end());
  // Detection reports the same executable's version.
  EXPECT_EQ(detect_tool(*reg, db.store.get(), "claude-code").value().version, "9.9.9");

  // Other agents and a store-less call keep the executable name.
  EXPECT_EQ(get_spawn_config(*reg, db.store.get(), "codex", fresh).value().command, "codex");
  // Without a store the custom path cannot be looked up, so the provider's own command is used
  // although a path was saved above.
  EXPECT_EQ(get_spawn_config(*reg, nullptr, "claude-code", fresh).value().command, "claude");
  // The row still holds the path, but the file is now gone, which leads back to the plain command
  // name.
  std::filesystem::remove(d / "my-claude");
  EXPECT_EQ(get_spawn_config(*reg, db.store.get(), "claude-code", fresh).value().command, "claude");

  EXPECT_EQ(get_spawn_config(*reg, db.store.get(), "nope", fresh).error().text().shown(words_for_test()), "未知的 Provider: nope");
  EXPECT_EQ(get_provider_models(*reg, "nope").error().text().shown(words_for_test()), "未知的 Provider: nope");
  // The number of codex models is fixed here, so a change to that list needs a change to this
  // line.
  EXPECT_EQ(get_provider_models(*reg, "codex").value().size(), 12u);
}

TEST(ToolSettings, ProjectMarkers) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"AGENTS.md"}, {"codex"}},
      {{".claude", "GEMINI.md"}, {"claude-code", "gemini"}},
      {{"OPENCODE.md", ".claude.json", ".codex"}, {"claude-code", "codex", "opencode"}},
      {{"README.md"}, {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (auto& n : c.names) {
      // Names that start with a dot become directories, as .claude and .codex do. The .json
      // exception keeps .claude.json a plain file.
      if (n[0] == '.' && n.find(".json") == std::string::npos) std::filesystem::create_directories(d / n);
      else test::write_file(d / n, "x");
    }
    EXPECT_EQ(detect_project_providers(d.path().string()), c.expected);
  }
  // A directory that does not exist gives an empty list instead of an exception.
  EXPECT_TRUE(detect_project_providers("/no/such/dir").empty());
}

TEST(Detection, CustomPathWinsAndIsStored) {
  TestDb db;
  TempDir d;
  ScopedEnv env;
  test::use_fake_login_shell(env, d, "/usr/bin:/bin");
  auto reg = fake_registry();
  // The script succeeds but prints no version, so detection has to report the word "installed" in
  // place of a number.
  test::write_script(d / "silent", "exit 0\n");
  db.conns->exec("INSERT INTO cli_tools (id, display_name, executable, custom_path) VALUES ('codex','x','y','" +
                 (d / "silent").string() + "'),('claude-code','x','y','" + (d / "missing").string() + "')");
  auto codex = detect_tool(*reg, db.store.get(), "codex").value();
  EXPECT_EQ(codex.version, "installed");
  EXPECT_TRUE(codex.is_installed);
  // A custom path that is gone falls back to the provider's own probe.
  EXPECT_EQ(detect_tool(*reg, db.store.get(), "claude-code").value().version, "2.1.3");
  auto rows = db.conns->query("SELECT id, version, display_name, last_detected_at IS NOT NULL FROM cli_tools ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "2.1.3");
  EXPECT_EQ(rows[0][2], "x");  // an existing row keeps its names
  EXPECT_EQ(rows[0][3], "1");
  EXPECT_EQ(rows[1][1], "installed");

  auto unknown = detect_tool(*reg, db.store.get(), "grok");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text().shown(words_for_test()), "未知的 Provider: grok");
  // The refused id must leave no row behind.
  EXPECT_EQ(db.conns->query("SELECT * FROM cli_tools WHERE id='grok'").size(), 0u);
}

TEST(Detection, DetectAllStoresAndLogsEveryResult) {
  TestDb db;
  TempDir d;
  ScopedEnv env;
  test::use_fake_login_shell(env, d, "/usr/bin:/bin");
  auto reg = fake_registry();
  auto results = detect_all_tools(*reg, db.store.get());
  ASSERT_EQ(results.size(), 2u);
  auto rows = db.conns->query("SELECT id, version FROM cli_tools ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "2.1.3");
  // A tool that was not found still gets a row, with NULL as its version.
  EXPECT_EQ(rows[1][1], std::nullopt);
  // The log is read below the directory handed to use_fake_login_shell. Its line names claude-code
  // first and marks codex as not installed.
  EXPECT_NE(test::read_text(d / "logs/brinvel-startup.log").find("[DETECT] 手动检测完成：claude-code=2.1.3, codex=未安装"),
            std::string::npos);
}

TEST(Detection, CachedAnswerFreshnessAndBackgroundRefresh) {
  TestDb db;
  shell::HeadlessApp app;
  auto reg = fake_registry("2.1.3", "0.46.0");
  // Taken once and used both for the stamps and for the call, so the age is exact to the second
  // however slowly the test runs.
  auto now = std::chrono::system_clock::now();
  auto at = [&](std::int64_t secs_ago) { return local_stamp(now - std::chrono::seconds(secs_ago)); };
  db.conns->exec("INSERT INTO cli_tools (id, display_name, executable, version, last_detected_at) VALUES "
                 "('claude-code','C','c','2.0.0','" + at(259200) + "'),('codex','X','x','0.1.0','" + at(10) + "')");
  Threads threads;
  auto results = detect_all_tools_cached(reg, db.store, app, now, threads.starter());
  // 259200 seconds is three days, and a row of exactly that age is still fresh. The fake providers
  // report newer versions, so the old ones show that nothing was probed.
  EXPECT_EQ(results[0].version, "2.0.0");
  EXPECT_EQ(results[1].version, "0.1.0");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(threads.started.empty());

  // One second older than the limit: stale, announced, refreshed in the background.
  db.conns->exec("UPDATE cli_tools SET last_detected_at='" + at(259201) + "' WHERE id='claude-code'");
  results = detect_all_tools_cached(reg, db.store, app, now, threads.starter());
  // The caller gets the stored version at once; the newer one arrives later through the event and
  // the table.
  EXPECT_EQ(results[0].version, "2.0.0");
  threads.join();
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "tool-detection-started");
  // The first event names just the stale tool, but the refresh probes both, as the second event's
  // payload shows.
  EXPECT_EQ(events[0].payload, Json::array({"claude-code"}));
  EXPECT_EQ(events[1].event, "tool-versions-updated");
  EXPECT_EQ(events[1].payload, (Json{{"claude-code", "2.1.3"}, {"codex", "0.46.0"}}));
  auto rows = db.conns->query("SELECT version FROM cli_tools ORDER BY id");
  EXPECT_EQ(rows[0][0], "2.1.3");
}

TEST(Detection, StalenessCases) {
  struct Case {
    std::string name;
    std::string rows;  // VALUES of (id, version, last_detected_at)
    std::vector<std::string> announced;
  };
  auto now = std::chrono::system_clock::now();
  std::string fresh = local_stamp(now - std::chrono::seconds(5));
  // A tool is stale when it has no row, no version or a stamp that cannot be read, even if the
  // other tool is fresh. In the node case the announced list is empty, yet a refresh still runs
  // and sends both events.
  const std::vector<Case> cases = {
      {"a provider without a row", "('codex','1.0','" + fresh + "')", {"claude-code"}},
      {"a timestamp in another form", "('codex','1.0','" + fresh + "'),('claude-code','2.0','2026/01/01 10:00')",
       {"claude-code"}},
      {"an uninstalled tool", "('codex',NULL,'" + fresh + "'),('claude-code','2.0','" + fresh + "')", {"codex"}},
      {"a row of an unknown tool without version",
       "('codex','1.0','" + fresh + "'),('claude-code','2.0','" + fresh + "'),('node',NULL,NULL)", {}},
      {"an empty table", "", {"claude-code", "codex"}},
  };
  for (const auto& c : cases) {
    TestDb db;
    shell::HeadlessApp app;
    // An empty VALUES list is not valid SQL, so the empty table case skips the insert.
    if (!c.rows.empty())
      db.conns->exec("INSERT INTO cli_tools (id, version, last_detected_at, display_name) "
                     "SELECT column1, column2, column3, 'name' FROM (VALUES " + c.rows + ")");
    Threads threads;
    (void)detect_all_tools_cached(fake_registry(), db.store, app, now, threads.starter());
    threads.join();
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].payload, Json(c.announced)) << c.name;
  }
  EXPECT_EQ(seconds_since_local("2026-01-01 00:00:00", now).has_value(), true);
  // The T form gives no age, and detection treats a stamp without an age as stale.
  EXPECT_EQ(seconds_since_local("2026-01-01T00:00:00", now), std::nullopt);
}
