/*
 * Reads and edits the MCP server lists that agents keep, with an McpListTable supplying what
 * differs between them. A listing reads the user level and then the project level and turns the
 * stored entries into rows. An edit first settles on one level, then changes the parsed document
 * in a callback, whose error is passed on as the refusal. in_records picks between the two shapes
 * a table can have, an object by name or an array of records. Table hooks such as after_change run
 * once the edit has succeeded, so their failure does not undo it.
 */
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

namespace {

ListSite site_of(const RemoteShells& hosts, const McpTarget& t) {
  return ListSite{hosts, t.where(), blank(t.project_path) ? OptText{} : t.project_path};
}

bool in_records(const McpListTable& table) { return table.record_name_key != nullptr; }

// Servers of the table's shape: an object by name, or an array of records.
bool servers_shaped(const McpListTable& table, const Json& servers) {
  return in_records(table) ? servers.is_array() : servers.is_object();
}

bool has_servers(const McpListTable& table, const Json& doc) {
  return doc.is_object() && doc.contains(table.servers_key) && servers_shaped(table, doc[table.servers_key]);
}

// The name a record gives itself; null when it names none.
const std::string* record_name(const McpListTable& table, const Json& e) {
  if (!e.is_object() || !e.contains(table.record_name_key) || !e[table.record_name_key].is_string()) return nullptr;
  return &e[table.record_name_key].get_ref<const std::string&>();
}

bool names_record(const McpListTable& table, const Json& e, const std::string& name) {
  const std::string* n = record_name(table, e);
  return n && *n == name;
}

bool has_name(const McpListTable& table, const Json& servers, const std::string& name) {
  if (!in_records(table)) return servers.contains(name);
  return std::any_of(servers.begin(), servers.end(), [&](const Json& e) { return names_record(table, e, name); });
}

// The servers with their names, in the order the document keeps them.
std::vector<std::pair<std::string, const Json*>> named_entries(const McpListTable& table, const Json& servers) {
  // The pointers lead into `servers`, so the document has to outlive this result and stay unedited
  // while it is used.
  std::vector<std::pair<std::string, const Json*>> out;
  if (!in_records(table)) {
    for (auto& [name, e] : servers.items()) out.emplace_back(name, &e);
    return out;
  }
  // Records without a text name are left out and namesakes stay: with the key "name",
  // [{"name":"a"},{},{"name":"a"}] gives two pairs, both named a.
  for (const auto& e : servers)
    if (const std::string* n = record_name(table, e)) out.emplace_back(*n, &e);
  return out;
}

bool holds(const McpListTable& table, const Json& doc, const std::string& name) {
  return has_servers(table, doc) && has_name(table, doc[table.servers_key], name);
}

// The level of an existing entry: the project's when its file has the name.
Level level_of(const McpListTable& table, const ListSite& site, const std::string& name) {
  if (!site.project) return Level::User;
  // A project document that cannot be read comes back as {} and so holds no name; the entry then
  // counts as the user's.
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
  TRY(table.check ? table.check(server, replacing) : default_check(server, replacing));
  return fits_agents(server);
}

Result<Json> read_level(const McpListTable& table, const ListSite& site, Level level) {
  // A table with load set is not asked for its file here, so its file member may be null.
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
  // With both levels in one file the same name may stand in each, so the target's scope decides
  // and the file is not searched.
  if (table.one_file_levels) return target.project_scope() ? Level::Project : Level::User;
  return level_of(table, site, name);
}

}  // namespace

const RemoteShells& no_hosts() {
  static const RemoteShells none;
  return none;
}

// ListSite holds its hosts by reference, which is why no_hosts hands out a static object; a
// temporary would be gone once this returns.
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

// Makes the document usable for an edit and returns a reference into it. Content of the wrong
// shape is replaced: an object table turns {"mcpServers":[1]} into {"mcpServers":{}}, so a caller
// that wants to refuse such a file has to test it first, as add_entry does.
Json& server_map(const McpListTable& table, Json& doc) {
  const char* key = table.servers_key;
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains(key) || !servers_shaped(table, doc[key]))
    doc[key] = in_records(table) ? Json::array() : Json::object();
  return doc[key];
}

