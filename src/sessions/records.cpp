/*
 * Keeps sessions, recent projects and snippets as SQLite rows, with the SQL of an operation beside
 * the function that runs it. Statements run while a connection is locked: the long listings take a
 * reader, the writes and the short lookups take the main connection. Moving a session to the trash
 * stamps deleted_at, which hides it from the live listings until the stamp is cleared;
 * delete_session_row removes the row itself. The create functions insert first and then read the
 * row back under a new lock, so callers see the columns the table filled in. Failures travel back
 * as results, except in the start-up clean-up, which gives up quietly.
 */
#include "sessions/records.h"
#include "agents/agent.h"
#include "database/record_row.h"
#include "base/json_access.h"
#include "base/json_text.h"
#include "base/uuid.h"
#include "platform/logs.h"
#include "base/log.h"

#include <algorithm>
#include <variant>

#include "platform/jobs.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace {

using db::Statement;

std::string not_found_session(const std::string& id) { return "会话 '" + id + "' 不存在"; }

// Runs f on the main connection and holds the lock until f has returned. A failed lock is returned
// as f's own result type, so f must return a Result or Status, which is why the lambdas below
// spell out their return type. The bodies passed in call no other function here that takes the
// database, so the lock is not asked for twice.
template <class F>
auto with_conn(const db::Database& db, F&& f) -> decltype(f(std::declval<const db::Connection&>())) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  return f(*guard);
}

// The same shape as with_conn, on a reader, so a long listing does not hold the main connection.
// Only for bodies that do not write.
template <class F>
auto with_read_conn(const db::Database& db, F&& f) -> decltype(f(std::declval<const db::Connection&>())) {
  TRY_ASSIGN(auto guard, db::lock_reader(db));
  return f(*guard);
}


// Live sessions in the library's order, read off idx_sessions_listing. Most
// sessions are live, which likely() tells the planner: it would otherwise take
// the deleted_at index for the IS NULL test and sort every live row.
constexpr const char* kLiveInListingOrder =
    "WHERE likely(deleted_at IS NULL) ORDER BY is_favorite DESC, updated_at DESC";

// The tail is joined to the statement as it stands, so it must be fixed SQL text; values from a
// caller go in through placeholders such as ?1 and are bound afterwards.
std::string session_select(const std::string& tail) { return std::string("SELECT ") + kSessionColumns + " FROM sessions " + tail; }

}  // namespace

// Parameters must already be bound, since this steps the statement through its rows.
Result<std::vector<Session>> sessions_from_rows(Statement& st) { return db::read_records<Session>(st); }

// Finds a session in the trash too, as the lookup does not test deleted_at. An unknown id is an
// empty optional, not an error.
Result<std::optional<Session>> db_get_session(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::optional<Session>> {
    TRY_ASSIGN(Statement st, c.prepare(session_select("WHERE id = ?1")));
    TRY(st.bind_all(id));
    return db::read_first_record<Session>(st);
  });
}

Result<std::vector<Session>> db_list_sessions(const db::Database& db) {
  return with_read_conn(db, [&](const db::Connection& c) -> Result<std::vector<Session>> {
    TRY_ASSIGN(Statement st, c.prepare(session_select(kLiveInListingOrder)));
    return sessions_from_rows(st);
  });
}

