#pragma once
// The workbench's own session list (`sessions`), recent projects and snippets
// in sessions.db. Every routine runs one statement and holds the connection
// lock for that statement only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text_out.h"
#include "database/database.h"
#include "database/sqlite.h"

namespace brinvel::sessions {

// A session of the library. Its texts are owned (Session) or, for a row
// written out as it is read, views into the statement's row (SessionView):
// one list of members and of their JSON names for both.
template <class Text, class OptText>
struct BasicSession {
  Text id;
  Text title;
  OptText project_path;
  bool is_favorite = false;
  bool is_locked = false;
  Text status;
  OptText last_message;
  OptText claude_session_id;
  OptText color;
  Text provider_id;
  OptText cli_args;
  bool has_memory = false;
  Text model;
  OptText effort;
  OptText forked_from_cli_session_id;
  Text workspace_id;
  Text created_at;
  Text updated_at;
  OptText deleted_at;
  OptText binding_state;
  OptText title_source;
  // The row reading is lenient where older databases hold NULLs or other
  // types in the columns added later, and a blank optional text is absent.
  static constexpr auto fields = std::make_tuple(
      field("id", &BasicSession::id), field("title", &BasicSession::title),
      field("project_path", &BasicSession::project_path), field("is_favorite", &BasicSession::is_favorite),
      field("is_locked", &BasicSession::is_locked).defaulted().lenient(), field("status", &BasicSession::status),
      field("last_message", &BasicSession::last_message), field("claude_session_id", &BasicSession::claude_session_id),
      field("color", &BasicSession::color).blank_default(), field("provider_id", &BasicSession::provider_id),
      field("cli_args", &BasicSession::cli_args).blank_default(),
      field("has_memory", &BasicSession::has_memory).lenient(), field("model", &BasicSession::model),
      field("effort", &BasicSession::effort).blank_default(),
      field("forked_from_cli_session_id", &BasicSession::forked_from_cli_session_id).lenient().blank_default(),
      field("workspace_id", &BasicSession::workspace_id).defaulted("local").lenient().blank_default(),
      field("created_at", &BasicSession::created_at), field("updated_at", &BasicSession::updated_at),
      field("deleted_at", &BasicSession::deleted_at), field("binding_state", &BasicSession::binding_state).lenient(),
      field("title_source", &BasicSession::title_source).lenient());
};
using Session = BasicSession<std::string, std::optional<std::string>>;
using SessionView = BasicSession<std::string_view, std::optional<std::string_view>>;

// The column list every query of whole sessions selects, so that one row reader serves them all
// (it finds the columns by their names, so the order here is free).
inline constexpr const char* kSessionColumns =
    "id, title, project_path, is_favorite, status, last_message, claude_session_id, color, provider_id, cli_args, "
    "has_memory, created_at, updated_at, deleted_at, COALESCE(model, '') as model, effort, "
    "forked_from_cli_session_id, COALESCE(workspace_id, 'local') as workspace_id, binding_state, title_source, "
    "COALESCE(is_locked, 0) as is_locked";

// Every row of a statement that selects kSessionColumns.
Result<std::vector<Session>> sessions_from_rows(db::Statement& st);

struct RecentProject {
  std::string path;
  std::string last_used;
  std::int32_t use_count = 0;
  static constexpr auto fields = std::make_tuple(field("path", &RecentProject::path),
                                                 field("last_used", &RecentProject::last_used),
                                                 field("use_count", &RecentProject::use_count));
};

struct Snippet {
  std::string id;
  std::string title;
  std::string content;
  std::string category;
  bool is_template = false;
  std::vector<std::string> variables;
  std::int32_t use_count = 0;
  std::string created_at;
  std::string updated_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &Snippet::id), field("title", &Snippet::title), field("content", &Snippet::content),
      field("category", &Snippet::category), field("is_template", &Snippet::is_template).lenient(),
      field("variables", &Snippet::variables).lenient(), field("use_count", &Snippet::use_count),
      field("created_at", &Snippet::created_at), field("updated_at", &Snippet::updated_at));
};

