#include "mcp_servers/codebuddy.h"

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

enum class Role { User, LocalSettings, Project };

std::optional<std::string> config_dir_var() {
  auto v = process::effective_env("CODEBUDDY_CONFIG_DIR");
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

// CodeBuddy's own directory and the directory of the local settings file.
Result<stdfs::path> codebuddy_dir() {
  if (auto v = config_dir_var()) return stdfs::path(*v);
  auto home = env::home_dir();
  if (!home) return err("无法获取用户主目录");
  return *home / ".codebuddy";
}

Result<stdfs::path> base_dir() {
  if (auto v = config_dir_var()) return stdfs::path(*v);
  auto home = env::home_dir();
  if (!home) return err("无法获取用户主目录");
  return *home;
}

// The host answers both paths at once; its own CODEBUDDY_CONFIG_DIR counts.
constexpr const char* kRemoteLocate =
    "H=\"${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}\"; B=\"${CODEBUDDY_CONFIG_DIR:-$HOME}\"; "
    "if [ -f \"$H/.mcp.json\" ]; then U=\"$H/.mcp.json\"; elif [ -f \"$H/mcp.json\" ]; then U=\"$H/mcp.json\"; "
    "elif [ -f \"$B/.mcp.json\" ]; then U=\"$B/.mcp.json\"; else U=\"$H/.mcp.json\"; fi; "
    "printf 'USER:%s\\nLOCAL:%s\\n' \"$U\" \"$B/.mcp.json\"";

Result<std::string> remote_path_of(const RemoteShells& hosts, const std::string& host, Role role) {
  TRY_ASSIGN(auto r, host_exec(hosts, host, kRemoteLocate));
  std::string user, local;
  for (auto line : text::split(r.out, '\n')) {
    std::string_view l = line;
    if (l.starts_with("USER:")) user = std::string(text::trim(l.substr(5)));
    else if (l.starts_with("LOCAL:")) local = std::string(text::trim(l.substr(6)));
  }
  if (user.empty() || local.empty()) return err("远端解析 CodeBuddy .mcp.json 路径失败");
  return role == Role::User ? user : local;
}

Result<AgentFile> locate(const RemoteShells& hosts, const Where& w, Role role, const OptText& project) {
  AgentFile f{.local = {}, .remote = {}, .remote_is_expression = false, .label = ".mcp.json", .final_newline = true};
  if (role == Role::Project) {
    const std::string p = project.value_or("");
    TRY(fs::check_project_path(p));
    f.local = stdfs::path(p) / ".mcp.json";
    std::string r = p;
    while (!r.empty() && r.back() == '/') r.pop_back();
    f.remote = r + "/.mcp.json";
    return f;
  }
  if (w.remote()) {
    // The host already expanded it: from here on it is a literal path.
    TRY_ASSIGN(f.remote, remote_path_of(hosts, *w.host, role));
    return f;
  }
  if (role == Role::LocalSettings) {
    TRY_ASSIGN(auto b, base_dir());
    f.local = b / ".mcp.json";
    return f;
  }
  TRY_ASSIGN(f.local, codebuddy_mcp_config_path());
  return f;
}

// For the list: whatever cannot be located, read or parsed shows as {}.
Json read_or_empty(const RemoteShells& hosts, const Where& w, Role role, const OptText& project) {
  auto f = locate(hosts, w, role, project);
  if (!f.ok()) return Json::object();
  auto doc = read_document(hosts, w, *f);
  return doc.ok() && doc->is_object() ? std::move(*doc) : Json::object();
}

Json& server_map(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = Json::object();
  return doc["mcpServers"];
}

bool has_server(const Json& doc, const std::string& name) {
  return doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object() &&
         doc["mcpServers"].contains(name);
}

Strings disabled_names(const Json& doc) {
  if (!doc.is_object() || !doc.contains("disabledMcpServers")) return {};
  return string_elements(doc["disabledMcpServers"]);
}

void drop_name(Json& arr, const std::string& name) {
  if (!arr.is_array()) return;
  Json kept = Json::array();
  for (auto& e : arr)
    if (!(e.is_string() && e.get<std::string>() == name)) kept.push_back(e);
  arr = std::move(kept);
}

void set_disabled_name(Json& arr, const std::string& name, bool disabled) {
  if (!disabled) return drop_name(arr, name);
  for (auto& e : arr)
    if (e.is_string() && e.get<std::string>() == name) return;
  arr.push_back(name);
}

void rename_disabled_name(Json& doc, const std::string& from, const std::string& to) {
  if (from == to || !doc.contains("disabledMcpServers") || !doc["disabledMcpServers"].is_array()) return;
  for (auto& e : doc["disabledMcpServers"])
    if (e.is_string() && e.get<std::string>() == from) e = to;
}

// "projects" -> project key (exactly as sent) -> "disabledMcpServers", or null.
Json* project_disabled(Json& doc, const std::string& project) {
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object()) return nullptr;
  Json& projects = doc["projects"];
  if (!projects.contains(project) || !projects[project].is_object()) return nullptr;
  Json& proj = projects[project];
  if (!proj.contains("disabledMcpServers")) return nullptr;
  return &proj["disabledMcpServers"];
}

