#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

namespace {

ListSite site_of(const RemoteShells& hosts, const McpTarget& t) {
  return ListSite{hosts, t.where(), blank(t.project_path) ? OptText{} : t.project_path};
}

bool has_servers(const McpListTable& table, const Json& doc) {
  return doc.is_object() && doc.contains(table.servers_key) && doc[table.servers_key].is_object();
}

bool holds(const McpListTable& table, const Json& doc, const std::string& name) {
  return has_servers(table, doc) && doc[table.servers_key].contains(name);
}

// The level of an existing entry: the project's when its file has the name.
Level level_of(const McpListTable& table, const ListSite& site, const std::string& name) {
  if (!site.project) return Level::User;
  return holds(table, document_or_empty(table, site, Level::Project), name) ? Level::Project : Level::User;
}

std::string exists_text(const std::string& name) { return "同作用域内已存在名为 " + name + " 的 MCP 服务器"; }

std::string taken_text(const McpListTable& table, const std::string& name) {
  return table.taken ? table.taken(name) : exists_text(name);
}

Status<> default_check(const ServerSpec& server, bool replacing) {
  if (blank(name_of(server))) return err("服务器名称不能为空");
  if (auto* http = std::get_if<HttpServer>(&server); http && !replacing && blank(http->url))
    return err("远程 MCP 服务器必须填写 URL");
  return ok_unit();
}

Status<> check(const McpListTable& table, const ServerSpec& server, bool replacing) {
  return table.check ? table.check(server, replacing) : default_check(server, replacing);
}

Result<Json> read_level(const McpListTable& table, const ListSite& site, Level level) {
  if (table.load) return table.load(site, level);
  TRY_ASSIGN(auto f, table.file(site, level));
  return read_document(site.hosts, site.where, f);
}

// The servers an edit of an existing entry works in. Without them, a list
// that refuses an absent entry refuses the edit; another makes them.
Result<Json*> servers_to_edit(const McpListTable& table, Json& doc, const ListSite& site, Level level,
                              const std::string& name) {
  if (table.servers_at) return table.servers_at(doc, site, level, false);
  if (has_servers(table, doc)) return &doc[table.servers_key];
  if (table.absent) return err(table.no_servers ? std::string(table.no_servers) : table.absent(name));
  return &server_map(table, doc);
}

// The level of an existing entry an edit goes to.
Level edited_level(const McpListTable& table, const ListSite& site, const McpTarget& target,
                   const std::string& name) {
  if (table.one_file_levels) return target.project_scope() ? Level::Project : Level::User;
  return level_of(table, site, name);
}

}  // namespace

const RemoteShells& no_hosts() {
  static const RemoteShells none;
  return none;
}

ListSite this_machine() { return ListSite{no_hosts(), Where{}, std::nullopt}; }

Json document_or_empty(const McpListTable& table, const ListSite& site, Level level) {
  auto doc = read_level(table, site, level);
  return doc.ok() && doc->is_object() ? std::move(*doc) : Json::object();
}

Status<> edit_level(const McpListTable& table, const ListSite& site, Level level, const DocumentEdit& edit) {
  if (table.store) return table.store(site, level, edit);
  TRY_ASSIGN(auto f, table.file(site, level));
  if (table.prepare) {
    TRY(table.prepare(site, level, f));
  }
  return edit_document(site.hosts, site.where, f, edit);
}

Json& server_map(const McpListTable& table, Json& doc) {
  const char* key = table.servers_key;
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains(key) || !doc[key].is_object()) doc[key] = Json::object();
  return doc[key];
}