// Writes the live sessions as one JSON array, handed to out in pieces. The reader stays locked
// while out runs, so a slow receiver holds it for that long. If a row fails to read midway, the
// error comes back after earlier pieces may already have gone out.
Status<> write_sessions_json(const db::Database& db, const TextOut& out) {
  return with_read_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY_ASSIGN(Statement st, c.prepare(session_select(kLiveInListingOrder)));
    // One piece's room, written over again: the pages of a long list's text
    // are never all touched at once.
    std::string piece = "[";
    // The size is tested after a row is appended, so a piece can pass kSessionListPiece by up to
    // one row. Twice the room takes that in without growing the string, as long as a row's text is
    // shorter than a piece.
    piece.reserve(2 * kSessionListPiece);
    bool first = true;
    TRY_ASSIGN(auto columns, db::RecordColumns<SessionView>::of(st));
    for (;;) {
      TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      TRY_ASSIGN(auto s, columns.read(st));
      // The comma goes before a row, not after it, so there is none to take back at the end. The
      // flag outlives piece.clear(), so a piece that starts in the middle of the list still begins
      // with its comma.
      if (!first) piece.push_back(',');
      first = false;
      append_json(piece, s);
      if (piece.size() >= kSessionListPiece) {
        // A false from out means it wants no more: the remaining rows are not read and no closing
        // bracket is sent, yet the call counts as a success.
        if (!out(piece)) return ok_unit();
        piece.clear();
      }
    }
    // With no live sessions the loop appends nothing and the whole text is "[]". After a piece has
    // just been sent, the last one may be the bracket alone.
    piece.push_back(']');
    out(piece);
    return ok_unit();
  });
}

namespace {

// The live sessions a filter keeps, in the library's order, at most ?4.
constexpr const char* kMatchingInListingOrder =
    "FROM sessions WHERE likely(deleted_at IS NULL) AND (?1 IS NULL OR project_path = ?1) AND "
    "(?2 IS NULL OR COALESCE(model, '') = ?2) AND (?3 IS NULL OR (is_favorite != 0) = ?3) AND "
    "(?5 IS NULL OR COALESCE(NULLIF(workspace_id, ''), 'local') IN (SELECT value FROM json_each(?5))) "
    "ORDER BY is_favorite DESC, updated_at DESC LIMIT ?4";

// Runs `columns` + kMatchingInListingOrder, compiled once per connection
// (asked on every list_sessions call of every agent), and reads each row
// as a Row.
template <class Row>
Result<std::vector<Row>> list_matching(const db::Database& db, const std::string& sql, const SessionFilter& filter,
                                       std::int64_t limit) {
  return with_read_conn(db, [&](const db::Connection& c) -> Result<std::vector<Row>> {
    // The SQL text stays the same whatever the filter holds, because an absent condition is bound
    // as NULL and switches its own test off. That is what lets one compiled statement serve every
    // combination.
    TRY_ASSIGN(Statement st, c.prepare_cached(sql));
    TRY(st.bind(1, filter.project_path));
    // An empty string is a filter of its own: the query reads a NULL model as '', so '' finds the
    // sessions that have no model set, while an absent filter accepts any model.
    TRY(st.bind(2, filter.model));
    if (filter.favorite) {
      TRY(st.bind(3, *filter.favorite));
    } else {
      // SQLite keeps old bindings when a statement is reset, so NULL is bound explicitly; a
      // favourite filter from an earlier call must not linger in the cached statement.
      TRY(st.bind(3, nullptr));
    }
    TRY(st.bind(4, limit));
    std::optional<std::string> workspaces;
    // A list of any length travels as one JSON text, for example ["local","w2"], which json_each
    // unpacks into rows. An empty list becomes [] and matches nothing, unlike an absent one, which
    // matches every workspace. Rows whose workspace is NULL or empty are compared as 'local'.
    if (filter.workspaces) workspaces = Json(*filter.workspaces).dump();
    TRY(st.bind(5, workspaces));
    std::vector<Row> out;
    // The limit is only a hint for the first allocation: 50 reserves 50 and 100000 reserves 256,
    // growing from there. A negative limit, which SQLite takes as no limit, reserves 0 instead of
    // turning into a huge unsigned size.
    out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 256)));
    TRY_ASSIGN(auto columns, db::RecordColumns<Row>::of(st));
    for (;;) {
      TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      TRY_ASSIGN(auto r, columns.read(st));
      out.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace

Result<std::vector<Session>> db_list_sessions_matching(const db::Database& db, const SessionFilter& filter,
                                                       std::int64_t limit) {
  // Built once and then reused, so each call passes the same text to the statement cache. The
  // columns come first, as kMatchingInListingOrder starts at FROM.
  static const std::string sql = std::string("SELECT ") + kSessionColumns + " " + kMatchingInListingOrder;
  return list_matching<Session>(db, sql, filter, limit);
}

Result<std::vector<SessionCard>> db_list_session_cards_matching(const db::Database& db, const SessionFilter& filter,
                                                                std::int64_t limit) {
  // Only what a card shows.
  static const std::string sql =
      std::string("SELECT id, title, project_path, is_favorite, status, provider_id, COALESCE(model, '') AS model ") +
      kMatchingInListingOrder;
  // The column names must suit what SessionCard reads; the alias in the query keeps the name model
  // on the COALESCE expression, which turns a NULL model into ''.
  return list_matching<SessionCard>(db, sql, filter, limit);
}

Result<std::vector<Session>> db_list_sessions_by_provider(const db::Database& db, const std::string& provider_id) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::vector<Session>> {
    TRY_ASSIGN(Statement st, c.prepare(session_select(
                                 "WHERE provider_id = ?1 AND deleted_at IS NULL ORDER BY is_favorite DESC, updated_at DESC")));
    TRY(st.bind_all(provider_id));
    return sessions_from_rows(st);
  });
}