Role level_of(const RemoteShells& hosts, const Where& w, const std::string& name, const OptText& project) {
  if (blank(project)) return Role::User;
  return has_server(read_or_empty(hosts, w, Role::Project, project), name) ? Role::Project : Role::User;
}

Result<Role> scope_role(const std::string& scope, const OptText& project) {
  TRY_ASSIGN(auto chosen, project_of_scope(scope, project));
  return chosen ? Role::Project : Role::User;
}

Status<> edit(const RemoteShells& hosts, const Where& w, Role role, const OptText& project, const DocumentEdit& e) {
  TRY_ASSIGN(auto f, locate(hosts, w, role, project));
  return edit_document(hosts, w, f, e);
}

Status<> add_entry(const RemoteShells& hosts, const OptText& ws, const std::string& name, const Json& entry,
                   const std::string& scope, const OptText& project) {
  TRY_ASSIGN(auto role, scope_role(scope, project));
  return edit(hosts, where_of(ws), role, project, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    if (servers.contains(name)) return err("同作用域内已存在名为 " + name + " 的 MCP 服务器");
    servers[name] = entry;
    return ok_unit();
  });
}

Status<> update_entry(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                      const std::string& name, const OptText& project, const std::function<void(Json&)>& reshape) {
  // An entry filed under a blank name could not be addressed again.
  if (blank(name)) return err("服务器名称不能为空");
  auto w = where_of(ws);
  return edit(hosts, w, level_of(hosts, w, original, project), project, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    Json entry = Json::object();
    if (servers.contains(original)) {
      if (servers[original].is_object()) entry = servers[original];
      servers.erase(original);
    }
    reshape(entry);
    servers[name] = std::move(entry);
    rename_disabled_name(doc, original, name);
    return ok_unit();
  });
}

std::string http_type(const std::string& server_type) { return server_type == "sse" ? "sse" : "http"; }

}  // namespace

Result<stdfs::path> codebuddy_mcp_config_path() {
  TRY_ASSIGN(auto dir, codebuddy_dir());
  TRY_ASSIGN(auto base, base_dir());
  std::error_code ec;
  for (auto p : {dir / ".mcp.json", dir / "mcp.json", base / ".mcp.json"})
    if (stdfs::exists(p, ec)) return p;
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
  i.server_type = "stdio";
  if (!e.is_object()) return i;
  if (e.contains("command") && e["command"].is_string()) i.command = e["command"].get<std::string>();
  if (e.contains("args")) i.args = string_elements(e["args"]);
  if (e.contains("env")) i.env = string_members(e["env"]);
  if (e.contains("url") && e["url"].is_string()) i.url = e["url"].get<std::string>();
  if (e.contains("headers")) i.headers = string_members(e["headers"]);
  const std::string type = e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "";
  if (type == "stdio" || type == "http" || type == "sse") i.server_type = type;
  else if (i.command.empty() && !i.url.empty()) i.server_type = "http";
  return i;
}