Json& server_map(Json& doc) {
  static const McpListTable json_lists{};
  return server_map(json_lists, doc);
}

// Builds the list without the name, then compares sizes to learn whether it was there. From
// ["a","b"], listing "a" leaves 1 of 2, so the list stays as it is; listing "c" leaves 2 of 2 and
// appends; dropping "a" stores ["b"]. Elements that are not text are kept.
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

// Off is written, and on is the key's absence. With the key "enabled" and `off` as false,
// switching off stores "enabled": false, and switching on erases the member rather than storing
// true.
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
  // Holds the document of a table with both levels in one file, so the project pass works on the
  // same read as the user pass.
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
    // Servers of the wrong type (a list where an object goes) are no empty
    // list: the listing says so, naming the member, instead of showing none.
    if (doc.is_object() && doc.contains(table.servers_key) && !doc[table.servers_key].is_null() &&
        !servers_shaped(table, doc[table.servers_key])) {
      const std::string key = table.servers_key;
      if (in_records(table)) return err(key + " 的类型不对：应为列表，其中的服务器无法列出，请修正配置文件");
      return err(key + " 的类型不对：应为以服务器名称为键的对象，其中的服务器无法列出，请修正配置文件");
    }
    // Stays null when the level has no servers, which makes an empty level and not an error.
    // {"mcpServers": null} ends here too, since the type check above lets null pass.
    const Json* at = nullptr;
    if (table.servers_at) {
      auto found = table.servers_at(doc, site, level, false);
      if (found.ok()) at = *found;
    } else if (has_servers(table, doc)) {
      at = &doc[table.servers_key];
    }
    if (!at || !servers_shaped(table, *at)) return ok_unit();
    const auto entries = named_entries(table, *at);
    // This comes before rows are added or erased, so a project level hidden whole leaves the
    // user's entries of the same names in the listing.
    if (table.listed && table.unlisted_hides_level)
      for (auto& [name, e] : entries)
        if (!table.listed(*e)) return ok_unit();
    const Strings off = table.switched_off ? table.switched_off(site, doc, level) : Strings{};
    for (auto& [name, e] : entries) {
      if (table.listed && !table.listed(*e)) continue;
      // A project entry takes the place of the user's: user a and b with project b give a from the
      // user and b from the project. One-file levels keep both rows, and record lists keep
      // namesakes. An entry skipped above hides nothing.
      if (!table.one_file_levels && !in_records(table))
        std::erase_if(out, [&](const McpServerInfoCamel& i) { return i.name == name; });
      auto info = table.read(name, *e, scope);
      info.disabled = info.disabled || std::find(off.begin(), off.end(), name) != off.end();
      out.push_back(std::move(info));
    }
    return ok_unit();
  };
  // The user level has to come first, because the later pass erases rows of the same name.
  TRY(add_level(Level::User, "user"));
  if (site.project) {
    TRY(add_level(Level::Project, "project"));
  }
  if (!in_records(table)) sort_by_name(out);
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
  TRY(check(table, server, false));
  return add_entry(hosts, table, target, name_of(server), table.new_entry(server));
}

Status<> add_entry(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                   const std::string& name, const Json& entry, bool then_after_change) {
  ListSite site = site_of(hosts, target);
  Level level = target.project_scope() ? Level::Project : Level::User;
  // A project that is a key in the file needs no folder; else the project's folder is checked.
  if (!table.one_file_levels) {
    // Replaces both the project and the level taken from the raw target, so for these tables the
    // two agree: a level of Project implies that site.project is set.
    TRY_ASSIGN(site.project, project_of_scope(target.scope.value_or(""), target.project_path));
    level = site.project ? Level::Project : Level::User;
  }
  TRY(edit_level(table, site, level, [&](Json& doc) -> Status<> {
    Json* servers = nullptr;
    if (table.servers_at) {
      TRY_ASSIGN(servers, table.servers_at(doc, site, level, true));
    } else {
      // The refusals come before server_map, which would replace the content they are about. Null
      // is let through as nothing to lose, both for the document and for the servers.
      if (table.bad_document && !doc.is_null() && !doc.is_object()) return err(table.bad_document);
      if (table.bad_servers && doc.is_object() && doc.contains(table.servers_key) &&
          !doc[table.servers_key].is_null() && !has_servers(table, doc))
        return err(table.bad_servers);
      servers = &server_map(table, doc);
    }
    if (has_name(table, *servers, name)) return err(taken_text(table, name));
    if (in_records(table)) servers->push_back(entry);
    else (*servers)[name] = entry;
    return ok_unit();
  }));
  if (then_after_change && table.after_change) return table.after_change(site, level);
  return ok_unit();
}

