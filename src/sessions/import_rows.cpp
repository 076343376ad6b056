/*
 * Checks project paths that come from outside, and writes imported sessions and snippets by id.
 * Each write is one INSERT that becomes an update when the id exists, run on the caller's
 * connection with no transaction of its own. Such an update stamps the row with the current local
 * time, not the imported one.
 */
#include "sessions/import_rows.h"

#include "base/json.h"
#include "base/excerpt.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "database/record_row.h"

namespace brinvel::sessions {

Status<> check_imported_project_path(std::string_view path) {
  TRY(check_local_path(path, PathKind::folder, false));
  // Whole steps are compared: `/work/../x` is refused, `/work/..x` passes this loop.
  for (auto step : text::split(path, '/'))
    if (step == "..") return err("项目路径不能含有 “..”: " + text::excerpt(path));
  return ok_unit();
}

// The update list leaves out the Claude session id, arguments, memory flag, deletion mark and fork
// origin, so a row already marked deleted stays deleted.
Status<> upsert_imported_session(const db::Connection& c, const Session& s) {
  TRY(c.execute(
      "INSERT INTO sessions (id, title, project_path, is_favorite, status, last_message, claude_session_id, color, "
      "provider_id, cli_args, has_memory, created_at, updated_at, deleted_at, forked_from_cli_session_id, model) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, project_path = excluded.project_path, "
      "is_favorite = excluded.is_favorite, status = excluded.status, last_message = excluded.last_message, "
      "color = excluded.color, provider_id = excluded.provider_id, model = excluded.model, "
      "updated_at = datetime('now', 'localtime')",
      s.id, s.title, s.project_path, s.is_favorite, s.status, s.last_message, s.claude_session_id, s.color,
      s.provider_id, s.cli_args, s.has_memory, s.created_at, s.updated_at, s.deleted_at,
      s.forked_from_cli_session_id, s.model));
  return ok_unit();
}

Status<> upsert_imported_snippet(const db::Connection& c, const Snippet& s) {
  // Every column of the record, written as its fields declare them.
  static const std::string sql = "INSERT INTO snippets (" + db::record_column_list<Snippet>() + ") VALUES (" +
                                 db::record_placeholders<Snippet>() +
                                 ") ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
                                 "category = excluded.category, is_template = excluded.is_template, variables = "
                                 "excluded.variables, updated_at = datetime('now', 'localtime')";
  TRY_ASSIGN(db::Statement st, c.prepare(sql));
  // Binds by the same record description that gave the columns and placeholders; a new field
  // reaches the insert by itself, the update list only by hand.
  TRY(db::bind_record(st, s));
  return st.run();
}

}  // namespace brinvel::sessions