std::vector<McpServerInfoCamel> list_codebuddy_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                           const OptText& project_path) {
  auto w = where_of(ws);
  const bool in_project = !blank(project_path);
  Strings user_disabled;
  if (in_project) {
    Json local = read_or_empty(hosts, w, Role::LocalSettings, std::nullopt);
    if (Json* off = project_disabled(local, *project_path)) user_disabled = string_elements(*off);
  }
  std::vector<McpServerInfoCamel> out;
  Json user = read_or_empty(hosts, w, Role::User, std::nullopt);
  if (user.contains("mcpServers") && user["mcpServers"].is_object())
    for (auto& [name, e] : user["mcpServers"].items())
      out.push_back(codebuddy_server_info(name, e, "user", user_disabled));
  if (in_project) {
    Json proj = read_or_empty(hosts, w, Role::Project, project_path);
    const Strings off = disabled_names(proj);
    if (proj.contains("mcpServers") && proj["mcpServers"].is_object())
      for (auto& [name, e] : proj["mcpServers"].items()) {
        std::erase_if(out, [&](const McpServerInfoCamel& i) { return i.name == name; });
        out.push_back(codebuddy_server_info(name, e, "project", off));
      }
  }
  sort_by_name(out);
  return out;
}

Status<> add_codebuddy_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                  const std::string& command, const Strings& args, const StringMap& env,
                                  const std::string& scope, const OptText& project_path) {
  if (blank(name)) return err("服务器名称不能为空");
  Json e = stdio_entry(command, args, env, false);
  e["type"] = "stdio";
  return add_entry(hosts, ws, name, e, scope, project_path);
}

Status<> add_codebuddy_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                       const std::string& server_type, const std::string& url,
                                       const StringMap& headers, const std::string& scope,
                                       const OptText& project_path) {
  if (blank(name)) return err("服务器名称不能为空");
  if (blank(url)) return err("远程 MCP 服务器必须填写 URL");
  Json e = Json::object();
  e["type"] = http_type(server_type);
  e["url"] = url;
  e["args"] = Json::array();
  if (!headers.empty()) e["headers"] = json_of(headers);
  return add_entry(hosts, ws, name, e, scope, project_path);
}

Status<> update_codebuddy_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                     const std::string& name, const std::string& command, const Strings& args,
                                     const StringMap& env, const OptText& project_path) {
  return update_entry(hosts, ws, original, name, project_path, [&](Json& e) {
    e.erase("url");
    e.erase("headers");
    e["type"] = "stdio";
    put_stdio_fields(e, command, args, env);
  });
}

Status<> update_codebuddy_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                          const std::string& name, const std::string& server_type,
                                          const std::string& url, const StringMap& headers,
                                          const OptText& project_path) {
  return update_entry(hosts, ws, original, name, project_path, [&](Json& e) {
    e.erase("command");
    e.erase("env");
    e["type"] = http_type(server_type);
    e["url"] = url;
    e["args"] = Json::array();
    if (headers.empty()) e.erase("headers");
    else e["headers"] = json_of(headers);
  });
}