// Writes a new row as 'active' with the standard colour. Absent cli_args and model are stored as
// '', while an absent or empty effort or fork origin is stored as NULL.
Status<> db_insert_session(const db::Database& db, const NewSession& s) {
  auto opt_nonempty = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    return v && !v->empty() ? v : std::nullopt;
  };
  std::string provider = s.provider_id.value_or(std::string(agents::kDefaultAgent.id));
  // An absent and an empty workspace both become 'local', the same reading the filtered listing
  // gives to rows without one.
  std::string workspace = s.workspace_id && !s.workspace_id->empty() ? *s.workspace_id : "local";
  // The title alone decides its source. "新会话" gives 'default', which
  // update_session_title_if_default may later replace; "Fix login" gives 'user', which it leaves
  // alone. A user who types one of the two default titles is therefore treated as not having
  // chosen one.
  std::string title_source = s.title == "新会话" || s.title == "New Session" ? "default" : "user";
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY(c.execute("INSERT INTO sessions (id, title, project_path, claude_session_id, status, color, provider_id, "
                  "cli_args, has_memory, model, effort, forked_from_cli_session_id, workspace_id, title_source) "
                  "VALUES (?1, ?2, ?3, ?4, 'active', '#22c55e', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                  s.id, s.title, s.project_path, s.claude_session_id, provider, s.cli_args.value_or(""),
                  static_cast<std::int64_t>(s.has_memory ? 1 : 0), s.model.value_or(""), opt_nonempty(s.effort),
                  opt_nonempty(s.forked_from_cli_session_id), workspace, title_source));
    return ok_unit();
  });
}

// Fills in what the caller left out, inserts the row and returns it as stored. The three database
// steps lock separately, since each helper takes the lock itself.
Result<Session> create_session(const db::Database& db, const CreateSessionInput& in) {
  NewSession s;
  s.id = in.id && !in.id->empty() ? *in.id : uuid::new_v4();
  // db_get_session also sees trashed rows, so an id still in the trash is refused as taken.
  TRY_ASSIGN(auto existing, db_get_session(db, s.id));
  if (existing) return AppError::invalid_input("会话 id '" + s.id + "' 已存在");
  // This fallback is one of the titles db_insert_session marks as 'default', so a session created
  // without a title can be renamed automatically later.
  s.title = in.title.value_or("新会话");
  s.project_path = in.project_path;
  s.claude_session_id = in.claude_session_id;
  s.provider_id = in.provider_id.value_or(std::string(agents::kDefaultAgent.id));
  s.cli_args = in.cli_args;
  s.has_memory = in.has_memory.value_or(false);
  s.model = in.model;
  s.effort = in.effort;
  s.forked_from_cli_session_id = in.forked_from_cli_session_id;
  s.workspace_id = in.workspace_id.value_or("local");
  TRY(db_insert_session(db, s));
  TRY_ASSIGN(auto row, db_get_session(db, s.id));
  if (!row) return AppError::other("创建会话后无法查询到记录");
  return std::move(*row);
}

