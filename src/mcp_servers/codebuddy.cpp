/*
 * Finds CodeBuddy's MCP files on this machine or a host and supplies the functions by which the
 * list engine reads and changes the servers in them. The engine reaches these functions through
 * one table, while the functions at the end serve this machine's user file directly. Paths are
 * settled first, then a document is read or edited through the engine's helpers. A server's entry
 * and its off mark may lie in different files: a project server has both in its own file, a user
 * server's mark sits under the project's key in the local settings file.
 */
#include "mcp_servers/codebuddy.h"

#include "agents/paths.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

// CodeBuddy's directory holds the user file; the base directory (the home,
// or the same variable) the local settings file.
Result<stdfs::path> base_dir() {
  if (auto v = agents::home_from_variable(agents::kCodeBuddy)) return *v;
  return agents::user_home_dir();
}

// The host answers both paths at once; its own CODEBUDDY_CONFIG_DIR counts.
const std::string kRemoteLocate =
    "H=\"" + std::string(agents::kCodeBuddy.remote_home) + "\"; B=\"${CODEBUDDY_CONFIG_DIR:-$HOME}\"; "
    "if [ -f \"$H/.mcp.json\" ]; then U=\"$H/.mcp.json\"; elif [ -f \"$H/mcp.json\" ]; then U=\"$H/mcp.json\"; "
    "elif [ -f \"$B/.mcp.json\" ]; then U=\"$B/.mcp.json\"; else U=\"$H/.mcp.json\"; fi; "
    "printf 'USER:%s\\nLOCAL:%s\\n' \"$U\" \"$B/.mcp.json\"";

// The user file, or with `local_settings` the local settings file.
Result<std::string> remote_path_of(const RemoteShells& hosts, const std::string& host, bool local_settings) {
  // One round trip yields both paths, so the choice among the candidate files is made on the host,
  // where its own variables and files are visible.
  TRY_ASSIGN(auto r, host_exec(hosts, host, kRemoteLocate));
  std::string user, local;
  for (auto line : text::split(r.out, '\n')) {
    std::string_view l = line;
    // "USER:" is 5 characters and "LOCAL:" 6, hence the offsets: "USER:/root/.codebuddy/mcp.json"
    // leaves "/root/.codebuddy/mcp.json". Lines with neither mark, such as a login greeting, are
    // passed over.
    if (l.starts_with("USER:")) user = std::string(text::trim(l.substr(5)));
    else if (l.starts_with("LOCAL:")) local = std::string(text::trim(l.substr(6)));
  }
  // Both marks are required even though one path is returned, so a half answer counts as a
  // failure.
  if (user.empty() || local.empty()) return err("远端解析 CodeBuddy .mcp.json 路径失败");
  return local_settings ? local : user;
}

// The common base of the file descriptions here; callers fill in the paths. The remote path is
// marked as no expression because it is always a finished path by then.
AgentFile mcp_json() {
  return AgentFile{.local = {}, .remote = {}, .remote_is_expression = false, .label = ".mcp.json",
                   .final_newline = true};
}

// The project level fills both paths from the project, the user level only the one for the side
// the site is on.
Result<AgentFile> list_file(const ListSite& site, Level level) {
  AgentFile f = mcp_json();
  if (level == Level::Project) {
    const std::string p = site.project.value_or("");
    // The check comes before the text is joined into any path; a site without a project is checked
    // as empty text.
    TRY(fs::check_project_path(p));
    f.local = stdfs::path(p) / ".mcp.json";
    f.remote = project_file_on_host(p, ".mcp.json");
  } else if (site.where.is_remote()) {
    // The host already expanded it: from here on it is a literal path.
    TRY_ASSIGN(f.remote, remote_path_of(site.hosts, site.where.host(), false));
  } else {
    TRY_ASSIGN(f.local, codebuddy_mcp_config_path());
  }
  return f;
}

Result<AgentFile> local_settings_file(const ListSite& site) {
  AgentFile f = mcp_json();
  if (site.where.is_remote()) {
    TRY_ASSIGN(f.remote, remote_path_of(site.hosts, site.where.host(), true));
  } else {
    TRY_ASSIGN(auto b, base_dir());
    // This can be the very file that serves as the user file: when only the base directory holds a
    // .mcp.json, one document carries both "mcpServers" and "projects".
    f.local = b / ".mcp.json";
  }
  return f;
}

Json local_settings_or_empty(const ListSite& site) {
  auto f = local_settings_file(site);
  if (!f.ok()) return Json::object();
  auto doc = read_document(site.hosts, site.where, *f);
  return doc.ok() && doc->is_object() ? std::move(*doc) : Json::object();
}

Status<> edit_local_settings(const ListSite& site, const DocumentEdit& edit) {
  TRY_ASSIGN(auto f, local_settings_file(site));
  return edit_document(site.hosts, site.where, f, edit);
}

Strings disabled_names(const Json& doc) {
  if (!doc.is_object() || !doc.contains("disabledMcpServers")) return {};
  return string_elements(doc["disabledMcpServers"]);
}

