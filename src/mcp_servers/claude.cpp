#include "mcp_servers/claude.h"
#include "agents/paths.h"

#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

bool is_project(const std::string& scope) { return scope == "project"; }

std::optional<std::string> find_project_key(const Json& projects, const std::string& path) {
  if (!projects.is_object()) return std::nullopt;
  auto key = normalize_project_key(path);
  if (projects.contains(key)) return key;
  if (projects.contains(path)) return path;
  return std::nullopt;
}

// A container that must be an object; null or missing becomes {}.
Result<Json*> object_member(Json& owner, const std::string& key, const std::string& what) {
  if (!owner.is_object()) return err(what + " 不是 JSON 对象，未改动文件");
  if (!owner.contains(key) || owner[key].is_null()) owner[key] = Json::object();
  if (!owner[key].is_object()) return err(what + " 不是 JSON 对象，未改动文件");
  return &owner[key];
}

// The level to update, remove or toggle.
Result<Json*> existing_level(Json& doc, const std::string& scope, const OptText& project_path) {
  if (!is_project(scope)) {
    if (!doc.is_object() || !doc.contains("mcpServers")) return static_cast<Json*>(nullptr);
    return &doc["mcpServers"];
  }
  if (!project_path) return err("项目级 Server 需要提供项目路径");
  if (!doc.is_object() || !doc.contains("projects")) return err("未找到 projects 配置");
  auto key = find_project_key(doc["projects"], *project_path);
  if (!key) return err("未找到项目 \"" + *project_path + "\"");
  Json& project = doc["projects"][*key];
  if (!project.is_object() || !project.contains("mcpServers")) return static_cast<Json*>(nullptr);
  return &project["mcpServers"];
}

Status<> set_project_server_disabled(Json& doc, const std::string& project_path, const std::string& name,
                                     bool disabled) {
  TRY_ASSIGN(Json * projects, object_member(doc, "projects", "projects"));
  TRY_ASSIGN(Json * project, object_member(*projects, normalize_project_key(project_path), "项目配置"));
  Json list = Json::array();
  if (project->contains("disabledMcpServers") && (*project)["disabledMcpServers"].is_array())
    list = (*project)["disabledMcpServers"];
  bool present = false;
  for (auto& e : list)
    if (e.is_string() && e.get<std::string>() == name) present = true;
  if (present && !disabled) {
    Json kept = Json::array();
    for (auto& e : list)
      if (!(e.is_string() && e.get<std::string>() == name)) kept.push_back(e);
    list = kept;
  } else if (!present && disabled) {
    list.push_back(name);
  }
  (*project)["disabledMcpServers"] = list;
  return ok_unit();
}

Status<> carry_disabled_on_rename(Json& doc, const OptText& project_path, const std::string& from,
                                  const std::string& to) {
  if (blank(project_path) || from == to) return ok_unit();
  auto disabled = project_disabled_servers(doc, *project_path);
  if (std::find(disabled.begin(), disabled.end(), from) == disabled.end()) return ok_unit();
  TRY(set_project_server_disabled(doc, *project_path, from, false));
  return set_project_server_disabled(doc, *project_path, to, true);
}

Status<> edit_claude(const RemoteShells& hosts, const McpTarget& target, const DocumentEdit& edit) {
  auto w = target.where();
  TRY_ASSIGN(auto f, claude_file(w));
  return edit_document(hosts, w, f, edit);
}


}  // namespace

Status<> update_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                           const ServerSpec& server) {
  // An entry filed under "" cannot be addressed again by the interface.
  TRY_ASSIGN(Json entry, checked_entry(server, true));
  const std::string& name = name_of(server);
  const std::string scope = target.scope.value_or("");
  const OptText& project_path = target.project_path;
  return edit_claude(hosts, target, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * level, existing_level(doc, scope, project_path));
    if (!level || !level->is_object()) return err("未找到 mcpServers 配置");
    if (!level->contains(original)) return err(missing_msg(original));
    if (name != original && level->contains(name)) return err(exists_msg(name));
    level->erase(original);
    (*level)[name] = entry;
    return carry_disabled_on_rename(doc, project_path, original, name);
  });
}

Result<AgentFile> claude_file(const Where& w) {
  AgentFile f{.local = {}, .remote = "$HOME/.claude.json", .remote_is_expression = false, .label = ".claude.json",
              .final_newline = false};
  if (!w.is_remote()) {
    auto p = agents::claude_json_path();
    if (!p.ok()) return err("无法获取用户主目录");
    f.local = *p;
  }
  return f;
}