// The deleted_at test keeps the first deletion time: a second call changes no row and reports not
// found, just as for an unknown id.
Status<> db_soft_delete_session(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY_ASSIGN(auto n, c.execute("UPDATE sessions SET deleted_at = datetime('now', 'localtime') WHERE id = ?1 AND "
                                 "deleted_at IS NULL",
                                 id));
    if (n == 0) return AppError::not_found(not_found_session(id));
    return ok_unit();
  });
}

namespace {
// Runs an update of one session's flag and gives the flag's new value.
Result<bool> returning_flag(const db::Database& db, const std::string& update, const char* flag,
                            const std::string& id, std::optional<std::int64_t> value = std::nullopt) {
  return with_conn(db, [&](const db::Connection& c) -> Result<bool> {
    // RETURNING gives the column as it stands after the update, so a toggle needs no second query
    // that another writer could slip in front of.
    TRY_ASSIGN(Statement st, c.prepare(update + " RETURNING " + flag));
    TRY(st.bind(1, id));
    // The toggles have no ?2 in their SQL, and SQLite refuses to bind a parameter the statement
    // lacks, so a value is bound only when one was given.
    if (value) {
      TRY(st.bind(2, *value));
    }
    TRY_ASSIGN(bool row, st.step());
    if (!row) return AppError::not_found(not_found_session(id));
    // The column has to be read while the statement still stands on its row; run() then takes it
    // to the end.
    TRY_ASSIGN(auto v, db::column_value<std::int64_t>(st, flag));
    TRY(st.run());
    return v != 0;
  });
}
}  // namespace

Result<bool> db_toggle_session_favorite(const db::Database& db, const std::string& id) {
  // One minus the flag turns 0 into 1 and 1 into 0, which relies on the column holding only those
  // two values.
  return returning_flag(db, "UPDATE sessions SET is_favorite = 1 - is_favorite WHERE id = ?1", "is_favorite", id);
}

Result<bool> toggle_session_lock(const db::Database& db, const std::string& id) {
  return returning_flag(db, "UPDATE sessions SET is_locked = 1 - is_locked WHERE id = ?1", "is_locked", id);
}

Result<bool> set_session_lock(const db::Database& db, const std::string& id, bool locked) {
  return returning_flag(db, "UPDATE sessions SET is_locked = ?2 WHERE id = ?1", "is_locked", id, locked ? 1 : 0);
}

// Replaces whatever id was there and leaves cli_id_origin and binding_state as they are. False
// means that no session has this id.
Result<bool> update_session_claude_id(const db::Database& db, const std::string& id, const std::string& cli_id) {
  return with_conn(db, [&](const db::Connection& c) -> Result<bool> {
    TRY_ASSIGN(auto n, c.execute("UPDATE sessions SET claude_session_id = ?1 WHERE id = ?2", cli_id, id));
    return n > 0;
  });
}

// The first binding wins. The NULL test sits inside the UPDATE, so checking and writing are one
// step and two callers cannot both bind. False covers an unknown session as well as one already
// bound.
Result<bool> bind_session_cli_id_if_null(const db::Database& db, const std::string& id, const std::string& cli_id,
                                         const std::string& origin) {
  return with_conn(db, [&](const db::Connection& c) -> Result<bool> {
    TRY_ASSIGN(auto n, c.execute("UPDATE sessions\n"
                                 "SET claude_session_id = ?1, cli_id_origin = ?2, binding_state = 'bound'\n"
                                 "WHERE id = ?3 AND claude_session_id IS NULL",
                                 cli_id, origin, id));
    return n > 0;
  });
}

