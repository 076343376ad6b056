/*
 * Reads and writes the rows of project_memories as ProjectMemory records. Most public functions
 * take a connection lock and then use row_by_id, insert and update, or a statement of their own;
 * those helpers take no lock and expect the connection to be held already. Queries on a Database
 * go through read_conn and changes through conn. upsert_session_summary joins look-up, write and
 * read-back in one transaction, while upsert_imported_memory leaves both lock and transaction to
 * its caller.
 */
#include "memories/store.h"

#include "base/text.h"
#include "base/uuid.h"
#include "database/record_row.h"

namespace brinvel::memories {
namespace {

// Every column of a memory, as its fields name them.
const std::string& select_columns() {
  // The column list comes from the record's own fields, so a field added to ProjectMemory is
  // selected too and needs a column in the table. The text is built once and ends in a space so
  // that callers can append their clause directly.
  static const std::string sql = "SELECT " + db::record_column_list<ProjectMemory>() + " FROM project_memories ";
  return sql;
}

// The rows a statement over select_columns() answers.
Result<std::vector<ProjectMemory>> read_rows(db::Statement& st) { return db::read_records<ProjectMemory>(st); }

// An error means the query failed; an empty optional means it ran and no row has the id.
Result<std::optional<ProjectMemory>> row_by_id(const db::Connection& c, const std::string& id) {
  TRY_ASSIGN(db::Statement st, c.prepare(select_columns() + "WHERE id = ?1"));
  TRY(st.bind_all(id));
  TRY_ASSIGN(auto rows, read_rows(st));
  if (rows.empty()) return std::optional<ProjectMemory>{};
  return std::optional<ProjectMemory>(std::move(rows.front()));
}

AppError missing(const std::string& id) { return AppError::not_found("记忆 '" + id + "' 不存在"); }

// Blanks count as empty, but the values are only tested, not trimmed. The first blank field
// decides the message.
Status<> check_input(const CreateMemoryInput& in) {
  if (text::trim(in.project_path).empty()) return err(AppError::invalid_input("项目路径不能为空"));
  if (text::trim(in.title).empty()) return err(AppError::invalid_input("标题不能为空"));
  if (text::trim(in.content).empty()) return err(AppError::invalid_input("内容不能为空"));
  return ok_unit();
}

Result<ProjectMemory> insert(const db::Connection& c, const CreateMemoryInput& in) {
  std::string id = uuid::new_v4();
  // created_at and updated_at are not listed and so take the table's defaults; the row read back
  // below is how the caller learns them.
  TRY(c.execute(
      "INSERT INTO project_memories (id, project_path, title, content, category, tags, source_session_id, "
      "source_session_title, jsonl_path, is_auto) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      id, in.project_path, in.title, in.content, in.category.value_or("general"), in.tags.value_or(""),
      in.source_session_id, in.source_session_title, in.jsonl_path, in.is_auto.value_or(false)));
  // Read on the connection that wrote the row, so it is visible even while a surrounding
  // transaction is still uncommitted.
  TRY_ASSIGN(auto stored, row_by_id(c, id));
  if (!stored) return AppError::other("创建记忆后无法查询到记录");
  return std::move(*stored);
}

Status<> update(const db::Connection& c, const std::string& id, const MemoryUpdate& up) {
  // Only fixed column names are put into the text; every value is bound.
  std::string sql = "UPDATE project_memories SET updated_at = datetime('now', 'localtime')";
  std::vector<const std::string*> values;
  // Appends a column and remembers its value under the same number. With only title and tags
  // given, the text gets title = ?1 and tags = ?2, and the id becomes ?3. The pointers lead into
  // `up`, which outlives the statement.
  auto set = [&](const char* column, const std::optional<std::string>& v) {
    if (!v) return;
    values.push_back(&*v);
    sql += std::string(", ") + column + " = ?" + std::to_string(values.size());
  };
  set("title", up.title);
  set("content", up.content);
  set("category", up.category);
  set("tags", up.tags);
  sql += " WHERE id = ?" + std::to_string(values.size() + 1);
  TRY_ASSIGN(db::Statement st, c.prepare(sql));
  int i = 0;
  // Binding follows the order in which set() collected the values, with the id last; a different
  // order would put values into the wrong columns.
  for (const auto* v : values) {
    TRY(st.bind(++i, *v));
  }
  TRY(st.bind(++i, id));
  TRY(st.run());
  // A matched row counts as changed even if its values stay the same, so zero means that no row
  // has the id. Read it before another statement runs on this connection.
  if (c.changes() == 0) return err(missing(id));
  return ok_unit();
}

}  // namespace

Result<std::vector<ProjectMemory>> db_list_project_memories(const db::Database& db, const std::string& project_path) {
  // The guard is declared before the statement, so the statement is finished with before the lock
  // is released.
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(db::Statement st,
             guard->prepare(select_columns() + "WHERE project_path = ?1 ORDER BY updated_at DESC"));
  TRY(st.bind_all(project_path));
  return read_rows(st);
}

Result<std::vector<ProjectMemory>> list_all_project_memories(const db::SharedConnection& conn) {
  TRY_ASSIGN(auto guard, db::lock_conn(conn));
  TRY_ASSIGN(db::Statement st, guard->prepare(select_columns() + "ORDER BY updated_at DESC"));
  return read_rows(st);
}

Result<std::optional<ProjectMemory>> db_get_project_memory(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  return row_by_id(*guard, id);
}

Result<ProjectMemory> db_add_project_memory(const db::Database& db, const CreateMemoryInput& in) {
  // Checked before locking, so refused input does not wait for the connection.
  TRY(check_input(in));
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  return insert(*guard, in);
}

Status<> db_update_project_memory(const db::Database& db, const std::string& id, const MemoryUpdate& up) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  return update(*guard, id, up);
}