// "projects" -> project key (exactly as sent) -> "disabledMcpServers", or null.
Json* project_disabled(Json& doc, const std::string& project) {
  // Each level is tested before it is indexed, because indexing a mutable document inserts the
  // missing key. The pointer returned points into `doc` and is good only while that document lives
  // unchanged.
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object()) return nullptr;
  Json& projects = doc["projects"];
  if (!projects.contains(project) || !projects[project].is_object()) return nullptr;
  Json& proj = projects[project];
  if (!proj.contains("disabledMcpServers")) return nullptr;
  return &proj["disabledMcpServers"];
}

// Everything but "sse" becomes "http": "streamable-http" is written as "http".
std::string http_type(const std::string& server_type) { return server_type == "sse" ? "sse" : "http"; }

McpServerInfoCamel read(const std::string& name, const Json& e, const std::string& scope) {
  // No names are passed, so the row comes out as not disabled; the off marks reach the engine
  // separately through switched_off.
  return codebuddy_server_info(name, e, scope, {});
}

// A user server is switched off per project in the local settings file, a
// project server in its own file.
Strings switched_off(const ListSite& site, const Json& doc, Level level) {
  if (level == Level::Project) return disabled_names(doc);
  // User-level marks exist per project, so without a project there is none to look up.
  if (!site.project) return {};
  Json local = local_settings_or_empty(site);
  if (Json* off = project_disabled(local, *site.project)) return string_elements(*off);
  return {};
}

Json codebuddy_new_entry(const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) {
    // With `always_env` false an empty environment leaves no "env" key: command "npx" with args
    // ["-y"] gives command, args and, from the next line, type.
    Json e = stdio_entry(s->command, s->args, s->env, false);
    e["type"] = "stdio";
    return e;
  }
  const auto& h = std::get<HttpServer>(server);
  Json e = Json::object();
  e["type"] = http_type(h.server_type);
  e["url"] = h.url;
  e["args"] = Json::array();
  if (!h.headers.empty()) e["headers"] = json_of(h.headers);
  return e;
}

// Changes the entry in place, so keys not named here survive an update. The keys of the other kind
// are removed: a stdio entry turned into an HTTP one loses "command" and "env", and its "args"
// become an empty array.
void codebuddy_reshape(Json& e, const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) {
    e.erase("url");
    e.erase("headers");
    e["type"] = "stdio";
    put_stdio_fields(e, s->command, s->args, s->env);
    return;
  }
  const auto& h = std::get<HttpServer>(server);
  e.erase("command");
  e.erase("env");
  e["type"] = http_type(h.server_type);
  e["url"] = h.url;
  e["args"] = Json::array();
  if (h.headers.empty()) e.erase("headers");
  else e["headers"] = json_of(h.headers);
}

// A renamed server keeps its place in the file's own switch-off list; a removed one leaves it.
Status<> follow(Json& doc, const std::string& name, const OptText& renamed_to) {
  // The test also keeps a file without the list from gaining one through the indexing below.
  if (!doc.contains("disabledMcpServers") || !doc["disabledMcpServers"].is_array()) return ok_unit();
  if (!renamed_to) {
    set_name_listed(doc["disabledMcpServers"], name, false);
    return ok_unit();
  }
  // Only equal strings are replaced: renaming a to c turns ["a","b"] into ["c","b"].
  for (auto& e : doc["disabledMcpServers"])
    if (e.is_string() && e.get<std::string>() == name) e = *renamed_to;
  return ok_unit();
}

Status<> codebuddy_toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  if (level == Level::Project)
    return edit_level(codebuddy_mcp_list(), site, Level::Project, [&](Json& doc) -> Status<> {
      // Looked up before the list is touched, so an unknown name returns an error without being
      // marked.
      if (!server_map(doc).contains(name)) return err("未找到 MCP 服务器 " + name);
      set_name_listed(doc["disabledMcpServers"], name, disabled);
      return ok_unit();
    });
  if (!site.project) return err("CodeBuddy 的用户级 MCP 停用状态按项目记录，请先打开一个项目再操作");
  return edit_local_settings(site, [&](Json& doc) -> Status<> {
    // Each level on the way down is made an object first, replacing a value of another type, since
    // indexing such a value by key would throw. A project not yet present comes back as null and
    // becomes an object in the same way.
    if (!doc.is_object()) doc = Json::object();
    if (!doc.contains("projects") || !doc["projects"].is_object()) doc["projects"] = Json::object();
    Json& proj = doc["projects"][*site.project];
    if (!proj.is_object()) proj = Json::object();
    set_name_listed(proj["disabledMcpServers"], name, disabled);
    return ok_unit();
  });
}

