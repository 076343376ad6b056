#include "mcp_servers/antigravity.h"

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

constexpr const char* kLabel = "mcp_config.json";

// Without a usable project path the file is the user's.
Result<AgentFile> file_of(const Where& w, const OptText& project) {
  AgentFile f{.local = {}, .remote = {}, .remote_is_expression = false, .label = kLabel, .final_newline = true};
  if (!blank(project)) {
    TRY(fs::check_project_path(*project));
    f.local = stdfs::path(*project) / ".agents" / "mcp_config.json";
    std::string p = *project;
    while (!p.empty() && p.back() == '/') p.pop_back();
    f.remote = p + "/.agents/mcp_config.json";
  } else if (w.remote()) {
    f.remote = "$HOME/.gemini/config/mcp_config.json";
    f.remote_is_expression = true;
  } else {
    TRY_ASSIGN(f.local, antigravity_mcp_config_path());
  }
  return f;
}

Status<> ensure_config_dir() {
  TRY_ASSIGN(auto dir, antigravity_config_dir());
  std::error_code ec;
  if (stdfs::exists(dir, ec) && !stdfs::is_directory(dir, ec))
    return err("Antigravity 配置目录被同名文件占用：" + dir.string());
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 Antigravity 配置目录失败（" + dir.string() + "）：" + ec.message());
  return ok_unit();
}

Status<> ensure_parent(const Where& w, const OptText& project, const AgentFile& f) {
  if (w.remote()) return ok_unit();
  if (blank(project)) return ensure_config_dir();
  std::error_code ec;
  stdfs::create_directories(f.local.parent_path(), ec);
  if (ec) return err("创建目录失败（" + f.local.parent_path().string() + "）: " + ec.message());
  return ok_unit();
}

// An edit reads, prepares ("mcpServers" an object) and writes the file once.
Status<> edit(const RemoteShells& hosts, const Where& w, const OptText& project,
              const std::function<Status<>(Json& servers)>& change) {
  TRY_ASSIGN(auto f, file_of(w, project));
  TRY(ensure_parent(w, project, f));
  return edit_document(hosts, w, f, [&](Json& doc) -> Status<> {
    if (!doc.is_object()) doc = Json::object();
    if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = Json::object();
    return change(doc["mcpServers"]);
  });
}

// A file that cannot be read or parsed contributes nothing to the list.
Json servers_or_empty(const RemoteShells& hosts, const Where& w, const OptText& project) {
  auto f = file_of(w, project);
  if (!f.ok()) return Json::object();
  auto doc = read_document(hosts, w, *f);
  if (!doc.ok() || !doc->is_object() || !doc->contains("mcpServers") || !(*doc)["mcpServers"].is_object())
    return Json::object();
  return (*doc)["mcpServers"];
}

// The file of an edit by name: the project's when it holds that name.
OptText scope_project(const RemoteShells& hosts, const Where& w, const std::string& name, const OptText& project) {
  if (blank(project)) return std::nullopt;
  return servers_or_empty(hosts, w, project).contains(name) ? project : std::nullopt;
}

Status<> add_entry(const RemoteShells& hosts, const OptText& ws, const std::string& name, const Json& entry,
                   const std::string& scope, const OptText& project_path) {
  TRY_ASSIGN(auto project, project_of_scope(scope, project_path));
  return edit(hosts, where_of(ws), project, [&](Json& servers) -> Status<> {
    if (servers.contains(name)) return err("同作用域内已存在名为 " + name + " 的 MCP 服务器");
    servers[name] = entry;
    return ok_unit();
  });
}

Status<> rewrite_entry(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                       const std::string& name, const OptText& project_path,
                       const std::function<void(Json&)>& reshape) {
  // An entry filed under a blank name could not be addressed again.
  if (blank(name)) return err("服务器名称不能为空");
  auto w = where_of(ws);
  return edit(hosts, w, scope_project(hosts, w, original, project_path), [&](Json& servers) -> Status<> {
    Json entry = Json::object();
    if (servers.contains(original)) {
      if (servers[original].is_object()) entry = servers[original];
      servers.erase(original);
    }
    reshape(entry);
    servers[name] = std::move(entry);
    return ok_unit();
  });
}

}  // namespace

Result<stdfs::path> antigravity_config_dir() {
  auto home = env::home_dir();
  if (!home) return err("无法获取用户主目录");
  return *home / ".gemini" / "config";
}

Result<stdfs::path> antigravity_mcp_config_path() {
  TRY_ASSIGN(auto dir, antigravity_config_dir());
  return dir / "mcp_config.json";
}

