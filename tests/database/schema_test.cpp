// The schema of sessions.db and the road to it from every older version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "database/schema.h"
#include "database/settings.h"
#include "support.h"

namespace brinvel::dbtest {
namespace {

using db::Connection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Base of the tests below. GoogleTest builds a new fixture for each test, so each one starts with
// an empty directory of its own and its own log capture; nothing carries over from one test to the
// next. Most tests prepare a file through a raw connection, close it, run `Database::open` on the
// same path and then look at the result through another raw connection.
class SchemaTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  stdfs::path path = dir / "sessions.db";
  LogCapture logs;
};

// Opens a path where no file exists yet, so all steps from version 0 run. The checks go through a
// second connection and so see what was really committed to the file, not the state of the
// connection that migrated it.
TEST_F(SchemaTest, FreshDatabaseMatchesTheHandWrittenSchema) {
  auto opened = db::Database::open(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
  auto c = open_raw(path);
  EXPECT_EQ(query1(c, "PRAGMA user_version"), "54");
  // WAL mode is recorded in the database file itself, which is why a connection made later reports
  // it as well.
  EXPECT_EQ(query1(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(dump_schema(c), golden_schema());
  // SQLite makes `sqlite_sequence` by itself for AUTOINCREMENT tables, so it is left out of the
  // count. A step that adds or drops a table has to change this number along with the golden
  // schema.
  EXPECT_EQ(count_rows(c, "sqlite_master", "type = 'table' AND name != 'sqlite_sequence'"), 28);

  // Ordering by rowid pins the order in which the seeds were inserted as well as their values.
  EXPECT_THAT(rows(c, "SELECT key, value FROM app_config ORDER BY rowid"),
              ElementsAre("theme|dark", "language|zh-CN", "sidebar_collapsed|false", "notifications_enabled|false",
                          "quota.monitorEnabled|false", "quota.probeInactive|false", "quota.notifyRecovered|true",
                          "quota.notifyLow|true", "quota.notifyCredential|true", "quota.lowThreshold|85",
                          "quota.monitor.claude-code|true", "quota.monitor.codex|false", "quota.monitor.grok|false"));
  // `app_config` keeps a monitor row for all three tools while `settings` is left with one: the
  // clean-up of rows that are off by default works on `settings` alone.
  EXPECT_THAT(rows(c, "SELECT key, value FROM settings"), ElementsAre("quota.monitor.claude-code|true"));
}

TEST_F(SchemaTest, FreshDatabaseLogsEveryStepOnce) {
  // The returned Result is a temporary, so this database is closed again at the end of the
  // statement, and the second open below starts from a finished file.
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  int steps = 0;
  // `rfind(..., 0) == 0` means "starts with". The prefix includes the colon and the `v`, so the
  // closing line 数据库迁移完成 is not counted as a step, and the sum is one line for each version from 1
  // to 54.
  for (const auto& l : logs.lines())
    if (l.target == "brinvel_lib::database::schema" && l.message.rfind("数据库迁移: v", 0) == 0) ++steps;
  EXPECT_EQ(steps, 54);
  EXPECT_EQ(logs.count("数据库迁移: v0 -> v1"), 1);
  EXPECT_EQ(logs.count("数据库迁移: v53 -> v54 (api_key 转密文存储，本步仅推进版本号以拦截降级)"), 1);
  EXPECT_EQ(logs.count("数据库迁移完成, 当前版本: 54"), 1);
  // The Codex and Grok monitor rows that step 46 inserts go again at step 48.
  EXPECT_EQ(logs.count("  已清除 2 个遗留的默认关闭项，改由代码默认值（开）接管"), 1);
  // A fresh file ends up with `quota.probeInactive` set to false in `app_config`, yet the line
  // about taking profiles out of monitoring must not appear. The data case that does produce it
  // puts the value in `settings`.
  EXPECT_EQ(logs.count("原 quota.probeInactive 为关"), 0);

  // A second open runs no step and writes only the final line.
  logs.clear();
  // The capture was cleared just before; otherwise the lines of the first open would be counted
  // here too.
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  EXPECT_EQ(logs.count("数据库迁移: "), 0);
  EXPECT_EQ(logs.count("数据库迁移完成, 当前版本: 54"), 1);
}

// Rows that must be accepted go in with `exec_or_throw`, so a mistake in the setup stops the test;
// the row that must be refused goes through `exec`, whose result can be checked.
TEST_F(SchemaTest, ConstraintsOfTheFreshSchemaHold) {
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  auto c = open_raw(path);
  // One path per workspace in recent_projects.
  exec_or_throw(c, "INSERT INTO recent_projects (workspace_id, path) VALUES ('local', '/p'), ('remote:h', '/p')");
  // `/p` was accepted for both `local` and `remote:h`, so the path alone is not unique; only the
  // repeated pair of workspace and path is refused.
  EXPECT_FALSE(c.exec("INSERT INTO recent_projects (workspace_id, path) VALUES ('local', '/p')").ok());
  // A message position is archived once, whatever its content.
  exec_or_throw(c, "INSERT INTO message_archive (session_id, message_index, role, content, content_hash) VALUES "
                   "('s', 1, 'user', 'a', 'h1')");
  // Content and hash both differ from the first row, so the refusal can only come from the pair of
  // session and message index.
  EXPECT_FALSE(c.exec("INSERT INTO message_archive (session_id, message_index, role, content, content_hash) VALUES "
                      "('s', 1, 'user', 'b', 'h2')")
                   .ok());
  // One task per command line and project.
  exec_or_throw(c, "INSERT INTO project_tasks (project_path, name, command) VALUES ('/p', 'a', 'npm run dev')");
  // The name differs and does not help: project path and command together decide what counts as
  // the same task.
  EXPECT_FALSE(c.exec("INSERT INTO project_tasks (project_path, name, command) VALUES ('/p', 'b', 'npm run dev')").ok());
  // Time defaults are local time text.
  exec_or_throw(c, "INSERT INTO sessions (id) VALUES ('x')");
  // `datetime()` returns a value already in the form `YYYY-MM-DD HH:MM:SS` unchanged and gives
  // NULL for text it cannot parse, so equality pins the format of the default.
  auto created = query1(c, "SELECT created_at FROM sessions WHERE id = 'x'");
  EXPECT_EQ(created, query1(c, "SELECT datetime(created_at)  FROM sessions WHERE id = 'x'"));
  // The row was inserted with nothing but an id, so these three values are the defaults of their
  // columns.
  EXPECT_THAT(rows(c, "SELECT title, workspace_id, provider_id FROM sessions"), ElementsAre("新会话|local|claude-code"));
}

// Uses the smallest version that is too new, 55 against 54. The file is compared byte for byte,
// which also catches a mere change of journal mode, since that is written to the file header. The
// version check therefore has to come before the switch to WAL.
TEST_F(SchemaTest, NewerDatabaseIsRefusedAndLeftUntouched) {
  {
    // The inner block closes this connection before the bytes are read, so that no open connection
    // can still change the file.
    auto c = open_raw(path);
    exec_or_throw(c, "CREATE TABLE keep (x); INSERT INTO keep VALUES (1); PRAGMA user_version=55");
  }
  auto before = fs::read_file(path);
  auto opened = db::Database::open(path.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(opened.error().text().shown(words_for_test()), "数据库版本(55)高于应用支持的版本(54), 请升级应用");
  EXPECT_EQ(fs::read_file(path).value(), before.value());
  EXPECT_FALSE(stdfs::exists(dir / "sessions.db-wal"));
}

TEST_F(SchemaTest, NegativeVersionIsRefused) {
  {
    // SQLite stores `user_version` as a signed 32-bit number, so a file can really carry a
    // negative one. It must be refused, not treated as an empty database at version 0 and
    // migrated.
    auto c = open_raw(path);
    exec_or_throw(c, "PRAGMA user_version=-3");
  }
  auto opened = db::Database::open(path.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text().shown(words_for_test()), "未知的数据库版本: -3");
}

TEST_F(SchemaTest, RollbackJournalDatabaseIsInWalAfterOpen) {
  {
    auto c = open_raw(path);
    // Puts the file in rollback-journal mode before any step runs, so WAL at the end does not
    // depend on the file having been created by `Database::open`.
    exec_or_throw(c, "PRAGMA journal_mode=DELETE");
    ASSERT_TRUE(db::migrate_to(c, 20).ok());
  }
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  auto c = open_raw(path);
  EXPECT_EQ(query1(c, "PRAGMA journal_mode"), "wal");
}

// A database made at each older version by the steps of that time reaches
// exactly the current schema.
TEST_F(SchemaTest, EveryOlderVersionIsBroughtToTheCurrentSchema) {
  // Stops one short of `SCHEMA_VERSION`, as that version has no step left to run. Each round needs
  // a directory of its own, because the file of the round before is already at the current
  // version.
  for (std::int32_t v = 0; v < db::SCHEMA_VERSION; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    TempDir d;
    auto p = d / "sessions.db";
    {
      auto c = open_raw(p);
      // `migrate_to` runs the steps from 0 up to `v` and stops there; the open below has to carry
      // the same file the rest of the way.
      ASSERT_TRUE(db::migrate_to(c, v).ok());
      ASSERT_EQ(query1(c, "PRAGMA user_version"), std::to_string(v));
      // At version 0 there is no `sessions` table yet, so a row can be kept only from version 1
      // on.
      if (v >= 1) exec_or_throw(c, "INSERT INTO sessions (id, title) VALUES ('kept', 'old row')");
    }
    auto opened = db::Database::open(p.string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    auto c = open_raw(p);
    EXPECT_EQ(query1(c, "PRAGMA user_version"), "54");
    EXPECT_EQ(dump_schema(c), golden_schema());
    if (v >= 1) {
      EXPECT_EQ(query1(c, "SELECT title FROM sessions WHERE id = 'kept'"), "old row");
    }
  }
}

// A version-1 file as the first program wrote it, with rows in every table it
// had, written here by hand: all rows survive, with the defaults of the later
// columns filled in.
TEST_F(SchemaTest, VersionOneFileKeepsItsRows) {
  {
    auto c = open_raw(path);
    // Plain SQL in place of `migrate_to`, so this old file does not depend on the step code that
    // the loop above uses both to build and to upgrade its files. The version is set last, and the
    // open then starts with step 1 to 2. Changing these tables to follow a newer schema would
    // defeat the test.
    exec_or_throw(c, R"(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '新会话', project_path TEXT,
        is_favorite INTEGER DEFAULT 0, status TEXT DEFAULT 'closed', last_message TEXT, claude_session_id TEXT,
        tag TEXT DEFAULT '', created_at TEXT DEFAULT (datetime('now', 'localtime')),
        updated_at TEXT DEFAULT (datetime('now', 'localtime')));
      CREATE TABLE recent_projects (path TEXT PRIMARY KEY, last_used TEXT DEFAULT (datetime('now', 'localtime')),
        use_count INTEGER DEFAULT 1);
      CREATE TABLE snippets (id TEXT PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT NULL, category TEXT DEFAULT '',
        use_count INTEGER DEFAULT 0, created_at TEXT DEFAULT (datetime('now', 'localtime')),
        updated_at TEXT DEFAULT (datetime('now', 'localtime')));
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL,
        updated_at TEXT DEFAULT (datetime('now', 'localtime')));
      CREATE TABLE api_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL DEFAULT 'custom',
        api_key TEXT DEFAULT '', base_url TEXT DEFAULT '', is_active INTEGER DEFAULT 0,
        created_at TEXT DEFAULT (datetime('now', 'localtime')), updated_at TEXT DEFAULT (datetime('now', 'localtime')));
      CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
        created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
        updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')));
      INSERT INTO app_config (key, value) VALUES ('theme', 'light');
      INSERT INTO sessions (id, title, project_path, status, claude_session_id, updated_at)
        VALUES ('s1', '修复登录', '/home/u/app', 'active', 'c-1', '2025-01-02 10:00:00');
      INSERT INTO recent_projects (path, use_count) VALUES ('/home/u/app', 7), ('/home/u/lib', 2);
      INSERT INTO snippets (id, title, content) VALUES ('n1', 'Review', 'please review');
      INSERT INTO settings (key, value) VALUES ('app.closeBehavior', 'tray');
      INSERT INTO api_profiles (id, name, provider, api_key) VALUES ('p1', 'Relay', 'oneapi', '');
      PRAGMA user_version=1;
    )");
  }
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  auto c = open_raw(path);
  EXPECT_EQ(dump_schema(c), golden_schema());
  EXPECT_EQ(query1(c, "SELECT value FROM app_config WHERE key = 'theme'"), "light");  // seeds never overwrite
  // The title is not one of the default titles, so `title_source` becomes `user`. The other added
  // columns show their defaults.
  EXPECT_THAT(rows(c, "SELECT id, title, status, provider_id, workspace_id, title_source, is_locked FROM sessions"),
              ElementsAre("s1|修复登录|active|claude-code|local|user|0"));
  // The table is rebuilt on the way with a workspace column; both rows land in `local` and keep
  // their use counts of 7 and 2.
  EXPECT_THAT(rows(c, "SELECT workspace_id, path, use_count FROM recent_projects ORDER BY path"),
              ElementsAre("local|/home/u/app|7", "local|/home/u/lib|2"));
  EXPECT_THAT(rows(c, "SELECT title, is_template, variables FROM snippets"), ElementsAre("Review|0|[]"));
  EXPECT_EQ(query1(c, "SELECT value FROM settings WHERE key = 'app.closeBehavior'"), "tray");
  // `provider` went in as `oneapi` and was changed by a step; the other columns did not exist in
  // version 1 and show what the steps filled in.
  EXPECT_THAT(rows(c, "SELECT provider, tool_id, auth_type, key_auth_type, workspace_id, quota_enrolled FROM "
                      "api_profiles"),
              ElementsAre("custom|claude-code|api_key|auto|local|1"));
  EXPECT_EQ(logs.count("已迁移 1 条 oneapi Profile 到 custom"), 1);
}

// Steps that change rows, each from a database at the version just before it.
struct DataCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* name;
  // The version the file is built to before `setup` runs. With 24 in `oneapi_renamed`, the rows
  // are in place when step 24 to 25 comes.
  std::int32_t at;
  // Must fit the tables as they stand at version `at`. The case at 37, for example, inserts two
  // tasks with the same project and command, which the current schema would refuse.
  const char* setup;
  // Runs after the whole migration, so it names the columns of the current schema, not those of
  // the step being tested.
  const char* query;
  // One string for each row, its columns joined by `|` and NULL written as `<null>`. The order
  // counts, so a query that gives several rows needs an ORDER BY.
  std::vector<std::string> expected;
  const char* log_line;  // a line that must be written, or nullptr
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

// Joins the file and log capture of `SchemaTest` with the parameter, so the body can use `path`,
// `logs` and `GetParam()` together.
class MigrationDataTest : public SchemaTest, public ::testing::WithParamInterface<DataCase> {};

// Builds the file up to `at`, adds the rows and lets `Database::open` run all remaining steps. The
// expected rows must therefore hold after the later steps too, not only after the one the case is
// about.
TEST_P(MigrationDataTest, RowsComeThroughTheStep) {
  const auto& tc = GetParam();
  {
    auto c = open_raw(path);
    ASSERT_TRUE(db::migrate_to(c, tc.at).ok());
    exec_or_throw(c, tc.setup);
  }
  // Building the file ran steps as well; clearing here makes the count below cover the open alone.
  logs.clear();
  auto opened = db::Database::open(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
  auto c = open_raw(path);
  EXPECT_EQ(rows(c, tc.query), tc.expected);
  if (tc.log_line) {
    EXPECT_EQ(logs.count(tc.log_line), 1) << tc.log_line;
  }
}

// In `meters_backfilled`, `codex:a` has a short percentage of 12.5 and no long one, so its list
// holds only `codex:5h`; the extra value of 3 yields no meter, and its probe time becomes
// `last_success_at`. `claude-code:b` gets two meters but no success time, having no probe time.
// `grok:c` has no percentages, so both columns stay NULL although it was probed. `kimi-code:d` has
// percentages and still gets no meters. In `archive_duplicates_keep_last`, ids 1 and 2 share
// position 0 and the higher id stays.
INSTANTIATE_TEST_SUITE_P(
    Steps, MigrationDataTest,
    ::testing::Values(
        DataCase{"cli_tools_detected_copied", 10,
                 "INSERT INTO cli_tools (id, display_name, detected_at) VALUES ('claude', 'Claude', '2024-05-01 "
                 "08:00:00'), ('none', 'None', NULL)",
                 "SELECT id, last_detected_at FROM cli_tools ORDER BY id",
                 {"claude|2024-05-01 08:00:00", "none|<null>"}, nullptr},
        DataCase{"oneapi_renamed", 24,
                 "INSERT INTO api_profiles (id, name, provider) VALUES ('a', 'A', 'oneapi'), ('b', 'B', 'openai')",
                 "SELECT id, provider FROM api_profiles ORDER BY id", {"a|custom", "b|openai"},
                 "已迁移 1 条 oneapi Profile 到 custom"},
        DataCase{"recent_projects_rebuilt", 29,
                 "INSERT INTO recent_projects (path, last_used, use_count) VALUES ('/a', '2024-01-01 00:00:00', 3), "
                 "('/b', '2024-02-01 00:00:00', 1)",
                 "SELECT workspace_id, path, last_used, use_count FROM recent_projects ORDER BY path",
                 {"local|/a|2024-01-01 00:00:00|3", "local|/b|2024-02-01 00:00:00|1"}, nullptr},
        DataCase{"revoked_tokens_removed", 32,
                 "INSERT INTO mcp_tokens (id, name, token_hash, revoked) VALUES ('t1', 'a', 'h1', 1), ('t2', 'b', "
                 "'h2', 0), ('t3', 'c', 'h3', 1)",
                 "SELECT id FROM mcp_tokens", {"t2"}, "已清理 2 条历史 revoked 的 mcp_tokens 行"},
        DataCase{"codex_bindings_marked_legacy", 36,
                 "INSERT INTO sessions (id, title, provider_id, claude_session_id) VALUES ('a', '新会话', 'codex', "
                 "'x'), ('b', 'New Session', 'codex', NULL), ('c', 'Refactor', 'claude-code', 'y')",
                 "SELECT id, cli_id_origin, binding_state, title_source FROM sessions ORDER BY id",
                 {"a|legacy|unverified|default", "b|<null>|<null>|default", "c|<null>|<null>|user"}, nullptr},
        DataCase{"duplicate_tasks_keep_first", 37,
                 "INSERT INTO project_tasks (id, project_path, name, command) VALUES (1, '/p', 'dev', 'npm run dev'), "
                 "(2, '/p', 'dev again', 'npm run dev'), (3, '/q', 'dev', 'npm run dev')",
                 "SELECT id, name FROM project_tasks ORDER BY id", {"1|dev", "3|dev"}, nullptr},
        DataCase{"default_sidebar_widths_cleared", 41,
                 "INSERT INTO settings (key, value) VALUES ('app.sidebarWidth', '270')",
                 "SELECT key FROM settings WHERE key = 'app.sidebarWidth'", {},
                 "  已清除 1 条历史默认宽度，将回落到当前 DEFAULT_SIDEBAR_WIDTH"},
        DataCase{"custom_sidebar_width_kept", 41, "INSERT INTO settings (key, value) VALUES ('app.sidebarWidth', '287')",
                 "SELECT value FROM settings WHERE key = 'app.sidebarWidth'", {"287"}, nullptr},
        DataCase{"quota_state_recreated_and_notices_reset", 45,
                 "INSERT INTO quota_account_state (account_key, five_hour_percent) VALUES ('me', 10);"
                 "INSERT INTO quota_notify_log (account_key, kind, window_key, marker) VALUES ('me', 'low', 'x', 'm')",
                 "SELECT (SELECT COUNT(*) FROM quota_account_state), (SELECT COUNT(*) FROM quota_notify_log)",
                 {"0|0"}, nullptr},
        DataCase{"probe_inactive_off_unenrols_inactive_profiles", 46,
                 "INSERT INTO settings (key, value) VALUES ('quota.probeInactive', 'false');"
                 "INSERT INTO api_profiles (id, name, is_active) VALUES ('on', 'On', 1), ('off', 'Off', 0)",
                 "SELECT id, quota_enrolled FROM api_profiles ORDER BY id", {"off|0", "on|1"},
                 "  原 quota.probeInactive 为关，已把非激活档案标记为不纳入额度监控"},
        DataCase{"probe_inactive_on_keeps_enrolment", 46,
                 "INSERT INTO settings (key, value) VALUES ('quota.probeInactive', 'true');"
                 "INSERT INTO api_profiles (id, name, is_active) VALUES ('off', 'Off', 0)",
                 "SELECT id, quota_enrolled FROM api_profiles", {"off|1"}, nullptr},
        DataCase{"user_choice_of_monitor_kept", 48,
                 "UPDATE settings SET value = 'true' WHERE key = 'quota.monitor.codex'",
                 "SELECT key, value FROM settings WHERE key LIKE 'quota.monitor.%' ORDER BY key",
                 {"quota.monitor.claude-code|true", "quota.monitor.codex|true"},
                 "  已清除 1 个遗留的默认关闭项，改由代码默认值（开）接管"},
        DataCase{"meters_backfilled", 51,
                 "INSERT INTO quota_account_state (account_key, tool_id, short_percent, long_percent, extra_percent, "
                 "long_resets_at, last_probe_at) VALUES "
                 "('codex:a', 'codex', 12.5, NULL, 3, '2030-01-01T00:00:00Z', '2029-12-31 10:00:00'),"
                 "('claude-code:b', 'claude-code', 42, 7, NULL, '2030-02-01', NULL),"
                 "('grok:c', 'grok', NULL, NULL, NULL, NULL, '2029-01-01'),"
                 "('kimi-code:d', 'kimi-code', 50, 50, NULL, NULL, '2029-01-01');"
                 "INSERT INTO quota_notify_log (account_key, kind, window_key, marker) VALUES "
                 "('claude-code:b', 'low', 'extra2', 'm'), ('codex:a', 'low', 'long', 'm'), ('grok:c', 'low', "
                 "'extra', 'm')",
                 "SELECT account_key, meters, last_success_at FROM quota_account_state ORDER BY account_key",
                 {"claude-code:b|[{\"countsTowardHealth\":true,\"entitlement\":\"limited\",\"id\":\"claude:5h\","
                  "\"kind\":\"window\",\"label\":\"5 小时\",\"resetsAt\":null,\"usedPercent\":42.0},"
                  "{\"countsTowardHealth\":true,\"entitlement\":\"limited\",\"id\":\"claude:7d\",\"kind\":\"window\","
                  "\"label\":\"7 天\",\"resetsAt\":\"2030-02-01\",\"usedPercent\":7.0}]|<null>",
                  "codex:a|[{\"countsTowardHealth\":true,\"entitlement\":\"limited\",\"id\":\"codex:5h\",\"kind\":"
                  "\"window\",\"label\":\"5 小时\",\"resetsAt\":null,\"usedPercent\":12.5}]|2029-12-31 10:00:00",
                  "grok:c|<null>|<null>", "kimi-code:d|<null>|<null>"},
                 nullptr},
        DataCase{"notice_windows_renamed", 51,
                 "INSERT INTO quota_notify_log (account_key, kind, window_key, marker) VALUES "
                 "('claude-code:b', 'low', 'extra2', 'm'), ('codex:a', 'low', 'long', 'm'), ('grok:c', 'low', "
                 "'extra', 'm'), ('other:x', 'low', 'short', 'm')",
                 "SELECT account_key, window_key FROM quota_notify_log ORDER BY account_key",
                 {"claude-code:b|claude:7d-sonnet", "codex:a|codex:weekly", "grok:c|extra", "other:x|short"}, nullptr},
        DataCase{"archive_duplicates_keep_last", 52,
                 "INSERT INTO message_archive (id, session_id, message_index, role, content, content_hash) VALUES "
                 "(1, 's', 0, 'user', 'old', 'h1'), (2, 's', 0, 'user', 'new', 'h2'), (3, 's', 1, 'assistant', "
                 "'hi', 'h3')",
                 "SELECT id, content FROM message_archive ORDER BY id", {"2|new", "3|hi"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The step from 29 to 30 takes the index as the sign that its work is done and leaves the table
// alone. The result is not compared with the golden schema here, since the table keeps its old
// key.
TEST_F(SchemaTest, RebuildIsSkippedWhenItsIndexExists) {
  {
    auto c = open_raw(path);
    ASSERT_TRUE(db::migrate_to(c, 29).ok());
    // Rebuilt already by an interrupted earlier run: the marker index stands.
    exec_or_throw(c, "ALTER TABLE recent_projects ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';"
                     "CREATE INDEX idx_recent_projects_ws_path ON recent_projects(workspace_id, path);"
                     "INSERT INTO recent_projects (path, workspace_id) VALUES ('/a', 'remote:h')");
  }
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  auto c = open_raw(path);
  // Not rebuilt: the single-column primary key of the first form remains.
  EXPECT_THAT(rows(c, "SELECT name, pk FROM pragma_table_info('recent_projects') WHERE pk > 0"),
              ElementsAre("path|1"));
  // A rebuild gives plain version-29 rows the workspace `local`; `remote:h` standing unchanged
  // shows that the row was not copied anew with that value.
  EXPECT_THAT(rows(c, "SELECT workspace_id, path FROM recent_projects"), ElementsAre("remote:h|/a"));
}

// A run that fails half way (here in step 36 to 37, six steps after it
// started) leaves the file as it was; once the cause is gone, the next open
// runs the whole way.
TEST_F(SchemaTest, InterruptedRunLeavesTheOldVersionAndResumes) {
  {
    auto c = open_raw(path);
    ASSERT_TRUE(db::migrate_to(c, 30).ok());
    // The trigger fires once for each updated row, so the table needs a row the step really
    // updates: a codex session with a CLI id, which step 36 to 37 marks as legacy. Steps that
    // leave `sessions` rows alone pass the trigger unhindered.
    exec_or_throw(c, "INSERT INTO sessions (id, title, provider_id, claude_session_id) VALUES ('a', 'Fix', 'codex', "
                     "'x');"
                     "CREATE TRIGGER block_updates BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk on "
                     "fire'); END;");
  }
  auto first = db::Database::open(path.string());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), AppError::Kind::Database);
  // The trigger's own text must reach the caller, which shows that the run failed for the intended
  // reason and not for another.
  EXPECT_THAT(first.error().text().shown(words_for_test()), HasSubstr("disk on fire"));
  {
    auto c = open_raw(path);
    // Back at 30, not at 36: the steps that had succeeded are undone together with the failing
    // one. `user_version` lives in the database file and is rolled back with the transaction like
    // any table.
    EXPECT_EQ(query1(c, "PRAGMA user_version"), "30");
    EXPECT_EQ(count_rows(c, "pragma_table_info('sessions')", "name = 'cli_id_origin'"), 0);
    EXPECT_EQ(count_rows(c, "sqlite_master", "name = 'pet_memory'"), 0);  // step 33 to 34 went back too
    exec_or_throw(c, "DROP TRIGGER block_updates");
  }
  auto second = db::Database::open(path.string());
  ASSERT_TRUE(second.ok()) << second.error().text().shown(words_for_test());
  auto c = open_raw(path);
  EXPECT_EQ(query1(c, "PRAGMA user_version"), "54");
  EXPECT_EQ(dump_schema(c), golden_schema());
  // The same row that blocked the first run is now marked. `Fix` is not a default title, hence
  // `user`.
  EXPECT_THAT(rows(c, "SELECT id, cli_id_origin, binding_state, title_source FROM sessions"),
              ElementsAre("a|legacy|unverified|user"));
}

// A file left in the middle of step 36 to 37 (two of its four columns added,
// the version still 36) completes that step.
TEST_F(SchemaTest, HalfAppliedStepIsCompleted) {
  {
    auto c = open_raw(path);
    ASSERT_TRUE(db::migrate_to(c, 36).ok());
    // SQLite refuses to add a column that exists, so the step has to check for each column
    // separately before adding it. One session already has an origin and the other has none, to
    // tell filling in from overwriting.
    exec_or_throw(c, "ALTER TABLE sessions ADD COLUMN cli_id_origin TEXT;"
                     "ALTER TABLE sessions ADD COLUMN binding_state TEXT;"
                     "INSERT INTO sessions (id, title, provider_id, claude_session_id, cli_id_origin) VALUES "
                     "('done', 'A', 'codex', 'x', 'spawn'), ('todo', '新会话', 'codex', 'y', NULL)");
  }
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  auto c = open_raw(path);
  EXPECT_EQ(dump_schema(c), golden_schema());
  EXPECT_THAT(rows(c, "SELECT id, cli_id_origin, binding_state, title_source FROM sessions ORDER BY id"),
              ElementsAre("done|spawn|<null>|user", "todo|legacy|unverified|default"));
}

TEST_F(SchemaTest, FailedRebuildRollsBackAndKeepsTheOldTable) {
  {
    auto c = open_raw(path);
    ASSERT_TRUE(db::migrate_to(c, 29).ok());
    // Tables and views share one set of names in SQLite, so this view occupies the name the
    // rebuild wants for its new table and makes the step fail.
    exec_or_throw(c, "INSERT INTO recent_projects (path, use_count) VALUES ('/a', 4);"
                     "CREATE VIEW recent_projects_new AS SELECT 1;");
  }
  auto first = db::Database::open(path.string());
  ASSERT_FALSE(first.ok());
  {
    auto c = open_raw(path);
    // The version and the row must both be as before. A version moved on without the rebuild would
    // make the next open skip the step for good.
    EXPECT_EQ(query1(c, "PRAGMA user_version"), "29");
    EXPECT_THAT(rows(c, "SELECT path, use_count FROM recent_projects"), ElementsAre("/a|4"));
    exec_or_throw(c, "DROP VIEW recent_projects_new");
  }
  // With the view gone, the same file goes through the rebuild, and the use count of 4 comes
  // along.
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  auto c = open_raw(path);
  EXPECT_THAT(rows(c, "SELECT workspace_id, path, use_count FROM recent_projects"), ElementsAre("local|/a|4"));
  EXPECT_EQ(dump_schema(c), golden_schema());
}

// Covers the helper that lets a half-finished step be run again: adding a column twice succeeds
// and changes nothing the second time.
TEST_F(SchemaTest, AddColumnIfMissing) {
  auto c = open_raw(path);
  exec_or_throw(c, "CREATE TABLE t (a TEXT)");
  ASSERT_TRUE(db::add_column_if_missing(c, "t", "b", "INTEGER DEFAULT 3").ok());
  ASSERT_TRUE(db::add_column_if_missing(c, "t", "b", "INTEGER DEFAULT 3").ok());  // exists: nothing happens
  // `dflt_value` holds the default as the text it was declared with, and NULL where there is none.
  // Two rows show that `b` was added just once.
  EXPECT_THAT(rows(c, "SELECT name, dflt_value FROM pragma_table_info('t')"), ElementsAre("a|<null>", "b|3"));
  auto missing = db::add_column_if_missing(c, "no_such_table", "b", "TEXT");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text().shown(words_for_test()), HasSubstr("no such table"));
}

}  // namespace
}  // namespace brinvel::dbtest
