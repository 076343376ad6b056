#include "mcp_servers/codex.h"

#include "codex_config/files.h"
#include "codex_config/remote.h"
#include "codex_config/toml_json.h"

namespace brinvel::mcp_servers {

namespace {

constexpr const char* kCodexServers = "mcp_servers";

// The part of config.toml the list reads and edits, as a JSON document.
Json codex_servers_document(const toml::table& t) {
  Json doc = Json::object();
  if (const toml::node* servers = t.get(kCodexServers)) doc[kCodexServers] = codex_config::json_of_toml(*servers);
  return doc;
}

// A file that does not parse is refused, on this machine and on a host.
Result<Json> codex_load(const ListSite& site, Level) {
  toml::table t;
  if (site.where.is_remote()) {
    TRY_ASSIGN(auto shell, codex_config::codex_host_shell(&site.hosts, site.where.host()));
    TRY_ASSIGN(t, codex_config::read_remote_codex_config(*shell));
  } else {
    TRY_ASSIGN(t, codex_config::load_config_for_read());
  }
  return codex_servers_document(t);
}

// On this machine through the guarded update of config.toml (a change another
// writer makes meanwhile is kept, an edit that changes nothing writes
// nothing); on a host through its shell. The rest of the file stays as it was.
Status<> codex_store(const ListSite& site, Level, const DocumentEdit& edit) {
  const codex_config::TableEdit apply = [&](toml::table& t) -> Status<> {
    Json doc = codex_servers_document(t);
    TRY(edit(doc));
    codex_config::put_json_in_toml(t, kCodexServers, doc.value(kCodexServers, Json()));
    return ok_unit();
  };
  if (site.where.is_remote()) {
    TRY_ASSIGN(auto shell, codex_config::codex_host_shell(&site.hosts, site.where.host()));
    TRY_ASSIGN(auto t, codex_config::read_remote_codex_config(*shell));
    TRY(apply(t));
    return codex_config::write_remote_codex_config(*shell, t);
  }
  auto written = codex_config::update_codex_config_toml(apply);
  if (!written.ok()) return written.error();
  return ok_unit();
}

// Off as Codex reads it, or by the key earlier versions wrote.
bool codex_off(const Json& e) {
  auto is = [&](const char* key, bool value) {
    return e.contains(key) && e[key].is_boolean() && e[key].get<bool>() == value;
  };
  return e.is_object() && (is("enabled", false) || is("disabled", true));
}

// Codex sends the headers of an HTTP server from "http_headers"; "headers",
// which earlier versions of this program wrote, it ignores.
constexpr const char* kCodexHeaders = "http_headers";

McpServerInfoCamel codex_read(const std::string& name, const Json& e, const std::string& scope) {
  auto info = server_info_of(name, e, scope, codex_off(e));
  if (e.is_object() && e.contains(kCodexHeaders)) {
    auto sent = string_members(e[kCodexHeaders]);
    // What Codex sends wins over an ignored entry of the same name.
    for (auto& [k, v] : info.headers) sent.emplace(k, v);
    info.headers = std::move(sent);
  }
  return camel(std::move(info));
}

bool codex_listed(const Json& e) { return e.is_object(); }

Json codex_new_entry(const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) {
    Json e = compact_stdio_entry(s->command, s->args, s->env);
    e["type"] = "stdio";
    return e;
  }
  const auto& h = std::get<HttpServer>(server);
  Json e = http_entry(h.server_type, h.url, {});
  if (!h.headers.empty()) e[kCodexHeaders] = json_of(h.headers);
  return e;
}

// The entry is written afresh; a server that was off stays off.
void codex_reshape(Json& e, const ServerSpec& server) {
  const bool off = codex_off(e);
  e = codex_new_entry(server);
  if (off) e["enabled"] = false;
}

Status<> codex_toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  return edit_level(codex_mcp_list(), site, level, [&](Json& doc) -> Status<> {
    if (!doc.contains(kCodexServers) || !doc[kCodexServers].is_object()) return err("未找到 mcp_servers 配置");
    Json& servers = doc[kCodexServers];
    if (!servers.contains(name) || !servers[name].is_object()) return err(missing_msg(name));
    // Codex reads "enabled"; a "disabled" of an older write means nothing to it and goes.
    Json& e = servers[name];
    e.erase("disabled");
    if (disabled) e["enabled"] = false;
    else e.erase("enabled");
    return ok_unit();
  });
}

}  // namespace

const McpListTable& codex_mcp_list() {
  static const McpListTable table{.file = nullptr,
                                  .read = codex_read,
                                  .new_entry = codex_new_entry,
                                  .reshape = codex_reshape,
                                  .toggle = codex_toggle,
                                  .servers_key = kCodexServers,
                                  .kind_key = kSnakeKindKey,
                                  .answers_scope = false,
                                  .check = check_entry,
                                  .taken = exists_msg,
                                  .absent = missing_msg,
                                  .no_servers = "未找到 mcp_servers 配置",
                                  .bad_servers = "mcp_servers 格式错误",
                                  .listed = codex_listed,
                                  .load = codex_load,
                                  .store = codex_store};
  return table;
}

}  // namespace brinvel::mcp_servers
