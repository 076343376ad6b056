// Commands of the session list: sessions, favourites, locks, recent projects,
// the trash, the JSON export file and the session in focus.
#include <mutex>

#include "base/path_arg.h"
#include "base/encoding.h"
#include "platform/app_state.h"
#include "base/text.h"
#include "sessions/module.h"
#include "sessions/claude_sessions.h"
#include "sessions/json_export.h"
#include "sessions/records.h"
#include "sessions/source.h"
#include "sessions/state.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
namespace ss = sessions;

// A session row id as the interface sends it: surrounding blanks are never part of an id.
std::string key(const std::string& id) { return std::string(text::trim(id)); }

}  // namespace

// Each entry ties a command name to a parameter list and a handler that hands straight over to the
// sessions library. The parameters reach the handler by position, so the order in params(...) must
// be that of the lambda's arguments. Row ids pass through key() before any lookup or write, so "
// abc " and "abc" name the same session; set_active_session alone hands its id on as sent.
void register_session_commands(CommandTable& t) {
  using S = State<AppState>;
  // The list's text goes out as its rows are read (to brinvel-invoke's
  // reader, say), never held whole.
  t.add("list_sessions", Kind::Inline, params(S{"state"}), [](AppState& s) {
     // The writer runs after this handler has returned, so it captures its own copy of the
     // database handle instead of the handler's reference to the state.
     return Streamed{[db = s.db](const TextOut& out) { return ss::write_sessions_json(db, out); }};
   }).coded();
  t.add("list_sessions_by_provider", Kind::Inline, params(S{"state"}, Arg<std::string>{"providerId"}),
        [](AppState& s, std::string provider) { return ss::db_list_sessions_by_provider(s.db, provider); })
      .coded();
  t.add("build_session_ref", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::build_session_ref(s.db, key(id)); });
  t.add("create_session", Kind::Inline, params(S{"state"}, Arg<ss::CreateSessionInput>{"input"}),
        [](AppState& s, ss::CreateSessionInput in) {
          // Only an id that was sent is trimmed; an absent one stays absent, so create_session can
          // still tell the two apart. An id made of blanks arrives there as an empty text, not as
          // none.
          if (in.id) in.id = key(*in.id);
          return ss::create_session(s.db, in);
        })
      .coded();
  t.add("update_session", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<ss::UpdateSessionInput>{"input"}),
        [](AppState& s, std::string id, ss::UpdateSessionInput in) {
          // The input goes on whole. The colour and effort commands below take this same route
          // with a single field filled in.
          return ss::update_session_field(s.db, key(id), in);
        })
      .coded();
  t.add("delete_session", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::db_soft_delete_session(s.db, key(id)); })
      .coded();
  t.add("toggle_favorite", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::db_toggle_session_favorite(s.db, key(id)); });
  t.add("toggle_session_lock", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::toggle_session_lock(s.db, key(id)); });
  t.add("set_session_lock", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<bool>{"locked"}),
        [](AppState& s, std::string id, bool locked) { return ss::set_session_lock(s.db, key(id), locked); });
  t.add("list_recent_projects", Kind::Inline, params(S{"state"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](AppState& s, std::optional<std::string> ws) {
          // No workspace means this machine's, "local". An empty text counts as given and is
          // passed on unchanged.
          return ss::db_list_recent_projects(s.db, ws.value_or("local"));
        });
  t.add("add_recent_project", Kind::Inline,
        params(S{"state"}, Arg<AnyPath>{"path"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](AppState& s, std::string path, std::optional<std::string> ws) {
          // The default must match the one of list_recent_projects, or a project added without a
          // workspace would not show up in a list asked for without one.
          return ss::add_recent_project(s.db, path, ws.value_or("local"));
        });
  t.add("set_session_color", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"color"}),
        [](AppState& s, std::string id, std::string color) {
          // Only the colour is set and the other fields keep their defaults, so this is an
          // update_session that carries one field.
          ss::UpdateSessionInput in;
          in.color = color;
          return ss::update_session_field(s.db, key(id), in);
        });
  t.add("set_session_effort", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"effort"}),
        [](AppState& s, std::string id, std::string effort) {
          // Built like the colour update, with the effort as the one field set.
          ss::UpdateSessionInput in;
          in.effort = effort;
          return ss::update_session_field(s.db, key(id), in);
        });
  // Unlike colour and effort, the model has a library function of its own and does not go through
  // UpdateSessionInput.
  t.add("set_session_model", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"model"}),
        [](AppState& s, std::string id, std::string model) { return ss::set_session_model(s.db, key(id), model); });
  t.add("touch_session", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::touch_session(s.db, key(id)); });
  t.add("update_session_cli_id", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"cliSessionId"}),
        [](AppState& s, std::string id, std::string cli) -> Status<> {
          // Only a failure is passed on: success answers with no value, whatever the update itself
          // returns. The CLI id is written as sent, since key() is applied to the row id alone.
          TRY(ss::update_session_claude_id(s.db, key(id), cli));
          return ok_unit();
        });
  // All three arguments are plain texts, so swapping two of them in the list or in the lambda
  // would still compile and bind the wrong values.
  t.add("bind_session_cli_id_if_null", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"cliSessionId"}, Arg<std::string>{"origin"}),
        [](AppState& s, std::string id, std::string cli, std::string origin) {
          return ss::bind_session_cli_id_if_null(s.db, key(id), cli, origin);
        });
  t.add("update_session_title_if_default", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"newTitle"}),
        [](AppState& s, std::string id, std::string title) {
          return ss::update_session_title_if_default(s.db, key(id), title);
        })
      .coded();
  // Needs neither state nor arguments, so the entry has no parameter list.
  t.add("detect_claude", Kind::Inline, [] { return ss::detect_claude_version(); });
  t.add("delete_sessions_by_project", Kind::Inline, params(S{"state"}, Arg<FolderPath>{"projectPath"}),
        [](AppState& s, std::string project) { return ss::delete_sessions_by_project(s.db, project); });
  t.add("export_session_json", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"sessionId"}, Arg<FilePath>{"savePath"}),
        [](AppState& s, std::string id, std::string path) { return ss::export_session_json(s.db, key(id), path); });
  t.add("export_folder_sessions_json", Kind::Inline,
        params(S{"state"}, Arg<FolderPath>{"projectPath"}, Arg<FilePath>{"savePath"}),
        [](AppState& s, std::string project, std::string path) {
          return ss::export_folder_sessions_json(s.db, project, path);
        });
  // The target folder stays optional down to the library, which receives none when the caller
  // names no folder.
  t.add("import_sessions", Kind::Inline,
        params(S{"state"}, Arg<FilePaths>{"filePaths"},
               Arg<std::optional<FolderPath>>{"targetProjectPath"}),
        [](AppState& s, const std::vector<std::string>& files, std::optional<std::string> target) {
          return ss::import_sessions(s.db, files, target);
        });
  t.add("get_trash_sessions", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return ss::list_trashed_sessions(s.db); })
      .coded();
  t.add("restore_session", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::restore_session(s.db, key(id)); })
      .coded();
  // This command and permanently_delete_session are the two registered as Task, and the two that
  // receive the application handle; the others here are Inline. AppCtx sits second in both lists
  // because the handle is the lambda's second argument.
  t.add("empty_trash", Kind::Task, params(S{"state"}, AppCtx{}),
        [](AppState& s, shell::AppHandle& app) { return ss::empty_trash(app, s.db); })
      .coded();
  t.add("permanently_delete_session", Kind::Task, params(S{"state"}, AppCtx{}, Arg<std::string>{"id"}),
        [](AppState& s, shell::AppHandle& app, std::string id) {
          return ss::permanently_delete_session(app, s.db, key(id));
        });
  t.add("get_trash_count", Kind::Inline, params(S{"state"}), [](AppState& s) { return ss::trash_count(s.db); })
      .coded();
  // Works on the ActiveSession state instead of AppState and so does not touch the database. An
  // absent id is passed on as none, which is how the interface says that no session is in focus.
  t.add("set_active_session", Kind::Inline,
        params(State<ss::ActiveSession>{"activeSession"}, Arg<std::optional<std::string>>{"sessionId"}),
        [](ss::ActiveSession& active, std::optional<std::string> id) { active.set(std::move(id)); });
  t.add("get_claude_home_dir", Kind::Inline, [] { return ss::get_claude_home_dir(); });
}

}  // namespace brinvel::commands
