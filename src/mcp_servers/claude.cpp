/*
 * Tells the list engine how Claude Code keeps its MCP servers. Both levels live in one
 * .claude.json: user servers under the top "mcpServers", a project's under "projects", its path
 * and "mcpServers". A switch-off is not part of the entry but a name in the project's
 * "disabledMcpServers". The functions work on the parsed document in place and hand out pointers
 * into it, so a change through such a pointer is a change of the document.
 */
#include "mcp_servers/claude.h"
#include "agents/paths.h"
#include "agents/remote_files.h"

#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

// Tries the path with forward slashes first, then as given: for C:\w the key "C:/w" wins over
// "C:\w". The answer is the key as the file spells it.
std::optional<std::string> find_project_key(const Json& projects, const std::string& path) {
  if (!projects.is_object()) return std::nullopt;
  auto key = normalize_project_key(path);
  if (projects.contains(key)) return key;
  if (projects.contains(path)) return path;
  return std::nullopt;
}

// A container that must be an object; null or missing becomes {}.
Result<Json*> object_member(Json& owner, const std::string& key, const std::string& what) {
  // A value of another type is refused rather than replaced, so nothing the user stored there is
  // lost. The pointer leads into owner and lives no longer than it.
  if (!owner.is_object()) return err(what + " 不是 JSON 对象，未改动文件");
  if (!owner.contains(key) || owner[key].is_null()) owner[key] = Json::object();
  if (!owner[key].is_object()) return err(what + " 不是 JSON 对象，未改动文件");
  return &owner[key];
}

Strings project_disabled_servers(const Json& doc, const std::string& project_path) {
  // The document is const here, and operator[] on a const Json must not be given a missing key;
  // hence a contains before every step down.
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object()) return {};
  // Looks under the normalised key, the one set_project_server_disabled writes to.
  auto key = normalize_project_key(project_path);
  const Json& projects = doc["projects"];
  if (!projects.contains(key) || !projects[key].is_object()) return {};
  const Json& p = projects[key];
  if (!p.contains("disabledMcpServers")) return {};
  return string_elements(p["disabledMcpServers"]);
}

// A level's servers as they are: null when the level has none; a project
// that is not in the file is refused.
Result<Json*> claude_level(Json& doc, const ListSite& site, Level level) {
  if (level == Level::User) {
    // The value is handed out whatever its type, so callers test is_object before they use it.
    if (!doc.is_object() || !doc.contains("mcpServers")) return static_cast<Json*>(nullptr);
    return &doc["mcpServers"];
  }
  if (!site.project) return err("项目级 Server 需要提供项目路径");
  if (!doc.is_object() || !doc.contains("projects")) return err("未找到 projects 配置");
  auto key = find_project_key(doc["projects"], *site.project);
  if (!key) return err("未找到项目 \"" + *site.project + "\"");
  // The key was just found, so operator[] adds no empty project here.
  Json& project = doc["projects"][*key];
  if (!project.is_object() || !project.contains("mcpServers")) return static_cast<Json*>(nullptr);
  return &project["mcpServers"];
}

// Without make the servers must exist already, and the document stays as it is. With make, the
// missing containers on the way are created, as a first server needs them.
Result<Json*> claude_servers_at(Json& doc, const ListSite& site, Level level, bool make) {
  if (!make) {
    TRY_ASSIGN(Json * servers, claude_level(doc, site, level));
    if (!servers || !servers->is_object()) return err("未找到 mcpServers 配置");
    return servers;
  }
  if (!doc.is_object()) return err(".claude.json 不是 JSON 对象，未改动文件");
  if (level == Level::User) return object_member(doc, "mcpServers", "mcpServers");
  if (!site.project) return err("项目级 Server 需要提供项目路径");
  TRY_ASSIGN(Json * projects, object_member(doc, "projects", "projects"));
  const auto key = normalize_project_key(*site.project);
  // A project new to the file starts with an empty server list. One that is there keeps its other
  // settings, and object_member refuses it if it is not an object.
  if (!projects->contains(key) || (*projects)[key].is_null()) (*projects)[key] = Json{{"mcpServers", Json::object()}};
  return object_member((*projects)[key], "mcpServers", "项目的 mcpServers");
}