Json& server_map(Json& doc) {
  static const McpListTable json_lists{};
  return server_map(json_lists, doc);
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
    Json& servers = server_map(table, doc);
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
  std::optional<Json> one_file;
  auto add_level = [&](Level level, const char* scope) -> Status<> {
    Json doc = Json::object();
    if (one_file) {
      doc = *one_file;
    } else if (table.load || table.refuses_unreadable) {
      TRY_ASSIGN(doc, read_level(table, site, level));
    } else {
      doc = document_or_empty(table, site, level);
    }
    if (table.one_file_levels) one_file = doc;
    const Json* at = nullptr;
    if (table.servers_at) {
      auto found = table.servers_at(doc, site, level, false);
      if (found.ok()) at = *found;
    } else if (has_servers(table, doc)) {
      at = &doc[table.servers_key];
    }
    if (!at || !at->is_object()) return ok_unit();
    const Json& servers = *at;
    if (table.listed && table.unlisted_hides_level)
      for (auto& [name, e] : servers.items())
        if (!table.listed(e)) return ok_unit();
    const Strings off = table.switched_off ? table.switched_off(site, doc, level) : Strings{};
    for (auto& [name, e] : servers.items()) {
      if (table.listed && !table.listed(e)) continue;
      if (!table.one_file_levels)
        std::erase_if(out, [&](const McpServerInfoCamel& i) { return i.name == name; });
      auto info = table.read(name, e, scope);
      info.disabled = info.disabled || std::find(off.begin(), off.end(), name) != off.end();
      out.push_back(std::move(info));
    }
    return ok_unit();
  };
  TRY(add_level(Level::User, "user"));
  if (site.project) {
    TRY(add_level(Level::Project, "project"));
  }
  sort_by_name(out);
  return out;
}

Result<Json> list_answer(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target) {
  TRY_ASSIGN(auto listing, list_servers(hosts, table, target));
  const bool camel_kind = std::string_view(table.kind_key) == kCamelKindKey;
  Json out = Json::array();
  for (auto& i : listing) {
    Json j = camel_kind ? Json(i) : Json(respelled<kSnakeKindKey>(std::move(i)));
    if (!table.answers_scope) j.erase("scope");
    out.push_back(std::move(j));
  }
  return out;
}

Status<> add_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                    const ServerSpec& server) {
  const std::string& name = name_of(server);
  TRY(check(table, server, false));
  ListSite site = site_of(hosts, target);
  Level level = target.project_scope() ? Level::Project : Level::User;
  // A project that is a key in the file needs no folder; else the project's folder is checked.
  if (!table.one_file_levels) {
    TRY_ASSIGN(site.project, project_of_scope(target.scope.value_or(""), target.project_path));
    level = site.project ? Level::Project : Level::User;
  }
  const Json entry = table.new_entry(server);
  return edit_level(table, site, level, [&](Json& doc) -> Status<> {
    Json* servers = nullptr;
    if (table.servers_at) {
      TRY_ASSIGN(servers, table.servers_at(doc, site, level, true));
    } else {
      if (table.bad_document && !doc.is_null() && !doc.is_object()) return err(table.bad_document);
      if (table.bad_servers && doc.is_object() && doc.contains(table.servers_key) &&
          !doc[table.servers_key].is_null() && !has_servers(table, doc))
        return err(table.bad_servers);
      servers = &server_map(table, doc);
    }
    if (servers->contains(name)) return err(taken_text(table, name));
    (*servers)[name] = entry;
    return ok_unit();
  });
}

Status<> update_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& original, const ServerSpec& server) {
  const std::string& name = name_of(server);
  // An entry filed under a blank name could not be addressed again.
  TRY(check(table, server, true));
  const ListSite site = site_of(hosts, target);
  const Level level = edited_level(table, site, target, original);
  return edit_level(table, site, level, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * servers, servers_to_edit(table, doc, site, level, original));
    if (table.absent && !servers->contains(original)) return err(table.absent(original));
    // A rename never writes over another server.
    if (name != original && servers->contains(name)) return err(taken_text(table, name));
    Json entry = Json::object();
    if (servers->contains(original)) {
      if ((*servers)[original].is_object()) entry = (*servers)[original];
      servers->erase(original);
    }
    const Json old_entry = table.carry ? entry : Json();
    table.reshape(entry, server);
    (*servers)[name] = std::move(entry);
    if (table.carry) return table.carry(doc, site, original, name, old_entry);
    if (table.follow && name != original) return table.follow(doc, original, name);
    return ok_unit();
  });
}

Status<> toggle_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name, bool disabled) {
  const ListSite site = site_of(hosts, target);
  return table.toggle(site, edited_level(table, site, target, name), name, disabled);
}

Status<> remove_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name) {
  const ListSite site = site_of(hosts, target);
  const Level level = edited_level(table, site, target, name);
  TRY(edit_level(table, site, level, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * servers, servers_to_edit(table, doc, site, level, name));
    if (servers->erase(name) == 0 && table.absent) return err(table.absent(name));
    if (table.follow) return table.follow(doc, name, std::nullopt);
    return ok_unit();
  }));
  if (table.after_remove) table.after_remove(site, level, name);
  return ok_unit();
}

}  // namespace brinvel::mcp_servers