Result<bool> update_session_title_if_default(const db::Database& db, const std::string& id,
                                             const std::string& new_title) {
  return with_conn(db, [&](const db::Connection& c) -> Result<bool> {
    // IS NOT also accepts a NULL title_source, where <> would yield NULL and skip the row. After
    // the first rename the source is 'cli', so later titles from the same origin can still replace
    // it, until the user sets one.
    TRY_ASSIGN(auto n, c.execute("UPDATE sessions SET title = ?1, title_source = 'cli', updated_at = datetime('now', "
                                 "'localtime') WHERE id = ?2 AND title_source IS NOT 'user' AND deleted_at IS NULL",
                                 new_title, id));
    return n > 0;
  });
}

Status<> touch_session(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY_ASSIGN(auto n, c.execute("UPDATE sessions SET updated_at = datetime('now', 'localtime') WHERE id = ?1", id));
    if (n == 0) return AppError::not_found(not_found_session(id));
    return ok_unit();
  });
}

// Moves the project's live sessions to the trash and returns how many; zero is a normal answer.
// The path must match exactly. An empty path is refused, since it would pick up every session
// stored with an empty one.
Result<std::int64_t> delete_sessions_by_project(const db::Database& db, const std::string& project_path) {
  if (project_path.empty()) return AppError::invalid_input("项目路径不能为空");
  return with_conn(db, [&](const db::Connection& c) -> Result<std::int64_t> {
    return c.execute("UPDATE sessions SET deleted_at = datetime('now', 'localtime') WHERE project_path = ?1 AND "
                     "deleted_at IS NULL",
                     project_path);
  });
}

Status<> update_session_field(const db::Database& db, const std::string& id, const UpdateSessionInput& in) {
  // An empty assignment list is no statement at all: refuse it before building one.
  if (in.empty()) return AppError::invalid_input("没有要更新的字段");
  std::vector<std::string> sets;
  std::vector<std::optional<std::string>> values;
  // The value is pushed first, so the list's new size is the number of its placeholder. With title
  // and color given, the pieces are "title = ?1", "title_source = 'user'", "color = ?2" and the
  // updated_at assignment, and the id becomes ?3. Fixed assignments go straight into sets and use
  // up no number.
  auto add = [&](const char* column, std::optional<std::string> v) {
    values.push_back(std::move(v));
    sets.push_back(std::string(column) + " = ?" + std::to_string(values.size()));
  };
  if (in.title) {
    add("title", in.title);
    // Marks the title as the user's own, which stops update_session_title_if_default from
    // overwriting it.
    sets.push_back("title_source = 'user'");
  }
  if (in.status) add("status", in.status);
  if (in.last_message) add("last_message", in.last_message);
  if (in.project_path) add("project_path", in.project_path);
  if (in.color) add("color", in.color);
  // An empty effort clears the column to NULL, as on insert; an absent one leaves it untouched.
  if (in.effort) add("effort", in.effort->empty() ? std::nullopt : in.effort);
  // The listings sort by updated_at, so a new title or message moves the session up, while a
  // change of status or colour alone leaves it in place.
  if (in.title || in.last_message) sets.push_back("updated_at = datetime('now', 'localtime')");
  std::string sql = "UPDATE sessions SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?" + std::to_string(values.size() + 1);
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY_ASSIGN(Statement st, c.prepare(sql));
    int i = 0;
    // Binds in the order add() numbered the values, with the id last to match the WHERE clause.
    for (const auto& v : values) {
      TRY(st.bind(++i, v));
    }
    TRY(st.bind(++i, id));
    TRY(st.run());
    // SQLite counts matched rows even when the new values equal the old, so zero means the id is
    // unknown. The count belongs to the connection's latest write and must be read before the lock
    // is released.
    if (c.changes() == 0) return AppError::not_found(not_found_session(id));
    return ok_unit();
  });
}

// An unknown id changes nothing and still succeeds; updated_at is left alone, so choosing a model
// does not reorder the list.
Status<> set_session_model(const db::Database& db, const std::string& id, const std::string& model) {
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY(c.execute("UPDATE sessions SET model = ?1 WHERE id = ?2", model, id));
    return ok_unit();
  });
}

