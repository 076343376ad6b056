/*
 * Reads and writes the `cli_tools` and `tool_install_history` tables through SQLite. Each table
 * method first takes a locked connection from `conns_`, then prepares, binds and runs one
 * statement, and gives up the lock when its local variables go out of scope. A failure at any step
 * returns early through the TRY macros. The tool list is read on the read-only connection, while
 * the other table methods use the main one. Settings take a separate path: a callback supplied at
 * construction answers them, and `make_tool_store` wires both parts to the database.
 */
#include "providers/tool_store.h"

#include <sqlite3.h>

#include "database/database.h"
#include "database/record_row.h"
#include "database/settings.h"

namespace brinvel::providers {

namespace {

// Runs a write on a connection the store was handed.
Status<> exec_write(sqlite3* db, std::string_view sql, const auto&... args) {
  // The arguments bind in order to ?1, ?2 and so on, so callers pass them in the sequence their
  // SQL numbers them. The caller must keep its `SqlConn` alive until this returns, because only
  // the raw handle arrives here.
  TRY_ASSIGN(db::Statement st, db::Statement::prepare(db, sql));
  TRY(st.bind_all(args...));
  return st.run();
}

}  // namespace

SqliteToolStore::SqliteToolStore(std::shared_ptr<SqlConnections> conns, std::function<Result<SettingsList>()> settings)
    : conns_(std::move(conns)), settings_(std::move(settings)) {}

Result<std::vector<CliToolRow>> SqliteToolStore::db_list_cli_tools() {
  // Declared before the statement, so it is destroyed after it: the statement is finalized while
  // the lock is still held. The other methods keep the same order.
  TRY_ASSIGN(auto c, conns_->lock_read_conn());
  TRY_ASSIGN(db::Statement st,
             db::Statement::prepare(c.db, "SELECT " + db::record_column_list<CliToolRow>() + " FROM cli_tools"));
  return db::read_records<CliToolRow>(st);
}

// A tool without a row counts as enabled. Rows first created by the custom path or detection
// upserts don't name `is_enabled`, so the column's default in the table decides for them.
Result<bool> SqliteToolStore::db_cli_tool_enabled(const std::string& id) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  TRY_ASSIGN(db::Statement st, db::Statement::prepare(c.db, "SELECT is_enabled FROM cli_tools WHERE id = ?1"));
  TRY(st.bind(1, id));
  TRY_ASSIGN(bool row, st.step());
  if (!row) return true;
  // A NULL flag counts as off, as an unset integer column reads.
  TRY_ASSIGN(auto enabled, db::column_value<std::optional<std::int64_t>>(st, "is_enabled"));
  return enabled.value_or(0) != 0;
}

Result<std::optional<std::string>> SqliteToolStore::get_cli_tool_custom_path(const std::string& id) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  TRY_ASSIGN(db::Statement st, db::Statement::prepare(c.db, "SELECT custom_path FROM cli_tools WHERE id = ?1"));
  TRY(st.bind(1, id));
  TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  TRY_ASSIGN(auto v, db::column_value<std::optional<std::string>>(st, "custom_path"));
  // An empty path reads like a missing row or a NULL: no custom path. Callers therefore need to
  // test only for an empty optional.
  if (v && v->empty()) v.reset();
  return v;
}

Result<std::map<std::string, std::string>> SqliteToolStore::load_cli_tool_custom_paths() {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  // The WHERE clause applies the same rule as `get_cli_tool_custom_path`, so NULL and empty paths
  // get no entry in the map.
  TRY_ASSIGN(db::Statement st,
             db::Statement::prepare(
                 c.db, "SELECT id, custom_path FROM cli_tools WHERE custom_path IS NOT NULL AND custom_path != ''"));
  // The column positions are the same for every row, so they are looked up once before the loop.
  TRY_ASSIGN(int id_col, db::column_index(st, "id"));
  TRY_ASSIGN(int path_col, db::column_index(st, "custom_path"));
  std::map<std::string, std::string> out;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(auto tool, st.text(id_col));
    TRY_ASSIGN(auto path, st.text(path_col));
    out[std::move(tool)] = std::move(path);
  }
  return out;
}

Status<> SqliteToolStore::upsert_cli_tool_custom_path(const std::string& id, const std::string& display_name,
                                                      const std::string& executable,
                                                      const std::optional<std::string>& custom_path) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  // ?4 serves both the insert and the update. For a known id only the path and the time change;
  // the stored display name and executable stay, even if other values are passed.
  return exec_write(c.db,
                    "INSERT INTO cli_tools (id, display_name, executable, custom_path, updated_at)\n"
                    "             VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'))\n"
                    "             ON CONFLICT(id) DO UPDATE SET\n"
                    "               custom_path = ?4,\n"
                    "               updated_at = datetime('now', 'localtime')",
                    id, display_name, executable, custom_path);
}

