/*
 * Keeps Pi's MCP servers as an array of records in one JSON file, on this machine or on a remote
 * workspace's host, and edits it through the shared list engine. pi_mcp_list gives the engine
 * pi_load and pi_store instead of a file; both pass the text through parse_list, which keeps the
 * records read_pi_server accepts. The public functions turn a workspace into a target without
 * project or scope, and the file is the same for either level. After an addition, update or switch
 * the engine runs install_bridge; an import holds that back and asks for it once at the end.
 */
#include "mcp_servers/pi.h"

#include <algorithm>

#include "agents/paths.h"
#include "agent_config/pi_bridge.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

constexpr const char* kPiLabel = "Pi MCP 配置";

std::string remote_list_path() { return std::string(agents::kPiRemoteAgentDir) + "/pi-mcp-servers.json"; }

Result<AgentFile> pi_list_file(const Where& w) {
  // This machine's home is needed on either side, as every other Pi path.
  TRY_ASSIGN(auto local, agents::pi_mcp_servers_path());
  AgentFile f{.local = local, .remote = {}, .remote_is_expression = false, .label = kPiLabel, .final_newline = true};
  if (w.is_remote()) {
    f.remote = remote_list_path();
    f.remote_is_expression = true;
  }
  return f;
}

std::string shown_path(const Where& w, const AgentFile& f) { return w.is_remote() ? f.remote : f.local.string(); }

// A file that does not parse stops every command: an edit must never start
// from an empty list and write it over the user's servers. The list is what
// Pi's records read from it, saved again as nothing but those records.
Result<Json> parse_list(const std::optional<std::string>& text, const Where& w, const AgentFile& f) {
  Json servers = Json::array();
  Json out = Json{{"servers", servers}};
  // A missing or blank file is an empty list, so a first addition can start from it; `out` already
  // holds an empty servers array for the early returns.
  if (!text || blank(*text)) return out;
  auto read = parse_json(*text);
  if (!read.ok())
    return err("Pi 的 MCP 配置格式有误，为避免覆盖已中止读取：" + read.error().text() + "（文件：" +
               shown_path(w, f) + "）");
  Json doc = std::move(read).value();
  if (!doc.is_object() || !doc.contains("servers") || !doc["servers"].is_array()) return out;
  // Records that do not read are left out without an error, and members the record type lacks are
  // lost: {"servers":[{"name":"a","x":1},{"command":"c"}]} gives one record, a, without x.
  for (auto& e : doc["servers"])
    if (auto s = read_pi_server(e); s.ok()) servers.push_back(Json(*s));
  out["servers"] = std::move(servers);
  return out;
}

Result<Json> pi_load(const ListSite& site, Level) {
  TRY_ASSIGN(auto f, pi_list_file(site.where));
  TRY_ASSIGN(auto text, read_text(site.hosts, site.where, f));
  return parse_list(text, site.where, f);
}

Status<> pi_store(const ListSite& site, Level, const DocumentEdit& edit) {
  TRY_ASSIGN(auto f, pi_list_file(site.where));
  // The edit runs on the text current at the time of writing, and an error from parsing or from
  // the edit itself is returned in place of new text.
  return edit_text(site.hosts, site.where, f, [&](const std::optional<std::string>& current) -> Result<std::string> {
    TRY_ASSIGN(auto doc, parse_list(current, site.where, f));
    TRY(edit(doc));
    return document_text(doc, true);
  });
}

McpServerInfoCamel pi_read(const std::string& name, const Json& e, const std::string& scope) {
  auto r = read_pi_server(e);
  PiMcpServerInfo p = r.ok() ? std::move(*r) : PiMcpServerInfo{.name = name};
  return McpServerInfoCamel{p.name, p.command, p.args, p.env, p.disabled, scope, p.server_type, p.url, p.headers};
}