McpServerInfoCamel antigravity_server_info(const std::string& name, const Json& e, const std::string& scope) {
  McpServerInfoCamel i;
  i.name = name;
  i.scope = scope;
  if (e.is_object()) {
    if (e.contains("command") && e["command"].is_string()) i.command = e["command"].get<std::string>();
    if (e.contains("args")) i.args = string_elements(e["args"]);
    if (e.contains("env")) i.env = string_members(e["env"]);
    if (e.contains("headers")) i.headers = string_members(e["headers"]);
    i.disabled = e.contains("disabled") && e["disabled"].is_boolean() && e["disabled"].get<bool>();
    // "serverUrl" wins whenever present, even when it is not text.
    const char* key = e.contains("serverUrl") ? "serverUrl" : "httpUrl";
    if (e.contains(key) && e[key].is_string()) i.url = e[key].get<std::string>();
  }
  i.server_type = i.command.empty() ? "http" : "stdio";
  return i;
}

std::vector<McpServerInfoCamel> list_antigravity_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                             const OptText& project_path) {
  auto w = where_of(ws);
  std::vector<McpServerInfoCamel> out;
  const Json user = servers_or_empty(hosts, w, std::nullopt);
  for (auto& [name, e] : user.items()) out.push_back(antigravity_server_info(name, e, "user"));
  const Json project = blank(project_path) ? Json::object() : servers_or_empty(hosts, w, project_path);
  for (auto& [name, e] : project.items()) {
    std::erase_if(out, [&](const McpServerInfoCamel& i) { return i.name == name; });
    out.push_back(antigravity_server_info(name, e, "project"));
  }
  sort_by_name(out);
  return out;
}

Status<> add_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                    const std::string& command, const Strings& args, const StringMap& env,
                                    const std::string& scope, const OptText& project_path) {
  if (blank(name)) return err("服务器名称不能为空");
  return add_entry(hosts, ws, name, compact_stdio_entry(command, args, env), scope, project_path);
}

Status<> add_antigravity_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                         const std::string& url, const StringMap& headers, const std::string& scope,
                                         const OptText& project_path) {
  if (blank(name)) return err("服务器名称不能为空");
  if (blank(url)) return err("远程 MCP 服务器必须填写 URL");
  Json e = Json::object();
  e["serverUrl"] = url;
  if (!headers.empty()) e["headers"] = json_of(headers);
  return add_entry(hosts, ws, name, e, scope, project_path);
}

Status<> update_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                       const std::string& name, const std::string& command, const Strings& args,
                                       const StringMap& env, const OptText& project_path) {
  return rewrite_entry(hosts, ws, original, name, project_path, [&](Json& e) {
    for (auto k : {"serverUrl", "httpUrl", "headers", "authProviderType", "oauth"}) e.erase(k);
    put_stdio_fields(e, command, args, env);
  });
}

Status<> update_antigravity_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                            const std::string& name, const std::string& url,
                                            const StringMap& headers, const OptText& project_path) {
  return rewrite_entry(hosts, ws, original, name, project_path, [&](Json& e) {
    for (auto k : {"command", "args", "env", "httpUrl"}) e.erase(k);
    e["serverUrl"] = url;
    if (headers.empty()) e.erase("headers");
    else e["headers"] = json_of(headers);
  });
}

Status<> toggle_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                       bool disabled, const OptText& project_path) {
  auto w = where_of(ws);
  return edit(hosts, w, scope_project(hosts, w, name, project_path), [&](Json& servers) -> Status<> {
    if (!servers.contains(name)) return err("未找到 MCP 服务器 " + name);
    if (!servers[name].is_object()) return err("服务器条目不是对象");
    if (disabled) servers[name]["disabled"] = true;
    else servers[name].erase("disabled");
    return ok_unit();
  });
}

Status<> remove_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                       const OptText& project_path) {
  auto w = where_of(ws);
  return edit(hosts, w, scope_project(hosts, w, name, project_path), [&](Json& servers) -> Status<> {
    servers.erase(name);
    return ok_unit();
  });
}

Result<std::string> read_antigravity_mcp_config() {
  TRY_ASSIGN(auto path, antigravity_mcp_config_path());
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return std::string();
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 mcp_config.json 失败: " + text.error().text());
  return std::move(*text);
}

Status<> write_antigravity_mcp_config(const std::string& content) {
  if (!blank(content)) {
    try {
      const Json parsed = Json::parse(content);
    } catch (const std::exception& e) {
      return err(std::string("mcp_config.json 内容不是有效的 JSON，未写入: ") + e.what());
    }
  }
  TRY(ensure_config_dir());
  TRY_ASSIGN(auto path, antigravity_mcp_config_path());
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  auto written = fs::update_file(
      path, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> { return {content}; },
      options);
  if (!written.ok()) return err("写入 mcp_config.json 失败: " + written.error().text());
  return ok_unit();
}

}  // namespace brinvel::mcp_servers
