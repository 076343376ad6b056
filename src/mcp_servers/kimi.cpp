#include "mcp_servers/kimi.h"

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

// The file of a scope in a workspace; `project` set means the project file.
Result<AgentFile> kimi_file(const Where& w, const OptText& project) {
  AgentFile f{.local = {}, .remote = {}, .remote_is_expression = false, .label = "mcp.json", .final_newline = true};
  if (project) {
    TRY(fs::check_project_path(*project));
    f.local = stdfs::path(*project) / ".kimi-code" / "mcp.json";
    std::string p = *project;
    while (!p.empty() && p.back() == '/') p.pop_back();
    f.remote = p + "/.kimi-code/mcp.json";
  } else if (w.remote()) {
    f.remote = "${KIMI_CODE_HOME:-$HOME/.kimi-code}/mcp.json";
    f.remote_is_expression = true;
  } else {
    TRY_ASSIGN(f.local, kimi_mcp_config_path());
  }
  return f;
}

// The server map of a document, made an object when it is not one.
Json& server_map(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = Json::object();
  return doc["mcpServers"];
}

McpServerInfoCamel info_of(const std::string& name, const Json& e, const std::string& scope) {
  McpServerInfoCamel i;
  i.name = name;
  i.scope = scope;
  if (e.is_object()) {
    if (e.contains("command") && e["command"].is_string()) i.command = e["command"].get<std::string>();
    if (e.contains("args")) i.args = string_elements(e["args"]);
    if (e.contains("env")) i.env = string_members(e["env"]);
    if (e.contains("url") && e["url"].is_string()) i.url = e["url"].get<std::string>();
    if (e.contains("headers")) i.headers = string_members(e["headers"]);
    i.disabled = e.contains("enabled") && e["enabled"] == false;
    bool sse = e.contains("transport") && e["transport"] == "sse";
    i.server_type = !i.command.empty() ? "stdio" : sse ? "sse" : !i.url.empty() ? "http" : "stdio";
  } else {
    i.server_type = "stdio";
  }
  return i;
}

// A file that cannot be read lists nothing; edits refuse it instead.
Json read_or_empty(const RemoteShells& hosts, const Where& w, const OptText& project) {
  auto f = kimi_file(w, project);
  if (!f.ok()) return Json::object();
  auto doc = read_document(hosts, w, *f);
  return doc.ok() ? std::move(*doc) : Json::object();
}

std::string scope_of(const RemoteShells& hosts, const Where& w, const std::string& name, const OptText& project) {
  if (blank(project)) return "user";
  Json doc = read_or_empty(hosts, w, project);
  if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object() &&
      doc["mcpServers"].contains(name))
    return "project";
  return "user";
}

Status<> edit_kimi(const RemoteShells& hosts, const Where& w, const OptText& project, const DocumentEdit& edit) {
  TRY_ASSIGN(auto f, kimi_file(w, project));
  return edit_document(hosts, w, f, edit);
}

Status<> add_entry(const RemoteShells& hosts, const OptText& ws, const std::string& name, const Json& entry,
                   const std::string& scope, const OptText& project_path) {
  auto w = where_of(ws);
  TRY_ASSIGN(auto project, project_of_scope(scope, project_path));
  return edit_kimi(hosts, w, project, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    if (servers.contains(name)) return err("同作用域内已存在名为 " + name + " 的 MCP 服务器");
    servers[name] = entry;
    return ok_unit();
  });
}

Status<> update_entry(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                      const std::string& name, const OptText& project_path,
                      const std::function<void(Json&)>& reshape) {
  // An entry filed under "" cannot be addressed again by the interface.
  if (name.empty()) return err("服务器名称不能为空");
  auto w = where_of(ws);
  TRY_ASSIGN(auto project, project_of_scope(scope_of(hosts, w, original, project_path), project_path));
  return edit_kimi(hosts, w, project, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    Json entry = Json::object();
    if (servers.contains(original)) {
      if (servers[original].is_object()) entry = servers[original];
      servers.erase(original);
    }
    reshape(entry);
    servers[name] = entry;
    return ok_unit();
  });
}

}  // namespace

Result<stdfs::path> kimi_mcp_config_path() {
  if (auto home = process::effective_env("KIMI_CODE_HOME"); home && !blank(*home))
    return stdfs::path(std::string(text::trim(*home))) / "mcp.json";
  auto user = env::home_dir();
  if (!user) return err("无法获取用户主目录");
  return *user / ".kimi-code" / "mcp.json";
}

std::string kimi_mcp_config_path_string() {
  auto p = kimi_mcp_config_path();
  return p.ok() ? text::lossy_utf8(p->string()) : std::string();
}

std::vector<McpServerInfoCamel> kimi_servers_of(const Json& doc, const std::string& scope) {
  std::vector<McpServerInfoCamel> out;
  if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object()) return out;
  for (auto& [name, e] : doc["mcpServers"].items()) out.push_back(info_of(name, e, scope));
  return out;
}