PiMcpServerInfo pi_record(const ServerSpec& server) {
  // disabled is left at its default; on an update replace_record puts the stored value back.
  PiMcpServerInfo p{.name = name_of(server)};
  if (auto* s = std::get_if<StdioServer>(&server)) {
    p.command = s->command;
    p.args = s->args;
    p.env = s->env;
  } else {
    const auto& h = std::get<HttpServer>(server);
    p.server_type = h.server_type;
    p.url = h.url;
    p.headers = h.headers;
  }
  return p;
}

// An update replaces the record and never switches the server on or off.
void replace_record(Json& e, const PiMcpServerInfo& server) {
  // Read before the record is overwritten: a stored disabled of true stays true even when the
  // incoming server says false. A record just made as {} gives false.
  const bool disabled = e.is_object() && e.value("disabled", false);
  e = Json(server);
  e["disabled"] = disabled;
}

Json pi_new_entry(const ServerSpec& server) { return Json(pi_record(server)); }
void pi_reshape(Json& e, const ServerSpec& server) { replace_record(e, pi_record(server)); }
// Takes the place of the engine's own check and ignores whether it is an update, so a blank url is
// refused there too.
Status<> pi_check(const ServerSpec& server, bool) { return validate_pi_mcp_server(pi_record(server)); }

// The first record of a name is the one Pi serves.
Status<> pi_toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  return edit_level(pi_mcp_list(), site, level, [&](Json& doc) -> Status<> {
    for (auto& e : server_map(pi_mcp_list(), doc))
      if (e.is_object() && e.contains("name") && e["name"] == name) {
        e["disabled"] = disabled;
        return ok_unit();
      }
    return err("未找到服务器: " + name);
  });
}

std::string taken_name(const std::string& name) { return "已存在同名服务器: " + name; }
std::string absent_name(const std::string& name) { return "未找到服务器: " + name; }

// The list is saved already; a failure here is reported and the list stays.
Status<> install_bridge(const ListSite& site, Level) {
  return agent_config::ensure_pi_bridge_extension(&site.hosts, site.where.to_string());
}

McpTarget pi_target(const OptText& ws) { return McpTarget{where_of(ws), std::nullopt, std::nullopt}; }

// A missing member leaves the default in `out`; one that is there must decode, and the error then
// names the key.
template <class T>
Status<> take(const Json& v, const char* key, T& out) {
  if (!v.contains(key)) return ok_unit();
  auto r = decode<T>(v[key]);
  if (!r.ok()) return json_detail::in_field(std::move(r).error(), key);
  out = std::move(*r);
  return ok_unit();
}

}  // namespace

Result<PiMcpServerInfo> read_pi_server(const Json& v) {
  if (!v.is_object()) return err("PiMcpServerInfo 不是对象");
  // take would let a missing name pass as the default, so the one required member is tested here.
  // {"name":"a"} alone is enough for a record.
  if (!v.contains("name")) return err("missing field `name`");
  PiMcpServerInfo s;
  TRY(take(v, "name", s.name));
  TRY(take(v, "command", s.command));
  TRY(take(v, "args", s.args));
  TRY(take(v, "env", s.env));
  TRY(take(v, "disabled", s.disabled));
  TRY(take(v, "serverType", s.server_type));
  TRY(take(v, "url", s.url));
  TRY(take(v, "headers", s.headers));
  return s;
}

