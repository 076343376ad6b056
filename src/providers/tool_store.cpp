#include "providers/tool_store.h"

#include <sqlite3.h>

#include "database/database.h"
#include "database/settings.h"

namespace brinvel::providers {

namespace {

// One prepared statement, finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  AppError error() const { return AppError::database(sqlite3_errmsg(db_)); }
  void bind(int i, const std::string& s) { sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void bind(int i, const std::optional<std::string>& s) {
    if (s) bind(i, *s);
    else sqlite3_bind_null(st_, i);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  std::optional<std::string> text(int col) const {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

Status<> exec_write(Stmt& st) {
  if (!st.ok()) return st.error();
  int rc = st.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return st.error();
  return ok_unit();
}

}  // namespace

SqliteToolStore::SqliteToolStore(std::shared_ptr<SqlConnections> conns, std::function<Result<SettingsList>()> settings)
    : conns_(std::move(conns)), settings_(std::move(settings)) {}

Result<std::vector<CliToolRow>> SqliteToolStore::db_list_cli_tools() {
  TRY_ASSIGN(auto c, conns_->lock_read_conn());
  Stmt st(c.db, "SELECT id, version, last_detected_at FROM cli_tools");
  if (!st.ok()) return st.error();
  std::vector<CliToolRow> out;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st.error();
    out.push_back({st.text(0).value_or(""), st.text(1), st.text(2)});
  }
  return out;
}

Result<bool> SqliteToolStore::db_cli_tool_enabled(const std::string& id) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db, "SELECT is_enabled FROM cli_tools WHERE id = ?1");
  if (!st.ok()) return st.error();
  st.bind(1, id);
  int rc = st.step();
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return st.error();
  return st.int64(0) != 0;
}

Result<std::optional<std::string>> SqliteToolStore::get_cli_tool_custom_path(const std::string& id) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db, "SELECT custom_path FROM cli_tools WHERE id = ?1");
  if (!st.ok()) return st.error();
  st.bind(1, id);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return st.error();
  auto v = st.text(0);
  if (v && v->empty()) v.reset();
  return v;
}

Result<std::map<std::string, std::string>> SqliteToolStore::load_cli_tool_custom_paths() {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db, "SELECT id, custom_path FROM cli_tools WHERE custom_path IS NOT NULL AND custom_path != ''");
  if (!st.ok()) return st.error();
  std::map<std::string, std::string> out;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st.error();
    out[st.text(0).value_or("")] = st.text(1).value_or("");
  }
  return out;
}

Status<> SqliteToolStore::upsert_cli_tool_custom_path(const std::string& id, const std::string& display_name,
                                                      const std::string& executable,
                                                      const std::optional<std::string>& custom_path) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db,
          "INSERT INTO cli_tools (id, display_name, executable, custom_path, updated_at)\n"
          "             VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'))\n"
          "             ON CONFLICT(id) DO UPDATE SET\n"
          "               custom_path = ?4,\n"
          "               updated_at = datetime('now', 'localtime')");
  st.bind(1, id);
  st.bind(2, display_name);
  st.bind(3, executable);
  st.bind(4, custom_path);
  return exec_write(st);
}

Status<> SqliteToolStore::upsert_cli_tool_enabled(const std::string& id, const std::string& display_name,
                                                  const std::string& executable, bool enabled) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db,
          "INSERT INTO cli_tools (id, display_name, executable, is_enabled, updated_at)\n"
          "             VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'))\n"
          "             ON CONFLICT(id) DO UPDATE SET is_enabled = ?4, updated_at = datetime('now', 'localtime')");
  st.bind(1, id);
  st.bind(2, display_name);
  st.bind(3, executable);
  st.bind(4, static_cast<std::int64_t>(enabled ? 1 : 0));
  return exec_write(st);
}

Status<> SqliteToolStore::record_tool_detection(const std::string& id, const std::string& display_name,
                                                const std::string& executable,
                                                const std::optional<std::string>& version) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db,
          "INSERT INTO cli_tools (id, display_name, executable, version, last_detected_at, updated_at)\n"
          "             VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'), datetime('now', 'localtime'))\n"
          "             ON CONFLICT(id) DO UPDATE SET\n"
          "               version = ?4,\n"
          "               last_detected_at = datetime('now', 'localtime'),\n"
          "               updated_at = datetime('now', 'localtime')");
  st.bind(1, id);
  st.bind(2, display_name);
  st.bind(3, executable);
  st.bind(4, version);
  return exec_write(st);
}

Status<> SqliteToolStore::insert_tool_install_history(const std::string& tool_id, const std::string& version,
                                                      const std::optional<std::string>& previous_version,
                                                      const std::string& status, const std::string& npm_package) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db,
          "INSERT INTO tool_install_history (tool_id, version, previous_version, status, npm_package)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, tool_id);
  st.bind(2, version);
  st.bind(3, previous_version);
  st.bind(4, status);
  st.bind(5, npm_package);
  return exec_write(st);
}

Result<std::vector<ToolInstallRecord>> SqliteToolStore::list_install_history(const std::string& tool_id,
                                                                             std::uint32_t limit) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  Stmt st(c.db,
          "SELECT id, tool_id, version, previous_version, status, npm_package, installed_at\n"
          "             FROM tool_install_history WHERE tool_id = ?1\n"
          "             ORDER BY installed_at DESC LIMIT ?2");
  if (!st.ok()) return st.error();
  st.bind(1, tool_id);
  st.bind(2, static_cast<std::int64_t>(limit));
  std::vector<ToolInstallRecord> out;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st.error();
    ToolInstallRecord r;
    r.id = st.int64(0);
    r.tool_id = st.text(1).value_or("");
    r.version = st.text(2).value_or("");
    r.previous_version = st.text(3);
    r.status = st.text(4).value_or("");
    r.npm_package = st.text(5).value_or("");
    r.installed_at = st.text(6).value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

Result<SettingsList> SqliteToolStore::load_all_settings() {
  if (settings_) return settings_();
  return SettingsList{};
}

namespace {
class DatabaseSqlConnections : public SqlConnections {
 public:
  explicit DatabaseSqlConnections(db::Database db) : db_(std::move(db)) {}
  Result<SqlConn> lock_conn() override { return hold(db::lock_conn(db_.conn)); }
  Result<SqlConn> lock_read_conn() override { return hold(db::lock_read_conn(db_.read_conn)); }

 private:
  static Result<SqlConn> hold(Result<db::LockedConnection::Guard> g) {
    if (!g.ok()) return err(std::move(g).error());
    auto guard = std::make_shared<db::LockedConnection::Guard>(std::move(g).value());
    sqlite3* raw = (*guard)->raw();
    return SqlConn{raw, std::shared_ptr<void>(guard)};
  }
  db::Database db_;
};
}  // namespace

std::shared_ptr<ToolStore> make_tool_store(const db::Database& db) {
  return std::make_shared<SqliteToolStore>(
      std::make_shared<DatabaseSqlConnections>(db),
      [read = db.read_conn]() -> Result<SettingsList> { return db::load_all_settings(read); });
}


}  // namespace brinvel::providers