std::string normalize_project_key(const std::string& project_path) {
  std::string k = project_path;
  std::replace(k.begin(), k.end(), '\\', '/');
  return k;
}

Strings project_disabled_servers(const Json& doc, const std::string& project_path) {
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object()) return {};
  auto key = normalize_project_key(project_path);
  const Json& projects = doc["projects"];
  if (!projects.contains(key) || !projects[key].is_object()) return {};
  const Json& p = projects[key];
  if (!p.contains("disabledMcpServers")) return {};
  return string_elements(p["disabledMcpServers"]);
}

std::vector<McpServerInfo> claude_level_servers(const Json& owner, const std::string& scope,
                                                const Strings& disabled) {
  std::vector<McpServerInfo> out;
  if (!owner.is_object() || !owner.contains("mcpServers")) return out;
  const Json& servers = owner["mcpServers"];
  if (!servers.is_object()) return out;
  for (auto& [name, e] : servers.items())
    if (!stdio_fields_well_formed(e)) return {};
  for (auto& [name, e] : servers.items()) {
    bool off = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
    out.push_back(server_info_of(name, e, scope, off));
  }
  return out;
}

std::vector<McpServerInfo> claude_servers_of(const Json& doc, const OptText& project_path) {
  Strings disabled = project_path ? project_disabled_servers(doc, *project_path) : Strings{};
  auto out = claude_level_servers(doc, "user", disabled);
  if (project_path && doc.is_object() && doc.contains("projects"))
    if (auto key = find_project_key(doc["projects"], *project_path)) {
      auto more = claude_level_servers(doc["projects"][*key], "project", disabled);
      out.insert(out.end(), more.begin(), more.end());
    }
  sort_by_name(out);
  return out;
}

Result<std::vector<McpServerInfo>> list_mcp_servers(const RemoteShells& hosts, const McpTarget& target) {
  auto w = target.where();
  TRY_ASSIGN(auto f, claude_file(w));
  TRY_ASSIGN(Json doc, read_document(hosts, w, f));
  return claude_servers_of(doc, target.project_path);
}

Status<> claude_add_entry(Json& doc, const std::string& name, Json entry, const std::string& scope,
                          const OptText& project_path) {
  if (!doc.is_object()) return err(".claude.json 不是 JSON 对象，未改动文件");
  Json* level = nullptr;
  if (is_project(scope)) {
    if (!project_path) return err("项目级 Server 需要提供项目路径");
    TRY_ASSIGN(Json * projects, object_member(doc, "projects", "projects"));
    const auto key = normalize_project_key(*project_path);
    if (!projects->contains(key) || (*projects)[key].is_null()) (*projects)[key] = Json{{"mcpServers", Json::object()}};
    TRY_ASSIGN(level, object_member((*projects)[key], "mcpServers", "项目的 mcpServers"));
  } else {
    TRY_ASSIGN(level, object_member(doc, "mcpServers", "mcpServers"));
  }
  if (level->contains(name)) return err(exists_msg(name));
  (*level)[name] = std::move(entry);
  return ok_unit();
}

Status<> add_mcp_server(const RemoteShells& hosts, const McpTarget& target, const ServerSpec& server) {
  TRY_ASSIGN(Json entry, checked_entry(server, false));
  return edit_claude(hosts, target, [&](Json& doc) {
    return claude_add_entry(doc, name_of(server), entry, target.scope.value_or(""), target.project_path);
  });
}

Status<> toggle_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name,
                           bool disabled) {
  const OptText& project_path = target.project_path;
  if (blank(project_path)) return err("Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作");
  if (name == "computer-use")
    return err("\"" + name + "\" 是 Claude Code 内置的服务器，开关走 enabledMcpServers（反向语义），本应用不代管");
  return edit_claude(hosts, target, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * level, existing_level(doc, target.scope.value_or(""), project_path));
    if (!level || !level->is_object() || !level->contains(name)) return err(missing_msg(name));
    if ((*level)[name].is_object()) (*level)[name].erase("disabled");
    return set_project_server_disabled(doc, *project_path, name, disabled);
  });
}

Status<> remove_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name) {
  return edit_claude(hosts, target, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * level, existing_level(doc, target.scope.value_or(""), target.project_path));
    if (!level || !level->is_object()) return err("未找到 mcpServers 配置");
    if (level->erase(name) == 0) return err(missing_msg(name));
    return ok_unit();
  });
}

}  // namespace brinvel::mcp_servers