Status<> toggle_codebuddy_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                     bool disabled, const OptText& project_path) {
  auto w = where_of(ws);
  if (level_of(hosts, w, name, project_path) == Role::Project)
    return edit(hosts, w, Role::Project, project_path, [&](Json& doc) -> Status<> {
      if (!server_map(doc).contains(name)) return err("未找到 MCP 服务器 " + name);
      if (!doc.contains("disabledMcpServers") || !doc["disabledMcpServers"].is_array())
        doc["disabledMcpServers"] = Json::array();
      set_disabled_name(doc["disabledMcpServers"], name, disabled);
      return ok_unit();
    });
  if (blank(project_path)) return err("CodeBuddy 的用户级 MCP 停用状态按项目记录，请先打开一个项目再操作");
  return edit(hosts, w, Role::LocalSettings, std::nullopt, [&](Json& doc) -> Status<> {
    if (!doc.is_object()) doc = Json::object();
    if (!doc.contains("projects") || !doc["projects"].is_object()) doc["projects"] = Json::object();
    Json& proj = doc["projects"][*project_path];
    if (!proj.is_object()) proj = Json::object();
    if (!proj.contains("disabledMcpServers") || !proj["disabledMcpServers"].is_array())
      proj["disabledMcpServers"] = Json::array();
    set_disabled_name(proj["disabledMcpServers"], name, disabled);
    return ok_unit();
  });
}

Status<> remove_codebuddy_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                     const OptText& project_path) {
  auto w = where_of(ws);
  const Role role = level_of(hosts, w, name, project_path);
  TRY(edit(hosts, w, role, project_path, [&](Json& doc) -> Status<> {
    server_map(doc).erase(name);
    if (doc.contains("disabledMcpServers")) drop_name(doc["disabledMcpServers"], name);
    return ok_unit();
  }));
  if (role != Role::User || blank(project_path)) return ok_unit();
  // Clearing the current project's mark is a courtesy: the removal already stands.
  Json local = read_or_empty(hosts, w, Role::LocalSettings, std::nullopt);
  if (Json* off = project_disabled(local, *project_path); off && off->is_array())
    (void)edit(hosts, w, Role::LocalSettings, std::nullopt, [&](Json& doc) -> Status<> {
      if (Json* marks = project_disabled(doc, *project_path)) drop_name(*marks, name);
      return ok_unit();
    });
  return ok_unit();
}

Result<std::vector<McpServerInfoCamel>> list_codebuddy_user_mcp_servers() {
  TRY(codebuddy_mcp_config_path());
  Json doc = read_or_empty(RemoteShells{}, Where{}, Role::User, std::nullopt);
  const Strings off = disabled_names(doc);
  std::vector<McpServerInfoCamel> out;
  if (doc.contains("mcpServers") && doc["mcpServers"].is_object())
    for (auto& [name, e] : doc["mcpServers"].items()) out.push_back(codebuddy_server_info(name, e, "user", off));
  sort_by_name(out);
  return out;
}

bool codebuddy_has_user_mcp_entry(const std::string& name) {
  auto l = list_codebuddy_user_mcp_servers();
  return l.ok() && std::any_of(l->begin(), l->end(), [&](const McpServerInfoCamel& i) { return i.name == name; });
}

Status<> codebuddy_remove_mcp_entry(const std::string& name) {
  return edit(RemoteShells{}, Where{}, Role::User, std::nullopt, [&](Json& doc) -> Status<> {
    server_map(doc).erase(name);
    if (doc.contains("disabledMcpServers")) drop_name(doc["disabledMcpServers"], name);
    return ok_unit();
  });
}

Result<std::string> codebuddy_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                                 const std::string& entry_name, const std::string& endpoint_file) {
  if (blank(entry_name)) return err("服务器名称不能为空");
  Json e = Json::object();
  e["command"] = text::lossy_utf8(companion_path);
  e["env"] = Json{{"BRINVEL_RPC_ENDPOINT", text::lossy_utf8(endpoint_file)}, {"BRINVEL_TOKEN", token}};
  // One read-modify-write: the earlier entry of that name is replaced whole,
  // and a stale switch-off of it goes with it.
  TRY(edit(RemoteShells{}, Where{}, Role::User, std::nullopt, [&](Json& doc) -> Status<> {
    server_map(doc)[entry_name] = e;
    if (doc.contains("disabledMcpServers")) drop_name(doc["disabledMcpServers"], entry_name);
    return ok_unit();
  }));
  return codebuddy_mcp_config_path_string();
}

}  // namespace brinvel::mcp_servers
