/*
 * Moves project memories between the `project_memories` table and the sync's records. Reading
 * locks the shared connection itself and returns the whole table, while writing runs one statement
 * on a connection the caller hands in. Both name the same twelve columns in the same order, so a
 * new column has to go into both.
 */
#include "sync/memories.h"

namespace brinvel::sync {

Result<std::vector<ProjectMemory>> list_all_project_memories(const db::SharedConnection& conn) {
  // Declared before the statement, so destroyed after it: the connection stays locked until the
  // last row is read.
  TRY_ASSIGN(auto guard, db::lock_conn(conn));
  TRY_ASSIGN(db::Statement st,
             guard->prepare("SELECT id, project_path, title, content, category, tags, source_session_id, "
                            "source_session_title, jsonl_path, is_auto, created_at, updated_at "
                            "FROM project_memories ORDER BY updated_at DESC"));
  std::vector<ProjectMemory> out;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    ProjectMemory m;
    TRY_ASSIGN(m.id, st.text(0));
    TRY_ASSIGN(m.project_path, st.text(1));
    TRY_ASSIGN(m.title, st.text(2));
    TRY_ASSIGN(m.content, st.text(3));
    TRY_ASSIGN(m.category, st.text(4));
    TRY_ASSIGN(m.tags, st.text(5));
    TRY_ASSIGN(m.source_session_id, st.opt_text(6));
    TRY_ASSIGN(m.source_session_title, st.opt_text(7));
    TRY_ASSIGN(m.jsonl_path, st.opt_text(8));
    TRY_ASSIGN(auto is_auto, st.int64(9));
    m.is_auto = is_auto != 0;
    TRY_ASSIGN(m.created_at, st.text(10));
    TRY_ASSIGN(m.updated_at, st.text(11));
    out.push_back(std::move(m));
  }
  return out;
}

Status<> upsert_imported_memory(const db::Connection& c, const ProjectMemory& m) {
  // An id already present gets the moment of the import, in local time, as its updated_at;
  // m.updated_at is stored only for a new row. The conflict target needs a unique index on id.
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

}  // namespace brinvel::sync