Status<> update_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& original, const ServerSpec& server) {
  // An entry filed under a blank name could not be addressed again.
  TRY(check(table, server, true));
  return update_entry(hosts, table, target, original, name_of(server),
                      [&](Json& entry) { table.reshape(entry, server); });
}

Status<> update_entry(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                      const std::string& original, const std::string& name,
                      const std::function<void(Json&)>& reshape) {
  const ListSite site = site_of(hosts, target);
  const Level level = edited_level(table, site, target, original);
  TRY(edit_level(table, site, level, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * servers, servers_to_edit(table, doc, site, level, original));
    if (table.absent && !has_name(table, *servers, original)) return err(table.absent(original));
    // A rename never writes over another server.
    if (name != original && has_name(table, *servers, name)) return err(taken_text(table, name));
    if (in_records(table)) {
      // The first record of the name is taken. Where the table allows an absent original, a new
      // record is appended; insert returns its iterator, as the old end is no longer valid.
      auto it = std::find_if(servers->begin(), servers->end(),
                             [&](const Json& e) { return names_record(table, e, original); });
      if (it == servers->end()) it = servers->insert(servers->end(), Json::object());
      reshape(*it);
      (*it)[table.record_name_key] = name;
      return ok_unit();
    }
    // An original that is missing, or stored as something other than an object, starts from {}.
    // The entry is copied out before the erase, and erasing by the old name keeps a rename from
    // leaving two entries.
    Json entry = Json::object();
    if (servers->contains(original)) {
      if ((*servers)[original].is_object()) entry = (*servers)[original];
      servers->erase(original);
    }
    const Json old_entry = table.carry ? entry : Json();
    reshape(entry);
    (*servers)[name] = std::move(entry);
    // A table with carry handles renames there too: follow is not called for it.
    if (table.carry) return table.carry(doc, site, original, name, old_entry);
    if (table.follow && name != original) return table.follow(doc, original, name);
    return ok_unit();
  }));
  if (table.after_change) return table.after_change(site, level);
  return ok_unit();
}

Status<> after_change(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target) {
  if (!table.after_change) return ok_unit();
  return table.after_change(site_of(hosts, target), target.project_scope() ? Level::Project : Level::User);
}

Status<> toggle_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name, bool disabled) {
  const ListSite site = site_of(hosts, target);
  const Level level = edited_level(table, site, target, name);
  TRY(table.toggle(site, level, name, disabled));
  if (table.after_change) return table.after_change(site, level);
  return ok_unit();
}

Status<> remove_server(const RemoteShells& hosts, const McpListTable& table, const McpTarget& target,
                       const std::string& name) {
  const ListSite site = site_of(hosts, target);
  const Level level = edited_level(table, site, target, name);
  TRY(edit_level(table, site, level, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * servers, servers_to_edit(table, doc, site, level, name));
    // In a record list all namesakes go: removing a from a, b, a counts 2 and leaves b. Since
    // erase returns the next element, the loop steps forward only past records it keeps.
    size_t dropped = 0;
    if (!in_records(table)) dropped = servers->erase(name);
    else
      for (auto it = servers->begin(); it != servers->end();)
        if (names_record(table, *it, name)) it = servers->erase(it), ++dropped;
        else ++it;
    // Without absent, removing a name that is not there succeeds, and follow still runs for it.
    if (dropped == 0 && table.absent) return err(table.absent(name));
    if (table.follow) return table.follow(doc, name, std::nullopt);
    return ok_unit();
  }));
  if (table.after_remove) table.after_remove(site, level, name);
  return ok_unit();
}

}  // namespace brinvel::mcp_servers