Status<> db_delete_project_memory(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("DELETE FROM project_memories WHERE id = ?1", id));
  if (n == 0) return err(missing(id));
  return ok_unit();
}

// Does not run check_input, so blank fields are imported as they come. A new id keeps the times
// carried by `m`; for a known id updated_at becomes the local time of the import.
Status<> upsert_imported_memory(const db::Connection& c, const ProjectMemory& m) {
  TRY(c.execute(
      "INSERT INTO project_memories (id, project_path, title, content, category, tags, source_session_id, "
      "source_session_title, jsonl_path, is_auto, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
      "category = excluded.category, tags = excluded.tags, updated_at = datetime('now', 'localtime')",
      m.id, m.project_path, m.title, m.content, m.category, m.tags, m.source_session_id, m.source_session_title,
      m.jsonl_path, m.is_auto, m.created_at, m.updated_at));
  return ok_unit();
}

Result<ProjectMemory> upsert_session_summary(const db::Database& db, const std::string& session_id,
                                             const CreateMemoryInput& fresh) {
  TRY(check_input(fresh));
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto tx, db::Transaction::begin(*guard));
  // Project, automatic flag and session must all match, so a memory with is_auto unset is left
  // alone even if it names the same session. If several match, the most recently updated one is
  // taken.
  TRY_ASSIGN(auto existing,
             guard->query_text("SELECT id FROM project_memories WHERE project_path = ?1 AND is_auto = 1 AND "
                               "source_session_id = ?2 ORDER BY updated_at DESC LIMIT 1",
                               fresh.project_path, session_id));
  ProjectMemory written;
  if (existing) {
    // The two empty values are tags and category, which keep what the row holds, including later
    // edits. The session title and jsonl_path of the row are not refreshed either.
    TRY(update(*guard, *existing, MemoryUpdate{fresh.title, fresh.content, std::nullopt, std::nullopt}));
    TRY_ASSIGN(auto row, row_by_id(*guard, *existing));
    if (!row) return missing(*existing);
    written = std::move(*row);
  } else {
    // `fresh` must have is_auto set and a source_session_id equal to `session_id`; otherwise the
    // next call does not find this row and inserts another.
    TRY_ASSIGN(written, insert(*guard, fresh));
  }
  TRY(tx.commit());
  return written;
}

}  // namespace brinvel::memories
