// The workspace window's file rows: the explorer's listing, reads and writes,
// previews, new entries, renames, the trash, the file and symbol searches,
// the agents' commands and skills of a project, and handing a path to other
// programs. Every row works on this machine; remote files have their own rows.
#include "base/content_arg.h"
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "agents/agent.h"
#include "database/setting_mask.h"
#include "platform/app_state.h"
#include "remote/saved_hosts.h"
#include "providers/project_framework.h"
#include "app/clipboard_images.h"
#include "workspace/clipboard.h"
#include "workspace/files.h"
#include "workspace/maven.h"
#include "workspace/module.h"
#include "workspace/open.h"
#include "workspace/project_commands.h"
#include "workspace/remote_files.h"
#include "workspace/search.h"
#include "workspace/suggestions.h"
#include "workspace/trash.h"
#include "workspace/workspaces.h"

namespace brinvel::commands {
namespace {

using platform::AppState;
using OptU64 = std::optional<std::uint64_t>;
using OptText = std::optional<std::string>;

// Relies on a workspace::to_json overload for T. Starting from Json::array() keeps an empty result
// a list, so the page gets [] and not null.
template <class T>
Json json_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(workspace::to_json(item));
  return out;
}

// Joins a fallible listing to json_list: an error is passed on unchanged, and the items are
// converted only on success.
template <class T>
Result<Json> listed(Result<std::vector<T>> r) {
  if (!r.ok()) return err(std::move(r).error());
  return json_list(*r);
}

// For operations that have nothing to report: success becomes JSON null, and a failure keeps its
// error.
Result<Json> null_or(Status<> s) {
  if (!s.ok()) return err(std::move(s).error());
  return Json(nullptr);
}

}  // namespace

