#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

namespace {

ListSite site_of(const RemoteShells& hosts, const McpTarget& t) {
  return ListSite{hosts, t.where(), blank(t.project_path) ? OptText{} : t.project_path};
}

bool holds(const Json& doc, const std::string& name) {
  return doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object() &&
         doc["mcpServers"].contains(name);
}

// The level of an existing entry: the project's when its file has the name.
Level level_of(const McpListTable& table, const ListSite& site, const std::string& name) {
  if (!site.project) return Level::User;
  return holds(document_or_empty(table, site, Level::Project), name) ? Level::Project : Level::User;
}

std::string exists_text(const std::string& name) { return "同作用域内已存在名为 " + name + " 的 MCP 服务器"; }

}  // namespace

const RemoteShells& no_hosts() {
  static const RemoteShells none;
  return none;
}

ListSite this_machine() { return ListSite{no_hosts(), Where{}, std::nullopt}; }

Json document_or_empty(const McpListTable& table, const ListSite& site, Level level) {
  auto f = table.file(site, level);
  if (!f.ok()) return Json::object();
  auto doc = read_document(site.hosts, site.where, *f);
  return doc.ok() && doc->is_object() ? std::move(*doc) : Json::object();
}

Status<> edit_level(const McpListTable& table, const ListSite& site, Level level, const DocumentEdit& edit) {
  TRY_ASSIGN(auto f, table.file(site, level));
  if (table.prepare) {
    TRY(table.prepare(site, level, f));
  }
  return edit_document(site.hosts, site.where, f, edit);
}

Json& server_map(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = Json::object();
  return doc["mcpServers"];
}

void set_name_listed(Json& list, const std::string& name, bool listed) {
  if (!list.is_array()) list = Json::array();
  Json kept = Json::array();
  for (auto& e : list)
    if (!(e.is_string() && e.get<std::string>() == name)) kept.push_back(e);
  // A name already listed keeps its place.
  if (listed && kept.size() != list.size()) return;
  if (listed) kept.push_back(name);
  list = std::move(kept);
}

Status<> toggle_entry_key(const McpListTable& table, const ListSite& site, Level level, const std::string& name,
                          const char* key, const Json& off, bool disabled) {
  return edit_level(table, site, level, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    if (!servers.contains(name)) return err("未找到 MCP 服务器 " + name);
    if (!servers[name].is_object()) return err("服务器条目不是对象");
    if (disabled) servers[name][key] = off;
    else servers[name].erase(key);
    return ok_unit();
  });
}

Result<std::vector<McpServerInfoCamel>> list_servers(const RemoteShells& hosts, const McpListTable& table,
                                                     const McpTarget& target) {
  const ListSite site = site_of(hosts, target);
  std::vector<McpServerInfoCamel> out;
  auto add_level = [&](Level level, const char* scope) {
    const Json doc = document_or_empty(table, site, level);
    if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) return;
    const Strings off = table.switched_off ? table.switched_off(site, doc, level) : Strings{};
    for (auto& [name, e] : doc["mcpServers"].items()) {
      std::erase_if(out, [&](const McpServerInfoCamel& i) { return i.name == name; });
      auto info = table.read(name, e, scope);
      info.disabled = info.disabled || std::find(off.begin(), off.end(), name) != off.end();
      out.push_back(std::move(info));
    }
  };
  add_level(Level::User, "user");
  if (site.project) add_level(Level::Project, "project");
  sort_by_name(out);
  return out;
}

Status<> add_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                    const ServerSpec& server) {
  const std::string& name = name_of(server);
  if (blank(name)) return err("服务器名称不能为空");
  if (auto* http = std::get_if<HttpServer>(&server); http && blank(http->url))
    return err("远程 MCP 服务器必须填写 URL");
  TRY_ASSIGN(auto project, project_of_scope(target.scope.value_or(""), target.project_path));
  ListSite site{hosts, target.where(), project};
  const Json entry = table.new_entry(server);
  return edit_level(table, site, project ? Level::Project : Level::User, [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    if (servers.contains(name)) return err(exists_text(name));
    servers[name] = entry;
    return ok_unit();
  });
}

Status<> update_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& original, const ServerSpec& server) {
  const std::string& name = name_of(server);
  // An entry filed under a blank name could not be addressed again.
  if (blank(name)) return err("服务器名称不能为空");
  const ListSite site = site_of(hosts, target);
  return edit_level(table, site, level_of(table, site, original), [&](Json& doc) -> Status<> {
    Json& servers = server_map(doc);
    Json entry = Json::object();
    if (servers.contains(original)) {
      if (servers[original].is_object()) entry = servers[original];
      servers.erase(original);
    }
    table.reshape(entry, server);
    servers[name] = std::move(entry);
    if (table.follow && name != original) table.follow(doc, original, name);
    return ok_unit();
  });
}

Status<> toggle_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name, bool disabled) {
  const ListSite site = site_of(hosts, target);
  return table.toggle(site, level_of(table, site, name), name, disabled);
}

Status<> remove_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name) {
  const ListSite site = site_of(hosts, target);
  const Level level = level_of(table, site, name);
  TRY(edit_level(table, site, level, [&](Json& doc) -> Status<> {
    server_map(doc).erase(name);
    if (table.follow) table.follow(doc, name, std::nullopt);
    return ok_unit();
  }));
  if (table.after_remove) table.after_remove(site, level, name);
  return ok_unit();
}

}  // namespace brinvel::mcp_servers