// Adds or removes one name in the project's switch-off list, creating the project when it is
// missing. With ["a", "b"], switching "a" on leaves ["b"], and switching it off again gives ["b",
// "a"].
Status<> set_project_server_disabled(Json& doc, const std::string& project_path, const std::string& name,
                                     bool disabled) {
  TRY_ASSIGN(Json * projects, object_member(doc, "projects", "projects"));
  TRY_ASSIGN(Json * project, object_member(*projects, normalize_project_key(project_path), "项目配置"));
  Json list = Json::array();
  // The list is edited as a copy and stored at the end; a missing one starts empty.
  if (project->contains("disabledMcpServers") && (*project)["disabledMcpServers"].is_array())
    list = (*project)["disabledMcpServers"];
  bool present = false;
  for (auto& e : list)
    if (e.is_string() && e.get<std::string>() == name) present = true;
  // Nothing changes when the name is already in the wanted state, so switching off twice adds no
  // duplicate. Switching on removes every copy of the name and keeps elements that are not text.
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

// The level does not matter, since both share one file; the table says so with one_file_levels.
Result<AgentFile> claude_level_file(const ListSite& site, Level) { return claude_file(site.where); }

McpServerInfoCamel claude_read(const std::string& name, const Json& e, const std::string& scope) {
  return camel(server_info_of(name, e, scope, false));
}

// A project's switch-offs apply to the servers of both levels.
Strings claude_switched_off(const ListSite& site, const Json& doc, Level) {
  return site.project ? project_disabled_servers(doc, *site.project) : Strings{};
}

Json claude_new_entry(const ServerSpec& server) { return shared_entry(server, false); }

// An update replaces the entry whole, its env included even when empty.
void claude_reshape(Json& e, const ServerSpec& server) { e = shared_entry(server, true); }

// A rename inside a project carries the project's switch-off to the new name.
Status<> claude_carry(Json& doc, const ListSite& site, const std::string& from, const std::string& to, const Json&) {
  // Without a project there is no switch-off list to carry. A server that is on needs nothing
  // either, as its name is not listed.
  if (!site.project || from == to) return ok_unit();
  auto disabled = project_disabled_servers(doc, *site.project);
  if (std::find(disabled.begin(), disabled.end(), from) == disabled.end()) return ok_unit();
  // The old name has to go too, or a later server of that name would start switched off. Renaming
  // "a" to "b" turns ["a", "c"] into ["c", "b"].
  TRY(set_project_server_disabled(doc, *site.project, from, false));
  return set_project_server_disabled(doc, *site.project, to, true);
}

// The level only says where the server is defined. The switch itself goes into the project's list
// even for a user server, so a project is required at both levels.
Status<> claude_toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  if (!site.project) return err("Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作");
  if (name == "computer-use")
    return err("\"" + name + "\" 是 Claude Code 内置的服务器，开关走 enabledMcpServers（反向语义），本应用不代管");
  return edit_level(claude_mcp_list(), site, level, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * servers, claude_level(doc, site, level));
    // The server must exist at this level, or the list would gain a name that belongs to no
    // server.
    if (!servers || !servers->is_object() || !servers->contains(name)) return err(missing_msg(name));
    // A "disabled" member in the entry is dropped, so that the project's list alone holds the
    // state. It is done before the call below, which may add members to the document.
    if ((*servers)[name].is_object()) (*servers)[name].erase("disabled");
    return set_project_server_disabled(doc, *site.project, name, disabled);
  });
}

}  // namespace

// The same file holds both levels and keeps switch-offs apart from the entries, which is why this
// table has servers_at, switched_off and carry where Antigravity's has none.
const McpListTable& claude_mcp_list() {
  static const McpListTable table{.file = claude_level_file,
                                  .read = claude_read,
                                  .new_entry = claude_new_entry,
                                  .reshape = claude_reshape,
                                  .toggle = claude_toggle,
                                  .switched_off = claude_switched_off,
                                  .kind_key = kSnakeKindKey,
                                  .check = check_entry,
                                  .taken = exists_msg,
                                  .absent = missing_msg,
                                  .listed = stdio_fields_well_formed,
                                  .unlisted_hides_level = true,
                                  .refuses_unreadable = true,
                                  .carry = claude_carry,
                                  .one_file_levels = true,
                                  .servers_at = claude_servers_at};
  return table;
}

// The remote path is filled in for every site, the local one only for this machine, so an unknown
// home directory here does not fail a remote site.
Result<AgentFile> claude_file(const Where& w) {
  AgentFile f{.local = {}, .remote = agents::kClaudeRemoteJson, .remote_is_expression = false, .label = ".claude.json",
              .final_newline = false};
  if (!w.is_remote()) {
    auto p = agents::claude_json_path();
    if (!p.ok()) return err("无法获取用户主目录");
    f.local = *p;
  }
  return f;
}

// Changes backslashes only: "C:\work\app" becomes "C:/work/app". Case and a trailing slash stay,
// so "/a" and "/a/" are two projects. Code that reads or writes a project's key has to share this
// rule, or a switch-off would be stored where it is not looked for.
std::string normalize_project_key(const std::string& project_path) {
  std::string k = project_path;
  std::replace(k.begin(), k.end(), '\\', '/');
  return k;
}

}  // namespace brinvel::mcp_servers