struct CreateSnippetInput {
  std::string title;
  std::string content;
  std::optional<std::string> category;
  std::optional<bool> is_template;
  std::optional<std::vector<std::string>> variables;
  static constexpr auto fields = std::make_tuple(
      field("title", &CreateSnippetInput::title), field("content", &CreateSnippetInput::content),
      field("category", &CreateSnippetInput::category), field("is_template", &CreateSnippetInput::is_template),
      field("variables", &CreateSnippetInput::variables));
};

struct UpdateSnippetInput {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> category;
  std::optional<bool> is_template;
  std::optional<std::vector<std::string>> variables;
  static constexpr auto fields = std::make_tuple(
      field("title", &UpdateSnippetInput::title), field("content", &UpdateSnippetInput::content),
      field("category", &UpdateSnippetInput::category), field("is_template", &UpdateSnippetInput::is_template),
      field("variables", &UpdateSnippetInput::variables));
};

struct NewSession {
  std::string id;
  std::string title;
  std::optional<std::string> project_path;
  std::optional<std::string> claude_session_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> cli_args;
  bool has_memory = false;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> forked_from_cli_session_id;
  std::optional<std::string> workspace_id;
};

struct CreateSessionInput {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> project_path;
  std::optional<std::string> claude_session_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> cli_args;
  std::optional<bool> has_memory;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> forked_from_cli_session_id;
  std::optional<std::string> workspace_id;
  static constexpr auto fields = std::make_tuple(
      field("id", &CreateSessionInput::id), field("title", &CreateSessionInput::title),
      field("project_path", &CreateSessionInput::project_path).as<std::optional<BlankOr<FolderPath>>>(),
      field("claude_session_id", &CreateSessionInput::claude_session_id),
      field("provider_id", &CreateSessionInput::provider_id), field("cli_args", &CreateSessionInput::cli_args),
      field("has_memory", &CreateSessionInput::has_memory), field("model", &CreateSessionInput::model),
      field("effort", &CreateSessionInput::effort),
      field("forked_from_cli_session_id", &CreateSessionInput::forked_from_cli_session_id),
      field("workspace_id", &CreateSessionInput::workspace_id));
};

struct UpdateSessionInput {
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::string> last_message;
  std::optional<std::string> project_path;
  std::optional<std::string> color;
  std::optional<std::string> effort;
  static constexpr auto fields = std::make_tuple(
      field("title", &UpdateSessionInput::title), field("status", &UpdateSessionInput::status),
      field("last_message", &UpdateSessionInput::last_message),
      field("project_path", &UpdateSessionInput::project_path).as<std::optional<BlankOr<FolderPath>>>(), field("color", &UpdateSessionInput::color),
      field("effort", &UpdateSessionInput::effort));
  bool empty() const { return !title && !status && !last_message && !project_path && !color && !effort; }
};

// ---- sessions ----------------------------------------------------------------
Result<std::optional<Session>> db_get_session(const db::Database& db, const std::string& id);
// Live sessions, favourites first, then the most recently updated.
Result<std::vector<Session>> db_list_sessions(const db::Database& db);
// The same list as the JSON text of its records (what encoding that list
// gives), each row written as it is read: a list of hundreds of sessions is
// never held whole as records. The text goes to `out` in pieces of about
// kSessionListPiece bytes (the last one shorter) while the rows are still
// read, so a reader drains it as it comes; false from `out` stops the list.
inline constexpr std::size_t kSessionListPiece = 16 * 1024;
Status<> write_sessions_json(const db::Database& db, const TextOut& out);
Result<std::vector<Session>> db_list_sessions_by_provider(const db::Database& db, const std::string& provider_id);
// The first `limit` sessions of db_list_sessions' order that match every
// given filter (project path and model compared byte for byte), without
// reading the rest of the library.
struct SessionFilter {
  std::optional<std::string> project_path, model;
  std::optional<bool> favorite;
  // Set: only the sessions of these workspaces (a blank workspace is "local").
  std::optional<std::set<std::string>> workspaces;
};
Result<std::vector<Session>> db_list_sessions_matching(const db::Database& db, const SessionFilter& filter,
                                                       std::int64_t limit);