// Clearing the current project's mark is a courtesy: the removal already stands.
void after_remove(const ListSite& site, Level level, const std::string& name) {
  if (level != Level::User || !site.project) return;
  Json local = local_settings_or_empty(site);
  // Looked up in a read copy first, so no edit is started when the project has no list of marks.
  if (Json* off = project_disabled(local, *site.project); off && off->is_array())
    (void)edit_local_settings(site, [&](Json& doc) -> Status<> {
      // The edit works on its own document, where the list may be gone by now; `off` points into
      // the earlier copy and cannot be used here.
      if (Json* marks = project_disabled(doc, *site.project)) set_name_listed(*marks, name, false);
      return ok_unit();
    });
}

Status<> remove_user_entry(Json& doc, const std::string& name) {
  // Erasing an absent name changes nothing, which lets the upsert below call this for a first
  // entry too.
  server_map(doc).erase(name);
  return follow(doc, name, std::nullopt);
}

}  // namespace

const McpListTable& codebuddy_mcp_list() {
  // Built at the first call and kept to the end of the program, so references to it may be held
  // for good.
  static const McpListTable table{.file = list_file,
                                  .read = read,
                                  .new_entry = codebuddy_new_entry,
                                  .reshape = codebuddy_reshape,
                                  .toggle = codebuddy_toggle,
                                  .switched_off = switched_off,
                                  .follow = follow,
                                  .after_remove = after_remove};
  return table;
}

Result<stdfs::path> codebuddy_mcp_config_path() {
  TRY_ASSIGN(auto dir, agents::home(agents::kCodeBuddy));
  TRY_ASSIGN(auto base, base_dir());
  std::error_code ec;
  // The same order as in the host's script; the two must stay in step. With the error code
  // overload a path that cannot be examined counts as absent instead of throwing.
  for (auto p : {dir / ".mcp.json", dir / "mcp.json", base / ".mcp.json"})
    if (stdfs::exists(p, ec)) return p;
  // None exists yet: this is where a first write puts the file.
  return dir / ".mcp.json";
}

std::string codebuddy_mcp_config_path_string() {
  auto p = codebuddy_mcp_config_path();
  return p.ok() ? text::lossy_utf8(p->string()) : std::string();
}

McpServerInfoCamel codebuddy_server_info(const std::string& name, const Json& e, const std::string& scope,
                                         const Strings& disabled) {
  McpServerInfoCamel i;
  i.name = name;
  i.scope = scope;
  i.disabled = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
  // Set before the early return, so an entry that is no object still yields a row with a name,
  // scope, mark and kind.
  i.server_type = "stdio";
  if (!e.is_object()) return i;
  read_shared_members(i, e);
  const std::string type = e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "";
  // An unknown "type" is treated like a missing one: with only a url the entry is "http", with a
  // command it stays "stdio".
  if (type == "stdio" || type == "http" || type == "sse") i.server_type = type;
  else if (i.command.empty() && !i.url.empty()) i.server_type = "http";
  return i;
}

Result<std::vector<McpServerInfoCamel>> list_codebuddy_user_mcp_servers() {
  // Called for its error alone: without a home directory the caller gets a failure instead of an
  // empty list.
  TRY(codebuddy_mcp_config_path());
  const Json doc = document_or_empty(codebuddy_mcp_list(), this_machine(), Level::User);
  // No project is involved here, so the marks come from the user file's own top-level list, not
  // from the local settings.
  const Strings off = disabled_names(doc);
  std::vector<McpServerInfoCamel> out;
  if (doc.contains("mcpServers") && doc["mcpServers"].is_object())
    for (auto& [name, e] : doc["mcpServers"].items()) out.push_back(codebuddy_server_info(name, e, "user", off));
  sort_by_name(out);
  return out;
}

// A list that cannot be read answers false, the same as an absent entry.
bool codebuddy_has_user_mcp_entry(const std::string& name) {
  auto l = list_codebuddy_user_mcp_servers();
  return l.ok() && std::any_of(l->begin(), l->end(), [&](const McpServerInfoCamel& i) { return i.name == name; });
}

Status<> codebuddy_remove_mcp_entry(const std::string& name) {
  return edit_level(codebuddy_mcp_list(), this_machine(), Level::User,
                    [&](Json& doc) { return remove_user_entry(doc, name); });
}

Result<std::string> codebuddy_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                                 const std::string& entry_name, const std::string& endpoint_file) {
  if (blank(entry_name)) return err("服务器名称不能为空");
  Json e = Json::object();
  e["command"] = text::lossy_utf8(companion_path);
  // No "type" is written; with a command and no url, codebuddy_server_info reads the entry as
  // "stdio".
  e["env"] = Json{{"BRINVEL_RPC_ENDPOINT", text::lossy_utf8(endpoint_file)}, {"BRINVEL_TOKEN", token}};
  // One read-modify-write: the earlier entry of that name is replaced whole,
  // and a stale switch-off of it goes with it.
  TRY(edit_level(codebuddy_mcp_list(), this_machine(), Level::User, [&](Json& doc) -> Status<> {
    TRY(remove_user_entry(doc, entry_name));
    server_map(doc)[entry_name] = e;
    return ok_unit();
  }));
  return codebuddy_mcp_config_path_string();
}

}  // namespace brinvel::mcp_servers
