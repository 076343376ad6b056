// Commands of the session list: sessions, favourites, locks, recent projects,
// the trash, the JSON export file and the session in focus.
#include <mutex>

#include "base/encoding.h"
#include "platform/app_state.h"
#include "base/text.h"
#include "commands/modules.h"
#include "commands/session_library.h"
#include "database/secrets.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "base/process.h"
#include "sessions/claude_sessions.h"
#include "sessions/json_export.h"
#include "sessions/records.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using namespace session_library;
namespace ss = sessions;

// The session the user works in; the MCP host reads it.
std::mutex g_active_mu;
// Read and written only under g_active_mu. It lives in memory alone, so it is empty at each start
// until set_active_session fills it.
std::optional<std::string> g_active_session;

// A session row id as the interface sends it: surrounding blanks are never part of an id.
std::string key(const std::string& id) { return std::string(text::trim(id)); }

// True only if a transcript on a host can be named: the workspace is remote, the provider is
// Claude Code and a Claude session id is known. delete_remote_history relies on this test for both
// the prefix it cuts and the id it dereferences. A remote session without a Claude id fails it,
// and its row is then deleted like a local one.
bool remote_claude_session(const ss::Session& s) {
  return text::starts_with(s.workspace_id, "remote:") && s.provider_id == "claude-code" && s.claude_session_id;
}

// Deletes the host's transcript of a remote Claude session (the row stays when that fails).
Status<std::string> delete_remote_history(shell::AppHandle& app, const ss::Session& s) {
  // Cuts the seven characters of "remote:", so remote:build1 gives the host build1.
  auto host = s.workspace_id.substr(7);
  // No remote access at all and a host that is not connected end in the same error, which asks the
  // user to connect first. No connection is attempted here.
  auto* remote = remote_of(app);
  if (!remote || !remote->is_connected(host))
    return err(std::string("远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除"));
  return remote->delete_claude_session_file(host, *s.claude_session_id);
}

}  // namespace

// Returns a copy made under the lock, so the caller can keep it while set_active_session changes
// the original.
std::optional<std::string> active_session_id() {
  std::lock_guard lk(g_active_mu);
  return g_active_session;
}

void register_session_library_commands(CommandTable& t) {
  register_session_commands(t);
  register_claude_session_commands(t);
  register_session_export_commands(t);
  register_checkpoint_commands(t);
  register_snippet_commands(t);
}