// What a listing shows of a session, read without the rest of its row.
struct SessionCard {
  std::string id;
  std::string title;
  std::optional<std::string> project_path;
  bool is_favorite = false;
  std::string status;
  std::string provider_id;
  std::string model;
  static constexpr auto fields = std::make_tuple(
      field("id", &SessionCard::id), field("title", &SessionCard::title),
      field("project_path", &SessionCard::project_path), field("is_favorite", &SessionCard::is_favorite),
      field("status", &SessionCard::status), field("provider_id", &SessionCard::provider_id),
      field("model", &SessionCard::model));
};
// The same listing as cards.
Result<std::vector<SessionCard>> db_list_session_cards_matching(const db::Database& db, const SessionFilter& filter,
                                                                std::int64_t limit);
Status<> db_insert_session(const db::Database& db, const NewSession& s);
// Fills the defaults, refuses an id that exists, inserts and reads the row back.
Result<Session> create_session(const db::Database& db, const CreateSessionInput& input);
Status<> db_soft_delete_session(const db::Database& db, const std::string& id);
Result<bool> db_toggle_session_favorite(const db::Database& db, const std::string& id);
Result<bool> toggle_session_lock(const db::Database& db, const std::string& id);
Result<bool> set_session_lock(const db::Database& db, const std::string& id, bool locked);
Result<bool> update_session_claude_id(const db::Database& db, const std::string& id, const std::string& cli_id);
Result<bool> bind_session_cli_id_if_null(const db::Database& db, const std::string& id, const std::string& cli_id,
                                         const std::string& origin);
Result<bool> update_session_title_if_default(const db::Database& db, const std::string& id,
                                             const std::string& new_title);
Status<> touch_session(const db::Database& db, const std::string& id);
Result<std::int64_t> delete_sessions_by_project(const db::Database& db, const std::string& project_path);

// The session update: only the present fields; an input without any is refused
// before a statement is built ("参数无效: 没有要更新的字段").
Status<> update_session_field(const db::Database& db, const std::string& id, const UpdateSessionInput& input);
Status<> set_session_model(const db::Database& db, const std::string& id, const std::string& model);

// ---- trash -------------------------------------------------------------------
Result<std::vector<Session>> list_trashed_sessions(const db::Database& db);
Result<std::uint32_t> trash_count(const db::Database& db);
Status<> restore_session(const db::Database& db, const std::string& id);
Result<bool> delete_session_row(const db::Database& db, const std::string& id);
// Deletes for good every local session trashed more than `days` days ago;
// sessions of remote workspaces are kept. Gives the number of rows deleted.
// The hourly housekeeping of the program calls this with 7.
Result<std::int64_t> purge_expired_trash(const db::Database& db, int days = 7);
// Moves every closed session that is not a favourite into the trash; the number moved.
Result<std::uint64_t> trash_closed_sessions(const db::Database& db);

// ---- recent projects -----------------------------------------------------------
Result<std::vector<RecentProject>> db_list_recent_projects(const db::Database& db, const std::string& workspace_id);
Status<> add_recent_project(const db::Database& db, const std::string& path, const std::string& workspace_id);

// ---- snippets ------------------------------------------------------------------
Result<std::vector<Snippet>> db_list_snippets(const db::Database& db);
Status<> db_create_snippet(const db::Database& db, const std::string& id, const CreateSnippetInput& input);
Result<Snippet> create_snippet(const db::Database& db, const CreateSnippetInput& input);
Status<> update_snippet(const db::Database& db, const std::string& id, const UpdateSnippetInput& input);
Status<> delete_snippet(const db::Database& db, const std::string& id);
Status<> increment_snippet_use(const db::Database& db, const std::string& id);

// Sessions an earlier run left "active" are marked closed; failures are ignored.
void close_sessions_left_active(const db::Database& db);

// Sessions not in the trash, for the diagnostics report.
Result<std::uint32_t> count_live_sessions(const db::Database& db);

}  // namespace brinvel::sessions