// Each row binds a command name to a lambda, and the entries in params must follow the order and
// types of the lambda's parameters. The quoted names are the argument keys the page sends, so
// changing one breaks its callers. The lambdas stay thin: they adapt optional values and results,
// and leave the checks on names and files to the workspace functions.
void register_workspace_commands(CommandTable& t) {
  using S = State<AppState>;
  // Without a providerId the default agent's id is used, so the scan always receives a concrete
  // provider.
  t.add("scan_project_commands", Kind::Inline,
        params(Arg<FolderPath>{"projectPath"}, Arg<OptText>{"providerId"}),
        [](const std::string& project, const OptText& provider) {
          return json_list(workspace::scan_project_commands(project, provider.value_or(std::string(agents::kDefaultAgent.id))));
        });
  t.add("list_directory", Kind::Blocking, params(Arg<FolderPath>{"path"}),
        [](const std::string& path) { return listed(workspace::list_local_directory(path)); });
  // The search reports through `stopped` how its walk ended, next to the hits it returns. Both
  // travel in one SearchAnswer, so the page can get partial hits together with that report. An
  // error skips the answer altogether.
  t.add("search_project_files", Kind::Blocking,
        params(Arg<FolderPath>{"projectPath"}, Arg<std::string>{"query"}, Arg<OptU64>{"maxResults"}),
        [](const std::string& project, const std::string& query, OptU64 max) -> Result<workspace::SearchAnswer> {
          workspace::WalkStop stopped;
          TRY_ASSIGN(auto hits, workspace::search_project_files(project, query, max, &stopped));
          // `stopped` is moved only here, after the search has returned and no longer writes
          // through the pointer.
          return workspace::SearchAnswer{json_list(hits), std::move(stopped)};
        })
      .without_setup();
  t.add("open_file_in_system", Kind::Inline, params(Arg<AnyPath>{"path"}),
        [](const std::string& path) { return null_or(workspace::open_with_system(path)); });
  // `raw` stays a plain string because it is terminal text that may carry quotes, brackets or a
  // line number, and is not yet a path. Finding nothing is a normal answer, null, and not an
  // error.
  t.add("resolve_terminal_path", Kind::Blocking, params(Arg<std::string>{"raw"}, Arg<std::optional<FolderPath>>{"baseDir"}),
        [](const std::string& raw, const std::optional<FolderPath>& given) -> Json {
          // The function takes an optional string, so the text is unwrapped from the FolderPath; a
          // missing baseDir stays missing, and then relative text cannot resolve.
          const OptText base = given ? OptText(given->value) : std::nullopt;
          auto hit = workspace::resolve_terminal_path(raw, base);
          return hit ? Json(*hit) : Json(nullptr);
        });
  t.add("reveal_in_explorer", Kind::Inline, params(Arg<AnyPath>{"path"}),
        [](const std::string& path) { return null_or(workspace::reveal_in_explorer(path)); });
  // The Result is returned as it is, so the page gets the text itself or the error, without a
  // wrapper object.
  t.add("read_text_file", Kind::Blocking, params(Arg<FilePath>{"path"}),
        [](const std::string& path) { return workspace::read_text_file(path); });
  t.add("write_text_file", Kind::Blocking, params(Arg<FilePath>{"path"}, Arg<Content>{"content"}),
        [](const std::string& path, const std::string& content) {
          return null_or(workspace::write_text_file(path, content));
        });
  // read_file_as_data_url expands a leading "~/" itself, and so does the head reader below;
  // read_text_file and write_text_file do not.
  t.add("read_file_as_data_url", Kind::Blocking, params(Arg<HomeFilePath>{"path"}),
        [](const std::string& path) { return workspace::read_file_as_data_url(path); });
  // A missing maxBytes is handed on as missing, and read_text_file_head then picks its default and
  // applies its upper limit.
  t.add("read_text_file_head", Kind::Blocking, params(Arg<HomeFilePath>{"path"}, Arg<OptU64>{"maxBytes"}),
        [](const std::string& path, OptU64 max) -> Result<Json> {
          TRY_ASSIGN(auto head, workspace::read_text_file_head(path, max));
          return workspace::to_json(head);
        });
  // The row exists so that the page gets a definite refusal from the command. The answer does not
  // depend on the arguments, which is why they are unnamed.
  t.add("get_shell_thumbnail", Kind::Task, params(Arg<AnyPath>{"path"}, Arg<std::optional<std::uint32_t>>{"size"}),
        [](const std::string&, std::optional<std::uint32_t>) -> Result<Json> {
          return err("当前平台不支持系统缩略图预览");
        });
  // Unlike the thumbnail row this answers null, so a caller sees "no icon" and not a failure.
  t.add("get_ide_icon", Kind::Task, params(S{"state"}, Arg<std::optional<std::uint32_t>>{"size"}),
        [](AppState&, std::optional<std::uint32_t>) { return Json(nullptr); });
  // Answers with the new full path, which the page needs because the old one no longer exists.
  t.add("rename_path", Kind::Inline, params(Arg<AnyPath>{"path"}, Arg<std::string>{"newName"}),
        [](const std::string& path, const std::string& name) { return workspace::rename_path(path, name); });
  t.add("delete_to_trash", Kind::Blocking, params(Arg<AnyPath>{"path"}),
        [](const std::string& path) { return null_or(workspace::move_to_trash(path)); });
  // `name` is one entry name, not a path: separators are refused by validate_entry_name. The
  // answer is the full path of the new file.
  t.add("create_file", Kind::Inline, params(Arg<FolderPath>{"dir"}, Arg<std::string>{"name"}),
        [](const std::string& dir, const std::string& name) { return workspace::create_local_file(dir, name); });
  // Makes exactly one folder and refuses a name that is taken. The create_directory row instead
  // takes a whole absolute path, makes missing parents and accepts a folder that already exists.
  t.add("create_subdir", Kind::Inline, params(Arg<FolderPath>{"dir"}, Arg<std::string>{"name"}),
        [](const std::string& dir, const std::string& name) { return workspace::create_local_directory(dir, name); });
  // Built like search_project_files: the hits and the report on the walk are returned together.
  t.add("find_symbol_definitions", Kind::Blocking,
        params(Arg<FolderPath>{"projectPath"}, Arg<std::string>{"symbol"}, Arg<OptU64>{"maxResults"}),
        [](const std::string& project, const std::string& symbol, OptU64 max) -> Result<workspace::SearchAnswer> {
          workspace::WalkStop stopped;
          TRY_ASSIGN(auto hits, workspace::find_symbol_definitions(project, symbol, max, &stopped));
          return workspace::SearchAnswer{json_list(hits), std::move(stopped)};
        })
      .without_setup();
  // Takes the same arguments and gives the same answer shape as the definitions row, so a page can
  // treat both results alike.
  t.add("find_symbol_references", Kind::Blocking,
        params(Arg<FolderPath>{"projectPath"}, Arg<std::string>{"symbol"}, Arg<OptU64>{"maxResults"}),
        [](const std::string& project, const std::string& symbol, OptU64 max) -> Result<workspace::SearchAnswer> {
          workspace::WalkStop stopped;
          TRY_ASSIGN(auto hits, workspace::find_symbol_references(project, symbol, max, &stopped));
          return workspace::SearchAnswer{json_list(hits), std::move(stopped)};
        })
      .without_setup();
  t.add("create_directory", Kind::Inline, params(Arg<FolderPath>{"path"}),
        [](const std::string& path) { return null_or(workspace::create_directory(path)); });
  // The pair's first part becomes the id and the second the name. A project that is not recognised
  // gives null.
  t.add("detect_framework", Kind::Inline, params(Arg<FolderPath>{"path"}), [](const std::string& path) -> Json {
    auto found = providers::detect_tarvo_project(path);
    return found ? Json{{"id", found->first}, {"name", found->second}} : Json(nullptr);
  });
  // The database goes along with the path because open_in_idea takes its settings from there, not
  // from the page.
  t.add("open_in_idea", Kind::Inline, params(S{"state"}, Arg<AnyPath>{"path"}),
        [](AppState& s, const std::string& path) { return null_or(workspace::open_in_idea(s.db, path)); });
  t.add("set_idea_path", Kind::Inline, params(S{"state"}, Arg<std::optional<BlankOr<FilePath>>>{"ideaPath"}),
        [](AppState& s, const std::optional<BlankOr<FilePath>>& idea) {
          // When cleared_or yields no value, set_idea_path receives an empty string, so there is a
          // single form for "no path".
          return null_or(workspace::set_idea_path(s.db, cleared_or(idea).value_or("")));
        });
  t.add("get_idea_path", Kind::Inline, params(S{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto v, workspace::get_idea_path(s.db));
    // There are two layers here: a failed read has already left as an error, while a value that is
    // not set becomes null.
    return v ? Json(*v) : Json(nullptr);
  });
  t.add("get_suggestion_config", Kind::Inline, params(S{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto c, workspace::load_suggestion_config(s.db));
    // The key is replaced before the config is serialised, so the reply carries only what
    // masked_setting returns.
    c.apiKey = db::masked_setting(workspace::kSuggestionApiKey.key(), std::move(c.apiKey));
    return workspace::to_json(c);
  });
  // The config is handed on with its key in the form the page sent; this row does not convert it.
  t.add("save_suggestion_config", Kind::Inline, params(S{"state"}, Arg<workspace::SuggestionConfig>{"config"}),
        [](AppState& s, const workspace::SuggestionConfig& c) { return null_or(workspace::save_suggestion_config(s.db, c)); });
  // Tests the values in the form, not the stored ones, and saves nothing. The config is taken by
  // value because its key is replaced below.
  t.add("test_suggestion_connection", Kind::Task, params(S{"state"}, Arg<workspace::SuggestionConfig>{"config"}),
        [](AppState& s, workspace::SuggestionConfig c) -> Result<Json> {
          // The page may send back the masked key it got from get_suggestion_config, so the key
          // goes through unmasked_setting before the connection is tried.
          TRY_ASSIGN(c.apiKey, db::unmasked_setting(s.db, workspace::kSuggestionApiKey, std::move(c.apiKey)));
          return null_or(workspace::test_suggestion_connection(c));
        });
  // Only the context comes from the page; the suggestion settings are read through the database.
  t.add("generate_suggestions", Kind::Task, params(S{"state"}, Arg<std::string>{"context"}),
        [](AppState& s, const std::string& context) -> Result<Json> {
          TRY_ASSIGN(auto list, workspace::generate_suggestions(s.db, context));
          return Json(list);
        });
  using C = State<workspace::ClipboardService>;
  // The second argument is only the label for the log. A failed read still answers with an empty
  // string.
  t.add("read_clipboard_text", Kind::Blocking, params(C{"clipboard"}),
        [](workspace::ClipboardService& c) { return workspace::read_clipboard_text(c, "read_clipboard_text"); });
  t.add("write_clipboard_text", Kind::Blocking, params(C{"clipboard"}, Arg<Content>{"text"}),
        [](workspace::ClipboardService& c, const std::string& text) {
          return null_or(workspace::write_clipboard_text(c, text));
        });
  // Null means the image is on the clipboard; a wrong extension, an undecodable file and an
  // occupied clipboard are all errors.
  t.add("write_clipboard_image_from_path", Kind::Blocking, params(C{"clipboard"}, Arg<FilePath>{"path"}),
        [](workspace::ClipboardService& c, const std::string& path) {
          return null_or(workspace::write_clipboard_image_from_path(c, path));
        });
  t.add("read_clipboard_image", Kind::Blocking, params(C{"clipboard"}), [](workspace::ClipboardService& c) -> Json {
    auto dir = app::clipboard_image_dir();
    // Uses the same status object as a failed read, so the page needs no second error path. The
    // clipboard is not touched in this case.
    if (!dir) return Json{{"status", "failed"}, {"error", "无法创建剪贴板图片目录"}};
    return workspace::read_clipboard_image(c, *dir);
  });
  // Behaves like read_clipboard_text; the separate label lets the log tell a failed paste from
  // other reads.
  t.add("read_clipboard_text_for_paste", Kind::Blocking, params(C{"clipboard"}), [](workspace::ClipboardService& c) {
    return workspace::read_clipboard_text(c, "read_clipboard_text_for_paste");
  });
  t.add("detect_maven_project", Kind::Inline, params(Arg<FolderPath>{"projectPath"}),
        [](const std::string& project) -> Result<Json> {
          TRY_ASSIGN(auto info, workspace::detect_maven_project(project));
          return workspace::to_json(info);
        });
  // Works on the pool of remote shells and names the machine by hostId, so the path is meant for
  // that host and not for this one.
  t.add("list_remote_directory", Kind::Task,
        params(State<remote::RemoteShells>{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<HostPath>{"path"}),
        [](remote::RemoteShells& hosts, const std::string& host, const std::string& path) -> Result<Json> {
          TRY_ASSIGN(auto listing, workspace::list_remote_directory(hosts, host, path));
          return workspace::to_json(listing);
        });
  t.add("list_workspaces", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return listed(workspace::list_workspaces(s.db)); });
  // An unknown id answers null, while a failed query is an error.
  t.add("get_workspace", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, const std::string& id) -> Result<Json> {
          TRY_ASSIGN(auto w, workspace::get_workspace(s.db, id));
          return w ? workspace::to_json(*w) : Json(nullptr);
        });
}

}  // namespace brinvel::commands