Status<> validate_pi_mcp_server(const PiMcpServerInfo& s) {
  if (blank(s.name)) return err("服务器名称不能为空");
  // unsigned char keeps isalnum within its defined range, and the 0x80 limit shuts out letters a
  // locale might add. "my-server_1" passes; "my server" and "a.b" do not.
  for (unsigned char c : s.name)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_')
      return err("服务器名称只能包含字母、数字、连字符和下划线");
  if (s.server_type == "stdio") {
    if (blank(s.command)) return err("stdio 类型必须填写启动命令");
    TRY(fits_agents(s.env, {}));
  } else if (s.server_type == "http" || s.server_type == "sse") {
    if (blank(s.url)) return err("http / sse 类型必须填写服务器地址");
    // The test runs on a trimmed copy and s.url itself is not changed, so spaces around the
    // address are accepted, while an upper-case scheme is refused because case counts.
    auto url = text::trim(s.url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return err("服务器地址需以 http:// 或 https:// 开头");
    TRY(fits_agents({}, s.headers));
  } else {
    return err("不支持的服务器类型: " + s.server_type);
  }
  return ok_unit();
}

const McpListTable& pi_mcp_list() {
  // file may be null because the engine uses load and store when they are set. The initializers
  // have to keep the order in which McpListTable declares its members, as C++ requires.
  static const McpListTable table{.file = nullptr,
                                  .read = pi_read,
                                  .new_entry = pi_new_entry,
                                  .reshape = pi_reshape,
                                  .toggle = pi_toggle,
                                  .servers_key = "servers",
                                  .answers_scope = false,
                                  .check = pi_check,
                                  .taken = taken_name,
                                  .absent = absent_name,
                                  .load = pi_load,
                                  .store = pi_store,
                                  .record_name_key = "name",
                                  .after_change = install_bridge};
  return table;
}

Result<std::vector<PiMcpServerInfo>> list_pi_mcp_servers(const RemoteShells& hosts, const OptText& ws) {
  TRY_ASSIGN(auto listed, list_servers(hosts, pi_mcp_list(), pi_target(ws)));
  std::vector<PiMcpServerInfo> out;
  for (auto& i : listed)
    out.push_back(PiMcpServerInfo{std::move(i.name), std::move(i.command), std::move(i.args), std::move(i.env),
                                  i.disabled, std::move(i.server_type), std::move(i.url), std::move(i.headers)});
  return out;
}

Status<> add_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const PiMcpServerInfo& server) {
  TRY(validate_pi_mcp_server(server));
  // Json(server) carries the caller's disabled value, so a server can be added switched off; an
  // update keeps the stored one instead.
  return add_entry(hosts, pi_mcp_list(), pi_target(ws), server.name, Json(server));
}

Status<> update_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                              const PiMcpServerInfo& server) {
  TRY(validate_pi_mcp_server(server));
  return update_entry(hosts, pi_mcp_list(), pi_target(ws), original, server.name,
                      [&](Json& e) { replace_record(e, server); });
}

Status<> toggle_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name, bool disabled) {
  return toggle_server(hosts, pi_mcp_list(), pi_target(ws), name, disabled);
}

Status<> remove_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name) {
  return remove_server(hosts, pi_mcp_list(), pi_target(ws), name);
}

Result<PiMcpImportResult> import_pi_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                const std::vector<PiMcpServerInfo>& servers) {
  const McpTarget target = pi_target(ws);
  // Read once, before anything is added. With a stored, importing a, b, b skips a, adds the first
  // b, and gets the second refused by add_entry as a taken name, so it lands in errors.
  TRY_ASSIGN(auto existing, list_pi_mcp_servers(hosts, ws));
  PiMcpImportResult out;
  for (auto& s : servers) {
    if (std::any_of(existing.begin(), existing.end(), [&](const PiMcpServerInfo& e) { return e.name == s.name; })) {
      out.skipped.push_back(s.name);
      continue;
    }
    Status<> added = validate_pi_mcp_server(s);
    // One bridge write for the whole import, below.
    if (added.ok()) added = add_entry(hosts, pi_mcp_list(), target, s.name, Json(s), false);
    if (added.ok()) out.imported.push_back(s.name);
    else out.errors.push_back(s.name + "：" + added.error().text());
  }
  if (!out.imported.empty()) {
    TRY(after_change(hosts, pi_mcp_list(), target));
  }
  return out;
}

// For a remote workspace the answer is built without asking the host; "" means this machine's path
// could not be found.
std::string get_pi_mcp_config_path(const OptText& ws) {
  if (where_of(ws).is_remote()) return remote_list_path();
  auto p = agents::pi_mcp_servers_path();
  return p.ok() ? text::lossy_utf8(p->string()) : std::string();
}

}  // namespace brinvel::mcp_servers
