/*
 * Runs platform::housekeeping_pass on an in-memory SQLite database and checks both the rows it
 * leaves and the lines it logs. A test fills the tables through Db, starts a LogCapture, passes in
 * the statement runner made by Db, then compares the remaining rows and captured lines. The runner
 * borrows the connection of its Db, so it must not outlive it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>

#include "platform/jobs.h"
#include "base/log.h"

namespace brinvel::app {
namespace {

// A real SQLite database with the two tables housekeeping touches.
struct Db {
  sqlite3* db = nullptr;
  Db() {
    sqlite3_open(":memory:", &db);
    exec("CREATE TABLE sessions (id TEXT, deleted_at TEXT, workspace_id TEXT)");
    exec("CREATE TABLE mcp_audit_log (id INTEGER PRIMARY KEY, ts TEXT)");
  }
  ~Db() { sqlite3_close(db); }
  // ASSERT_EQ leaves only exec on failure, so the calling test or constructor carries on.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  // Binds the single parameter and reports the number of changed rows, the figure the log lines
  // are checked against.
  platform::StatementRunner runner() {
    return [this](const std::string& sql, const std::string& param) -> Result<std::int64_t> {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return err(std::string(sqlite3_errmsg(db)));
      sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
      int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      // A statement that yields a row also ends up here, since only SQLITE_DONE counts as success.
      if (rc != SQLITE_DONE) return err(std::string(sqlite3_errmsg(db)));
      return static_cast<std::int64_t>(sqlite3_changes(db));
    };
  }
};

// The sink holds this, so the object must stay in place until its destructor removes the sink.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  int id;
  LogCapture() {
    id = log::add_sink([this](log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
  ~LogCapture() { log::remove_sink(id); }
};

TEST(Housekeeping, PurgesOldLocalTrashAndOldAuditRows) {
  Db db;
  auto ago = [](int days) { return "datetime('now', '-" + std::to_string(days) + " day', 'localtime')"; };
  // Only 'eight' may go: 'six' is within the 7 days, 'remote' is old but belongs to a remote
  // workspace, and 'live' was never deleted. The NULL workspace of 'eight' counts as local.
  db.exec("INSERT INTO sessions VALUES ('six', " + ago(6) + ", 'local')");
  db.exec("INSERT INTO sessions VALUES ('eight', " + ago(8) + ", NULL)");
  db.exec("INSERT INTO sessions VALUES ('remote', " + ago(90) + ", 'remote:h1')");
  db.exec("INSERT INTO sessions VALUES ('live', NULL, 'local')");
  db.exec("INSERT INTO mcp_audit_log (ts) VALUES (" + ago(31) + "), (" + ago(29) + ")");
  LogCapture logs;
  platform::housekeeping_pass(db.runner());
  EXPECT_EQ(db.ids("SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"live", "remote", "six"}));
  EXPECT_EQ(db.ids("SELECT COUNT(*) FROM mcp_audit_log"), std::vector<std::string>{"1"});
  EXPECT_EQ(logs.lines, (std::vector<std::string>{"垃圾桶自动清理：已永久删除 1 个超过 7 天的会话",
                                                  "MCP 审计表已清理 1 行（保留最近 30 天）"}));

  // Nothing left to purge: no line at all.
  logs.lines.clear();
  platform::housekeeping_pass(db.runner());
  EXPECT_TRUE(logs.lines.empty());
}

TEST(Housekeeping, AFailedTrashPurgeDoesNotStopTheAuditPurge) {
  Db db;
  // Without the table the runner fails, and its SQLite message must reach the log.
  db.exec("DROP TABLE sessions");
  db.exec("INSERT INTO mcp_audit_log (ts) VALUES (datetime('now', '-40 day', 'localtime'))");
  LogCapture logs;
  platform::housekeeping_pass(db.runner());
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_EQ(logs.lines[0], "垃圾桶清理失败: no such table: sessions");
  EXPECT_EQ(logs.lines[1], "MCP 审计表已清理 1 行（保留最近 30 天）");
}

}  // namespace
}  // namespace brinvel::app