Result<std::vector<Session>> list_trashed_sessions(const db::Database& db) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::vector<Session>> {
    TRY_ASSIGN(Statement st, c.prepare(session_select("WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC")));
    return sessions_from_rows(st);
  });
}

Result<std::uint32_t> trash_count(const db::Database& db) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::uint32_t> {
    TRY_ASSIGN(auto n, c.query_int64("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NOT NULL"));
    return static_cast<std::uint32_t>(n);
  });
}

// Clearing the stamp is enough to bring the session back with its other columns unchanged. A live
// or unknown id is accepted without error.
Status<> restore_session(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY(c.execute("UPDATE sessions SET deleted_at = NULL WHERE id = ?1", id));
    return ok_unit();
  });
}

// Removes the row for good, whether or not it was in the trash first; false means there was none.
Result<bool> delete_session_row(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Result<bool> {
    TRY_ASSIGN(auto n, c.execute("DELETE FROM sessions WHERE id = ?1", id));
    return n > 0;
  });
}

// The age is passed as negative text, so 30 days becomes "-30".
Result<std::int64_t> purge_expired_trash(const db::Database& db, int days) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::int64_t> {
    // The same statement as the hourly housekeeping pass.
    return c.execute(platform::kTrashPurgeSql, "-" + std::to_string(days));
  });
}

Result<std::vector<RecentProject>> db_list_recent_projects(const db::Database& db, const std::string& workspace_id) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::vector<RecentProject>> {
    TRY_ASSIGN(Statement st, c.prepare("SELECT path, last_used, use_count FROM recent_projects WHERE workspace_id = "
                                       "?1 ORDER BY last_used DESC"));
    TRY(st.bind_all(workspace_id));
    return db::read_records<RecentProject>(st);
  });
}

// A first use leaves the time and count to the table's defaults; a repeat in the same workspace
// renews the time and adds one. The upsert depends on a unique key over workspace_id and path,
// without which SQLite rejects the statement.
Status<> add_recent_project(const db::Database& db, const std::string& path, const std::string& workspace_id) {
  if (path.empty()) return AppError::invalid_input("项目路径不能为空");
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY(c.execute("INSERT INTO recent_projects (workspace_id, path) VALUES (?1, ?2)\n"
                  "ON CONFLICT(workspace_id, path) DO UPDATE SET\n"
                  "last_used = datetime('now', 'localtime'),\n"
                  "use_count = use_count + 1",
                  workspace_id, path));
    return ok_unit();
  });
}

Result<std::vector<Snippet>> db_list_snippets(const db::Database& db) {
  return with_conn(db, [&](const db::Connection& c) -> Result<std::vector<Snippet>> {
    TRY_ASSIGN(Statement st, c.prepare("SELECT id, title, content, category, use_count, created_at, updated_at, "
                                       "is_template, variables\n"
                                       "             FROM snippets ORDER BY use_count DESC, updated_at DESC"));
    return db::read_records<Snippet>(st);
  });
}

Status<> db_create_snippet(const db::Database& db, const std::string& id, const CreateSnippetInput& in) {
  if (in.title.empty()) return AppError::invalid_input("标题不能为空");
  if (in.content.empty()) return AppError::invalid_input("内容不能为空");
  // Absent variables are stored as the JSON text [], not as NULL.
  std::string vars = compact_json(Json(in.variables.value_or(std::vector<std::string>{})));
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY(c.execute("INSERT INTO snippets (id, title, content, category, is_template, variables) VALUES (?1, ?2, ?3, "
                  "?4, ?5, ?6)",
                  id, in.title, in.content, in.category.value_or(""),
                  static_cast<std::int64_t>(in.is_template.value_or(false) ? 1 : 0), vars));
    return ok_unit();
  });
}