// Each row gives its name, its kind, the parameters under the names the interface sends, and a
// body whose arguments follow in the same order. Rows that look up a session by an id from the
// interface pass it through key() first, and a new row should do the same, or an id with blanks
// around it will miss its session.
void register_session_commands(CommandTable& t) {
  using S = State<AppState>;
  t.add("list_sessions", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return as_command(ss::db_list_sessions(s.db)); });
  t.add("list_sessions_by_provider", Kind::Inline, params(S{"state"}, Arg<std::string>{"providerId"}),
        [](AppState& s, std::string provider) { return as_command(ss::db_list_sessions_by_provider(s.db, provider)); });
  t.add("build_session_ref", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) -> Result<std::string, std::string> {
          // Fetches the whole list and searches it for the one id.
          auto list = ss::db_list_sessions(s.db);
          if (!list.ok()) return err(list.error().to_command_error().to_wire());
          id = key(id);
          for (const auto& row : *list) {
            if (row.id != id) continue;
            // Packs what is needed to find the session again into one link. Optional fields are
            // written as null instead of being left out, so each link carries the same seven keys.
            Json ref = Json::object();
            ref["v"] = 1;
            auto cfg = providers::claude::claude_config_dir();
            // A config directory that cannot be determined does not fail the row; the link then
            // carries null in its place.
            ref["cfg"] = cfg.ok() ? Json(cfg->string()) : Json(nullptr);
            ref["p"] = row.project_path ? Json(*row.project_path) : Json(nullptr);
            ref["c"] = row.claude_session_id ? Json(*row.claude_session_id) : Json(nullptr);
            ref["provider"] = row.provider_id;
            ref["id"] = row.id;
            ref["t"] = row.title;
            // Titles and paths may hold bytes that are not valid UTF-8. With the replace handler
            // dump puts a replacement character there; the default handler would throw. base64url
            // then keeps the JSON free of characters that need escaping in a link.
            return "brinvel-session://v1/" + encoding::base64url_encode(ref.dump(-1, ' ', false, Json::error_handler_t::replace));
          }
          // Reached when no row matched. The id shown is the trimmed one that was searched for.
          return err("会话 " + id + " 不存在");
        });
  t.add("create_session", Kind::Inline, params(S{"state"}, Arg<ss::CreateSessionInput>{"input"}),
        [](AppState& s, ss::CreateSessionInput in) {
          // Only an id the caller chose is trimmed; an absent one is passed on as absent.
          if (in.id) in.id = key(*in.id);
          return as_command(ss::create_session(s.db, in));
        });
  t.add("update_session", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<ss::UpdateSessionInput>{"input"}),
        [](AppState& s, std::string id, ss::UpdateSessionInput in) {
          return as_command(ss::update_session_field(s.db, key(id), in));
        });
  t.add("delete_session", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return as_command(ss::db_soft_delete_session(s.db, key(id))); });
  t.add("toggle_favorite", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return as_text(ss::db_toggle_session_favorite(s.db, key(id))); });
  t.add("toggle_session_lock", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return as_text(ss::toggle_session_lock(s.db, key(id))); });
  t.add("set_session_lock", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<bool>{"locked"}),
        [](AppState& s, std::string id, bool locked) { return as_text(ss::set_session_lock(s.db, key(id), locked)); });
  t.add("list_recent_projects", Kind::Inline, params(S{"state"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](AppState& s, std::optional<std::string> ws) {
          // A call without a workspace means "local". add_recent_project uses the same default,
          // and the two must agree, or a project added without a workspace would not show in a
          // list asked for without one.
          return as_text(ss::db_list_recent_projects(s.db, ws.value_or("local")));
        });
  t.add("add_recent_project", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"path"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](AppState& s, std::string path, std::optional<std::string> ws) {
          return as_text(ss::add_recent_project(s.db, path, ws.value_or("local")));
        });
  t.add("set_session_color", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"color"}),
        [](AppState& s, std::string id, std::string color) {
          // Goes through the same update as update_session, with color the only field filled in
          // here.
          ss::UpdateSessionInput in;
          in.color = color;
          return as_text(ss::update_session_field(s.db, key(id), in));
        });
  t.add("set_session_effort", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"effort"}),
        [](AppState& s, std::string id, std::string effort) {
          ss::UpdateSessionInput in;
          in.effort = effort;
          return as_text(ss::update_session_field(s.db, key(id), in));
        });
  t.add("set_session_model", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"model"}),
        [](AppState& s, std::string id, std::string model) {
          // Unlike colour and effort, the model has a function of its own and does not go through
          // update_session_field.
          return as_text(ss::set_session_model(s.db, key(id), model));
        });
  t.add("touch_session", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return as_text(ss::touch_session(s.db, key(id))); });
  t.add("update_session_cli_id", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"cliSessionId"}),
        [](AppState& s, std::string id, std::string cli) -> Status<std::string> {
          // The value of a successful update is dropped: the interface gets an empty success or
          // the error's text.
          auto r = ss::update_session_claude_id(s.db, key(id), cli);
          if (!r.ok()) return err(r.error().text());
          return ok_unit();
        });
  t.add("bind_session_cli_id_if_null", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"cliSessionId"}, Arg<std::string>{"origin"}),
        [](AppState& s, std::string id, std::string cli, std::string origin) {
          return as_text(ss::bind_session_cli_id_if_null(s.db, key(id), cli, origin));
        });
  t.add("update_session_title_if_default", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"newTitle"}),
        [](AppState& s, std::string id, std::string title) {
          return as_command(ss::update_session_title_if_default(s.db, key(id), title));
        });
  t.add("detect_claude", Kind::Inline, []() -> Result<std::string, std::string> {
    process::Command cmd("claude", {"--version"});
    // Changes the command itself, so it has to come before run.
    providers::apply_enhanced_path(cmd);
    process::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(10000);
    auto r = process::run(cmd, opts);
    // A claude that could not be run and one that exited with failure give the same message, so
    // the interface cannot tell a missing program from a broken one.
    if (!r.ok() || !r->status.success())
      return err(std::string("未找到 claude 可执行文件。请确保已安装 Claude Code CLI 并添加到 PATH。"));
    return providers::extract_version_token(text::trim(text::lossy_utf8(r->out)));
  });
  // Here and in the folder export the project path is passed on as sent. key() is for ids only,
  // since blanks can be a real part of a path.
  t.add("delete_sessions_by_project", Kind::Inline, params(S{"state"}, Arg<std::string>{"projectPath"}),
        [](AppState& s, std::string project) { return as_text(ss::delete_sessions_by_project(s.db, project)); });
  t.add("export_session_json", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"sessionId"}, Arg<std::string>{"savePath"}),
        [](AppState& s, std::string id, std::string path) { return ss::export_session_json(s.db, key(id), path); });
  t.add("export_folder_sessions_json", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"savePath"}),
        [](AppState& s, std::string project, std::string path) {
          return ss::export_folder_sessions_json(s.db, project, path);
        });
  t.add("import_sessions", Kind::Inline,
        params(S{"state"}, Arg<std::vector<std::string>>{"filePaths"},
               Arg<std::optional<std::string>>{"targetProjectPath"}),
        [](AppState& s, std::vector<std::string> files, std::optional<std::string> target) {
          return ss::import_sessions(s.db, files, target);
        });
  t.add("get_trash_sessions", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return as_command(ss::list_trashed_sessions(s.db)); });
  t.add("restore_session", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return as_command(ss::restore_session(s.db, key(id))); });
  // Deletes row by row and answers how many went. With a local session, a remote Claude session on
  // an unconnected host and another local one in the trash, the answer is 2 and the remote one
  // remains. The skipped row raises no error, so a count below the number of trashed sessions is
  // the only sign of it.
  t.add("empty_trash", Kind::Task, params(S{"state"}, AppCtx{}),
        [](AppState& s, shell::AppHandle& app) -> Result<std::uint64_t, CommandError> {
          auto trash = ss::list_trashed_sessions(s.db);
          if (!trash.ok()) return trash.error().to_command_error();
          std::uint64_t deleted = 0;
          for (const auto& row : *trash) {
            // A remote session whose history cannot be removed stays in the trash.
            if (remote_claude_session(row) && !delete_remote_history(app, row).ok()) continue;
            auto r = ss::delete_session_row(s.db, row.id);
            // A database error ends the run at once. Rows deleted before it stay deleted, and the
            // caller gets the error in place of the count.
            if (!r.ok()) return r.error().to_command_error();
            // Counts only the rows for which the delete reports true, not each attempt.
            if (*r) ++deleted;
          }
          return deleted;
        });
  // The single-session counterpart of empty_trash. Here a host that cannot be reached is an error
  // the user sees, not a row passed over.
  t.add("permanently_delete_session", Kind::Task, params(S{"state"}, AppCtx{}, Arg<std::string>{"id"}),
        [](AppState& s, shell::AppHandle& app, std::string id) -> Result<bool, std::string> {
          id = key(id);
          auto row = ss::db_get_session(s.db, id);
          if (!row.ok()) return err(row.error().to_command_error().to_wire());
          // The outer test is for a row that was found at all. With none there is no remote
          // history to look for, and the delete below still runs and gives the answer.
          if (*row && remote_claude_session(**row)) {
            // Must come before the row is deleted, because the row holds the host and the Claude
            // id the transcript is found by. On failure TRY returns the error from here, so the
            // row stays and the deletion can be tried again.
            TRY(delete_remote_history(app, **row));
          }
          auto r = ss::delete_session_row(s.db, id);
          if (!r.ok()) return err(r.error().to_command_error().to_wire());
          return *r;
        });
  t.add("get_trash_count", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return as_command(ss::trash_count(s.db)); });
  // A null sessionId clears the focus, and active_session_id then returns nothing.
  t.add("set_active_session", Kind::Inline, params(Arg<std::optional<std::string>>{"sessionId"}),
        [](std::optional<std::string> id) {
          // The MCP host may ask for the session while this row changes it; the lock keeps it from
          // reading a half-written string.
          std::lock_guard lk(g_active_mu);
          g_active_session = id;
        });
  t.add("get_claude_home_dir", Kind::Inline, [] { return ss::get_claude_home_dir(); });
}

}  // namespace brinvel::commands
