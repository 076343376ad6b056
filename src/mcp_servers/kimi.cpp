/*
 * Supplies the list engine's table for Kimi's mcp.json, at user or project level, and a few direct
 * helpers for this machine's user file. An entry's kind is not stored as such: kimi_server_info
 * derives it from command, transport and url, so the writing functions must keep those keys
 * consistent. Helpers that change the file go through edit_level with the same table.
 */
#include "mcp_servers/kimi.h"

#include "agents/paths.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

Result<AgentFile> kimi_file(const ListSite& site, Level level) {
  AgentFile f{.local = {}, .remote = {}, .remote_is_expression = false, .label = "mcp.json", .final_newline = true};
  // Project level is decided first and fills both paths, so it serves this machine and a host
  // alike.
  if (level == Level::Project) {
    const std::string project = site.project.value_or("");
    TRY(fs::check_project_path(project));
    f.local = stdfs::path(project) / ".kimi-code" / "mcp.json";
    f.remote = project_file_on_host(project, ".kimi-code/mcp.json");
  } else if (site.where.is_remote()) {
    f.remote = std::string(agents::kKimiRemoteHome) + "/mcp.json";
    // The user path on a host starts from kKimiRemoteHome, so it is marked as an expression; the
    // project path above is plain text.
    f.remote_is_expression = true;
  } else {
    TRY_ASSIGN(f.local, kimi_mcp_config_path());
  }
  return f;
}

Json kimi_new_entry(const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) return compact_stdio_entry(s->command, s->args, s->env);
  const auto& h = std::get<HttpServer>(server);
  Json e = Json::object();
  e["url"] = h.url;
  // Only sse is written out; a url without a transport reads back as http.
  if (h.server_type == "sse") e["transport"] = "sse";
  if (!h.headers.empty()) e["headers"] = json_of(h.headers);
  return e;
}

// Edits the entry in place, so keys not named here survive: a server with "enabled": false stays
// off after an update.
void kimi_reshape(Json& e, const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) {
    for (auto k : {"url", "transport", "headers"}) e.erase(k);
    put_stdio_fields(e, s->command, s->args, s->env);
    return;
  }
  const auto& h = std::get<HttpServer>(server);
  // A leftover command would make kimi_server_info report the remote server as stdio.
  for (auto k : {"command", "args", "env"}) e.erase(k);
  e["url"] = h.url;
  if (h.server_type == "sse") e["transport"] = "sse";
  else e.erase("transport");
  if (h.headers.empty()) e.erase("headers");
  else e["headers"] = json_of(h.headers);
}

// Off is written as "enabled": false, the value kimi_server_info looks for.
Status<> kimi_toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  return toggle_entry_key(kimi_mcp_list(), site, level, name, "enabled", false, disabled);
}

}  // namespace

const McpListTable& kimi_mcp_list() {
  static const McpListTable table{.file = kimi_file,
                                  .read = kimi_server_info,
                                  .new_entry = kimi_new_entry,
                                  .reshape = kimi_reshape,
                                  .toggle = kimi_toggle};
  return table;
}

Result<stdfs::path> kimi_mcp_config_path() {
  TRY_ASSIGN(auto home, agents::kimi_code_home_dir());
  return home / "mcp.json";
}

std::string kimi_mcp_config_path_string() {
  auto p = kimi_mcp_config_path();
  return p.ok() ? text::lossy_utf8(p->string()) : std::string();
}

McpServerInfoCamel kimi_server_info(const std::string& name, const Json& e, const std::string& scope) {
  McpServerInfoCamel i;
  i.name = name;
  i.scope = scope;
  // Set before the object test so that a malformed entry still yields a record with a kind.
  i.server_type = "stdio";
  if (!e.is_object()) return i;
  read_shared_members(i, e);
  i.disabled = e.contains("enabled") && e["enabled"] == false;
  const bool sse = e.contains("transport") && e["transport"] == "sse";
  // The command wins over everything: with a command and a url the kind is "stdio". Without a
  // command, transport "sse" gives "sse", a url alone "http", and neither "stdio".
  i.server_type = !i.command.empty() ? "stdio" : sse ? "sse" : !i.url.empty() ? "http" : "stdio";
  return i;
}

Result<std::vector<McpServerInfoCamel>> list_kimi_user_mcp_servers() {
  // Asked for its error alone: an unknown home directory is reported before any listing.
  TRY(kimi_mcp_config_path());
  return list_servers(no_hosts(), kimi_mcp_list(), McpTarget{});
}

bool kimi_has_mcp_entry(const std::string& name) {
  auto l = list_kimi_user_mcp_servers();
  // A list that cannot be read counts as not having the entry.
  if (!l.ok()) return false;
  return std::any_of(l->begin(), l->end(), [&](const McpServerInfoCamel& i) { return i.name == name; });
}

Status<> kimi_remove_mcp_entry(const std::string& name) {
  return edit_level(kimi_mcp_list(), this_machine(), Level::User, [&](Json& doc) -> Status<> {
    // Erasing a name that is not there is no error, so a repeated removal succeeds.
    server_map(doc).erase(name);
    return ok_unit();
  });
}

// Writes the companion's entry to the user file and returns that file's path as text. Settings on
// an earlier entry of that name, "enabled" included, are not kept.
Result<std::string> kimi_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                            const std::string& entry_name, const std::string& endpoint_file) {
  if (blank(entry_name)) return err("服务器名称不能为空");
  Json e = Json::object();
  e["command"] = text::lossy_utf8(companion_path);
  // The endpoint file and token reach the started command through its environment, not its
  // arguments.
  e["env"] = Json{{"BRINVEL_RPC_ENDPOINT", text::lossy_utf8(endpoint_file)}, {"BRINVEL_TOKEN", token}};
  // One read-modify-write: the earlier entry of that name is replaced whole.
  TRY(edit_level(kimi_mcp_list(), this_machine(), Level::User, [&](Json& doc) -> Status<> {
    server_map(doc)[entry_name] = e;
    return ok_unit();
  }));
  return kimi_mcp_config_path_string();
}

}  // namespace brinvel::mcp_servers