// Reads the new snippet back by searching the whole list for the fresh id, so the cost grows with
// the number of snippets.
Result<Snippet> create_snippet(const db::Database& db, const CreateSnippetInput& input) {
  auto id = uuid::new_v4();
  TRY(db_create_snippet(db, id, input));
  TRY_ASSIGN(auto all, db_list_snippets(db));
  for (auto& s : all)
    if (s.id == id) return std::move(s);
  return AppError::other("创建片段后无法查询到记录");
}

Status<> update_snippet(const db::Database& db, const std::string& id, const UpdateSnippetInput& in) {
  // The time stamp is always in the list, so the SET clause is never empty: an input with no
  // fields is valid here and just renews updated_at.
  std::vector<std::string> sets{"updated_at = datetime('now', 'localtime')"};
  std::vector<std::variant<std::string, std::int64_t>> values;
  // Numbers its placeholders as update_session_field does. The variant lets the template flag be
  // bound as an integer and the other columns as text.
  auto add = [&](const char* column, std::variant<std::string, std::int64_t> v) {
    values.push_back(std::move(v));
    sets.push_back(std::string(column) + " = ?" + std::to_string(values.size()));
  };
  if (in.title) add("title", *in.title);
  if (in.content) add("content", *in.content);
  if (in.category) add("category", *in.category);
  if (in.is_template) add("is_template", static_cast<std::int64_t>(*in.is_template ? 1 : 0));
  if (in.variables) add("variables", compact_json(Json(*in.variables)));
  std::string sql = "UPDATE snippets SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?" + std::to_string(values.size() + 1);
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY_ASSIGN(Statement st, c.prepare(sql));
    int i = 0;
    for (const auto& v : values) {
      if (auto* s = std::get_if<std::string>(&v)) {
        TRY(st.bind(++i, *s));
      } else {
        TRY(st.bind(++i, std::get<std::int64_t>(v)));
      }
    }
    TRY(st.bind(++i, id));
    TRY(st.run());
    if (c.changes() == 0) return AppError::not_found("代码片段 '" + id + "' 不存在");
    return ok_unit();
  });
}

Status<> delete_snippet(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY_ASSIGN(auto n, c.execute("DELETE FROM snippets WHERE id = ?1", id));
    if (n == 0) return AppError::not_found("代码片段 '" + id + "' 不存在");
    return ok_unit();
  });
}

// Both columns it changes are sort keys of db_list_snippets, so a use can move the snippet up. An
// unknown id is not reported.
Status<> increment_snippet_use(const db::Database& db, const std::string& id) {
  return with_conn(db, [&](const db::Connection& c) -> Status<> {
    TRY(c.execute("UPDATE snippets SET use_count = use_count + 1, updated_at = datetime('now', 'localtime') WHERE id "
                  "= ?1",
                  id));
    return ok_unit();
  });
}

// Favourites stay out of the trash even when closed. Returns the number of sessions moved.
Result<std::uint64_t> trash_closed_sessions(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("UPDATE sessions SET deleted_at = datetime('now', 'localtime') WHERE "
                                    "status = 'closed' AND is_favorite = 0 AND deleted_at IS NULL"));
  return static_cast<std::uint64_t>(n);
}

// Meant for start-up, before new sessions run: it closes every active row, trashed ones included,
// and would also close sessions truly in use. A failed lock or update ends it silently, and the
// log is written only when at least one row changed.
void close_sessions_left_active(const db::Database& db) {
  auto guard = db::lock_conn(db.conn);
  if (!guard.ok()) return;
  auto n = (*guard)->execute("UPDATE sessions SET status = 'closed' WHERE status = 'active'");
  if (!n.ok() || *n <= 0) return;
  platform::append_startup_log("已将 " + std::to_string(*n) + " 个残留 active 会话标记为 closed");
  ::brinvel::log::info("brinvel_lib", "启动清理: " + std::to_string(*n) + " 个残留 active 会话 → closed");
}


Result<std::uint32_t> count_live_sessions(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, (*guard).query_int64("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL"));
  return static_cast<std::uint32_t>(n);
}

}  // namespace brinvel::sessions