Result<std::vector<McpServerInfoCamel>> list_kimi_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                              const OptText& project_path) {
  auto w = where_of(ws);
  auto out = kimi_servers_of(read_or_empty(hosts, w, std::nullopt), "user");
  if (!blank(project_path)) {
    for (auto& p : kimi_servers_of(read_or_empty(hosts, w, project_path), "project")) {
      std::erase_if(out, [&](const McpServerInfoCamel& i) { return i.name == p.name; });
      out.push_back(std::move(p));
    }
  }
  sort_by_name(out);
  return out;
}

Status<> add_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                             const std::string& command, const Strings& args, const StringMap& env,
                             const std::string& scope, const OptText& project_path) {
  if (blank(name)) return err("服务器名称不能为空");
  return add_entry(hosts, ws, name, compact_stdio_entry(command, args, env), scope, project_path);
}

Status<> add_kimi_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                  const std::string& server_type, const std::string& url, const StringMap& headers,
                                  const std::string& scope, const OptText& project_path) {
  if (blank(name)) return err("服务器名称不能为空");
  if (blank(url)) return err("远程 MCP 服务器必须填写 URL");
  Json e = Json::object();
  e["url"] = url;
  if (server_type == "sse") e["transport"] = "sse";
  if (!headers.empty()) e["headers"] = json_of(headers);
  return add_entry(hosts, ws, name, e, scope, project_path);
}

Status<> update_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                const std::string& name, const std::string& command, const Strings& args,
                                const StringMap& env, const OptText& project_path) {
  return update_entry(hosts, ws, original, name, project_path, [&](Json& e) {
    e.erase("url");
    e.erase("transport");
    e.erase("headers");
    put_stdio_fields(e, command, args, env);
  });
}

Status<> update_kimi_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                     const std::string& name, const std::string& server_type,
                                     const std::string& url, const StringMap& headers, const OptText& project_path) {
  return update_entry(hosts, ws, original, name, project_path, [&](Json& e) {
    e.erase("command");
    e.erase("args");
    e.erase("env");
    e["url"] = url;
    if (server_type == "sse") e["transport"] = "sse";
    else e.erase("transport");
    if (headers.empty()) e.erase("headers");
    else e["headers"] = json_of(headers);
  });
}

Status<> toggle_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name, bool disabled,
                                const OptText& project_path) {
  auto w = where_of(ws);
  TRY_ASSIGN(auto project, project_of_scope(scope_of(hosts, w, name, project_path), project_path));
  return edit_kimi(hosts, w, project, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    if (!servers.contains(name)) return err("未找到 MCP 服务器 " + name);
    if (!servers[name].is_object()) return err("服务器条目不是对象");
    if (disabled) servers[name]["enabled"] = false;
    else servers[name].erase("enabled");
    return ok_unit();
  });
}

Status<> remove_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                const OptText& project_path) {
  auto w = where_of(ws);
  TRY_ASSIGN(auto project, project_of_scope(scope_of(hosts, w, name, project_path), project_path));
  return edit_kimi(hosts, w, project, [&](Json& doc) -> Status<> {
    server_map(doc).erase(name);
    return ok_unit();
  });
}

Result<std::vector<McpServerInfoCamel>> list_kimi_user_mcp_servers() {
  TRY(kimi_mcp_config_path());
  auto out = kimi_servers_of(read_or_empty(RemoteShells{}, Where{}, std::nullopt), "user");
  sort_by_name(out);
  return out;
}

bool kimi_has_mcp_entry(const std::string& name) {
  auto l = list_kimi_user_mcp_servers();
  if (!l.ok()) return false;
  return std::any_of(l->begin(), l->end(), [&](const McpServerInfoCamel& i) { return i.name == name; });
}

Status<> kimi_remove_mcp_entry(const std::string& name) {
  return edit_kimi(RemoteShells{}, Where{}, std::nullopt, [&](Json& doc) -> Status<> {
    server_map(doc).erase(name);
    return ok_unit();
  });
}

Result<std::string> kimi_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                            const std::string& entry_name, const std::string& endpoint_file) {
  if (blank(entry_name)) return err("服务器名称不能为空");
  Json e = Json::object();
  e["command"] = text::lossy_utf8(companion_path);
  e["env"] = Json{{"BRINVEL_RPC_ENDPOINT", text::lossy_utf8(endpoint_file)}, {"BRINVEL_TOKEN", token}};
  // One read-modify-write: the earlier entry of that name is replaced whole.
  TRY(edit_kimi(RemoteShells{}, Where{}, std::nullopt, [&](Json& doc) -> Status<> {
    server_map(doc)[entry_name] = e;
    return ok_unit();
  }));
  return kimi_mcp_config_path_string();
}

}  // namespace brinvel::mcp_servers