Status<> SqliteToolStore::upsert_cli_tool_enabled(const std::string& id, const std::string& display_name,
                                                  const std::string& executable, bool enabled) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  // The flag is stored as 1 or 0, which `db_cli_tool_enabled` reads back as nonzero or zero. An
  // existing row keeps its path and version.
  return exec_write(c.db,
                    "INSERT INTO cli_tools (id, display_name, executable, is_enabled, updated_at)\n"
                    "             VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'))\n"
                    "             ON CONFLICT(id) DO UPDATE SET is_enabled = ?4, updated_at = datetime('now', 'localtime')",
                    id, display_name, executable, static_cast<std::int64_t>(enabled ? 1 : 0));
}

Status<> SqliteToolStore::record_tool_detection(const std::string& id, const std::string& display_name,
                                                const std::string& executable,
                                                const std::optional<std::string>& version) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  // The version is overwritten on every detection, not merged with the stored one, while the
  // custom path and the enabled flag of an existing row are left alone.
  return exec_write(c.db,
                    "INSERT INTO cli_tools (id, display_name, executable, version, last_detected_at, updated_at)\n"
                    "             VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'), datetime('now', 'localtime'))\n"
                    "             ON CONFLICT(id) DO UPDATE SET\n"
                    "               version = ?4,\n"
                    "               last_detected_at = datetime('now', 'localtime'),\n"
                    "               updated_at = datetime('now', 'localtime')",
                    id, display_name, executable, version);
}

Status<> SqliteToolStore::insert_tool_install_history(const std::string& tool_id, const std::string& version,
                                                      const std::optional<std::string>& previous_version,
                                                      const std::string& status, const std::string& npm_package) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  // A plain insert without a conflict clause, so earlier entries are never updated.
  // `installed_at`, by which `list_install_history` sorts, is left to the table.
  return exec_write(c.db,
                    "INSERT INTO tool_install_history (tool_id, version, previous_version, status, npm_package)\n"
                    "             VALUES (?1, ?2, ?3, ?4, ?5)",
                    tool_id, version, previous_version, status, npm_package);
}

Result<std::vector<ToolInstallRecord>> SqliteToolStore::list_install_history(const std::string& tool_id,
                                                                             std::uint32_t limit) {
  TRY_ASSIGN(auto c, conns_->lock_conn());
  TRY_ASSIGN(db::Statement st,
             db::Statement::prepare(c.db, "SELECT " + db::record_column_list<ToolInstallRecord>() +
                                              " FROM tool_install_history WHERE tool_id = ?1"
                                              " ORDER BY installed_at DESC LIMIT ?2"));
  // Widened to 64 bits so that a large limit stays positive: 4294967295 as a 32-bit signed value
  // would be -1, and SQLite takes a negative LIMIT as no limit. A limit of 0 gives an empty list.
  TRY(st.bind_all(tool_id, static_cast<std::int64_t>(limit)));
  return db::read_records<ToolInstallRecord>(st);
}

Result<SettingsList> SqliteToolStore::load_all_settings() {
  // Without a callback the result is a successful empty list, not an error.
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
  // Turns a typed lock guard into a `SqlConn`, whose `guard` hides the type. A failed lock is
  // passed on as the error.
  static Result<SqlConn> hold(Result<db::LockedConnection::Guard> g) {
    if (!g.ok()) return err(std::move(g).error());
    // The guard moves to the heap so that copies of the `SqlConn` share one lock, released when
    // the last copy goes. `shared_ptr<void>` still runs the guard's own destructor.
    auto guard = std::make_shared<db::LockedConnection::Guard>(std::move(g).value());
    sqlite3* raw = (*guard)->raw();
    return SqlConn{raw, std::shared_ptr<void>(guard)};
  }
  db::Database db_;
};
}  // namespace

std::shared_ptr<ToolStore> make_tool_store(const db::Database& db) {
  // The settings callback captures the read connection itself and bypasses `SqlConnections`, so
  // `load_all_settings` takes no lock through `conns_`.
  return std::make_shared<SqliteToolStore>(
      std::make_shared<DatabaseSqlConnections>(db),
      [read = db.read_conn]() -> Result<SettingsList> { return db::load_all_settings(read); });
}


}  // namespace brinvel::providers
