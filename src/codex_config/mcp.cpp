/*
 * Lists, adds, changes, switches on or off and removes the tables under mcp_servers, in this
 * machine's config.toml or a remote host's. The list goes through read_table; the writers pass a
 * lambda to edit_table, which loads the table, runs the lambda on it and saves the result. A
 * lambda that returns an error ends the operation before the save, so its checks can sit next to
 * the changes they guard. Entries are built as complete TOML tables first and put in place
 * afterwards, while a toggle alters the stored entry itself.
 */
#include "codex_config/mcp.h"

#include <algorithm>

#include "codex_config/accounts.h"
#include "codex_config/files.h"
#include "codex_config/remote.h"

namespace brinvel::codex_config {

namespace {

// The workspace's table; writers refuse a file they cannot parse (a remote
// host's included: its reader refuses text that does not parse).
Result<toml::table> read_table(const OptWs& ws) {
  // A workspace without an id counts as "local" and falls through to this machine's file.
  if (auto host = remote::remote_host_of(ws.id.value_or("local"))) {
    TRY_ASSIGN(auto shell, codex_host_shell(ws.hosts, *host));
    return read_remote_codex_config(*shell);
  }
  // A missing local file reads as an empty table, so the list is then empty and not an error.
  return load_config_for_read();
}

// A read-modify-write of the workspace's table: on this machine through the
// guarded update (another writer's change made meanwhile is kept, an edit
// that changes nothing writes nothing), on a host through its shell.
Status<> edit_table(const OptWs& ws, const TableEdit& edit) {
  if (auto host = remote::remote_host_of(ws.id.value_or("local"))) {
    TRY_ASSIGN(auto shell, codex_host_shell(ws.hosts, *host));
    TRY_ASSIGN(auto t, read_remote_codex_config(*shell));
    // The edit works on the table in memory; when it fails, TRY returns here and the host's file
    // is not written.
    TRY(edit(t));
    return write_remote_codex_config(*shell, t);
  }
  // The answer whether the file was written is dropped: an edit that changed nothing is a success
  // to the callers.
  auto written = update_codex_config_toml(edit);
  if (!written.ok()) return written.error();
  return ok_unit();
}

// Off as Codex reads it ("enabled = false"), or by the "disabled = true" earlier versions wrote.
bool entry_disabled(const toml::table& e) {
  // The is_boolean test keeps out values that would merely convert to a bool, so "enabled = 0"
  // does not switch an entry off.
  if (auto v = e["enabled"].value<bool>(); v && e["enabled"].is_boolean() && !*v) return true;
  // Reached also when "enabled" is true: an entry with "enabled = true" and "disabled = true"
  // counts as off. The type test comes first, so the optional is not dereferenced empty.
  return e["disabled"].is_boolean() && *e["disabled"].value<bool>();
}

std::string exists_msg(const std::string& n) { return "Server \"" + n + "\" 已存在"; }
std::string missing_msg(const std::string& n) { return "Server \"" + n + "\" 不存在"; }

toml::table string_table(const StringMap& m) {
  toml::table t;
  for (auto& [k, v] : m) t.insert_or_assign(k, v);
  return t;
}

// Empty args and env leave their keys out. Since update_entry replaces the whole table, passing an
// empty list there removes the key that was stored.
toml::table stdio_entry(const std::string& command, const std::vector<std::string>& args, const StringMap& env) {
  toml::table e;
  e.insert_or_assign("command", command);
  e.insert_or_assign("type", "stdio");
  if (!args.empty()) {
    toml::array a;
    for (auto& s : args) a.push_back(s);
    e.insert_or_assign("args", std::move(a));
  }
  if (!env.empty()) e.insert_or_assign("env", string_table(env));
  return e;
}

// The type is stored as given; empty headers leave no "headers" key.
toml::table http_entry(const std::string& type, const std::string& url, const StringMap& headers) {
  toml::table e;
  e.insert_or_assign("type", type);
  e.insert_or_assign("url", url);
  if (!headers.empty()) e.insert_or_assign("headers", string_table(headers));
  return e;
}

// Anything but a table, a missing key included, gives an empty map, and values that are not
// strings are left out: { A = "x", B = 1 } gives just A.
StringMap strings_of(const toml::node_view<toml::node>& v) {
  StringMap out;
  if (auto* t = v.as_table())
    for (auto&& [k, val] : *t)
      if (auto s = val.value<std::string>(); s && val.is_string()) out[std::string(k.str())] = *s;
  return out;
}

// Adds and never replaces: a name already taken is an error. The lambda copies `entry` and does
// not move from it, so running it again would insert the same content.
Status<> add_entry(const OptWs& ws, const std::string& name, toml::table entry) {
  return edit_table(ws, [&](toml::table& t) -> Status<> {
    if (!t.contains("mcp_servers")) t.insert("mcp_servers", toml::table{});
    auto* servers = t["mcp_servers"].as_table();
    // The key exists by now, so null means that it holds something other than a table, such as
    // "mcp_servers = 3".
    if (!servers) return err("mcp_servers 格式错误");
    // Checked by hand because insert leaves an existing key as it is, and the new settings would
    // be lost without an error.
    if (servers->contains(name)) return err(exists_msg(name));
    servers->insert(name, entry);
    return ok_unit();
  });
}

// Replaces the entry whole and renames it when the names differ. Keys of the old table do not
// carry over, except that an entry that was off stays off.
Status<> update_entry(const OptWs& ws, const std::string& original, const std::string& name, toml::table entry) {
  return edit_table(ws, [&](toml::table& t) -> Status<> {
    auto* servers = t["mcp_servers"].as_table();
    if (!servers) return err("未找到 mcp_servers 配置");
    if (!servers->contains(original)) return err(missing_msg(original));
    // Keeping the name is allowed; renaming "a" to "b" while "b" exists is refused, as it would
    // overwrite "b".
    if (name != original && servers->contains(name)) return err(exists_msg(name));
    bool was_disabled = false;
    // Must be read before the erase below, which destroys the table `old` points to.
    if (auto* old = (*servers)[original].as_table()) was_disabled = entry_disabled(*old);
    servers->erase(original);
    toml::table next = entry;
    // Written in the form Codex reads, so an entry that was off by "disabled = true" comes out
    // with "enabled = false".
    if (was_disabled) next.insert_or_assign("enabled", false);
    servers->insert_or_assign(name, std::move(next));
    return ok_unit();
  });
}

}  // namespace

// Turns the stored tables into rows and tolerates odd content: an entry that is not a table is
// skipped, and a field of the wrong type keeps its default.
Result<std::vector<CodexMcpServerInfo>> list_codex_mcp_servers(const OptWs& ws) {
  TRY_ASSIGN(auto t, read_table(ws));
  std::vector<CodexMcpServerInfo> out;
  auto* servers = t["mcp_servers"].as_table();
  if (!servers) return out;
  for (auto&& [k, v] : *servers) {
    auto* e = v.as_table();
    if (!e) continue;
    CodexMcpServerInfo i;
    i.name = std::string(k.str());
    auto view = toml::node_view<toml::node>(v);
    if ((*e)["command"].is_string()) i.command = *(*e)["command"].value<std::string>();
    // Arguments that are not strings are dropped and the rest close up: ["-p", 8080, "-v"] is
    // listed as ["-p", "-v"].
    if (auto* a = (*e)["args"].as_array())
      for (auto& x : *a)
        if (x.is_string()) i.args.push_back(*x.value<std::string>());
    i.env = strings_of(view["env"]);
    i.disabled = entry_disabled(*e);
    // A stated type wins. Without one the command decides: an entry with just a url is "http", one
    // with a command is "stdio".
    if ((*e)["type"].is_string()) i.server_type = *(*e)["type"].value<std::string>();
    else i.server_type = i.command.empty() ? "http" : "stdio";
    if ((*e)["url"].is_string()) i.url = *(*e)["url"].value<std::string>();
    i.headers = strings_of(view["headers"]);
    out.push_back(std::move(i));
  }
  // Compares bytes, so "Zed" comes before "alpha".
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

Status<> add_codex_mcp_server(const OptWs& ws, const std::string& name, const std::string& command,
                              const std::vector<std::string>& args, const StringMap& env) {
  // Arguments are checked before the workspace is touched, so a bad call reads and writes nothing.
  if (name.empty()) return err("Server 名称不能为空");
  if (command.empty()) return err("命令不能为空");
  return add_entry(ws, name, stdio_entry(command, args, env));
}

Status<> add_http_codex_mcp_server(const OptWs& ws, const std::string& name, const std::string& server_type,
                                   const std::string& url, const StringMap& headers) {
  if (name.empty()) return err("Server 名称不能为空");
  if (url.empty()) return err("URL 不能为空");
  return add_entry(ws, name, http_entry(server_type, url, headers));
}

Status<> update_codex_mcp_server(const OptWs& ws, const std::string& original, const std::string& name,
                                 const std::string& command, const std::vector<std::string>& args,
                                 const StringMap& env) {
  return update_entry(ws, original, name, stdio_entry(command, args, env));
}

Status<> update_http_codex_mcp_server(const OptWs& ws, const std::string& original, const std::string& name,
                                      const std::string& server_type, const std::string& url,
                                      const StringMap& headers) {
  // `original` needs no check of its own: a name that is not there is refused in update_entry.
  if (name.empty()) return err("Server 名称不能为空");
  if (url.empty()) return err("URL 不能为空");
  return update_entry(ws, original, name, http_entry(server_type, url, headers));
}

// Changes the entry in place, so its command, args, env and other keys survive, unlike an update.
// Switching on leaves neither key behind, since an entry without them counts as on.
Status<> toggle_codex_mcp_server(const OptWs& ws, const std::string& name, bool disabled) {
  return edit_table(ws, [&](toml::table& t) -> Status<> {
    auto* servers = t["mcp_servers"].as_table();
    if (!servers) return err("未找到 mcp_servers 配置");
    // The lookup creates nothing; a missing name and an entry that is not a table give the same
    // error.
    auto* e = (*servers)[name].as_table();
    if (!e) return err(missing_msg(name));
    // Codex reads "enabled"; a "disabled" key of an older write means nothing to it and goes.
    e->erase("disabled");
    if (disabled)
      e->insert_or_assign("enabled", false);
    else
      e->erase("enabled");
    return ok_unit();
  });
}

Status<> remove_codex_mcp_server(const OptWs& ws, const std::string& name) {
  return edit_table(ws, [&](toml::table& t) -> Status<> {
    auto* servers = t["mcp_servers"].as_table();
    if (!servers) return err("未找到 mcp_servers 配置");
    // Nothing erased means the name was not there, which is reported and not taken as done.
    if (!servers->erase(name)) return err(missing_msg(name));
    return ok_unit();
  });
}

}  // namespace brinvel::codex_config
