#include "mcp_servers/pi.h"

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
// from an empty list and write it over the user's servers.
Result<std::vector<PiMcpServerInfo>> parse_list(const std::optional<std::string>& text, const Where& w,
                                                const AgentFile& f) {
  std::vector<PiMcpServerInfo> out;
  if (!text || blank(*text)) return out;
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const std::exception& e) {
    return err(std::string("Pi 的 MCP 配置格式有误，为避免覆盖已中止读取：") + e.what() + "（文件：" +
               shown_path(w, f) + "）");
  }
  if (!doc.is_object() || !doc.contains("servers") || !doc["servers"].is_array()) return out;
  for (auto& e : doc["servers"])
    if (auto s = read_pi_server(e); s.ok()) out.push_back(std::move(*s));
  return out;
}

std::string list_text(const std::vector<PiMcpServerInfo>& list) {
  Json servers = Json::array();
  for (auto& s : list) servers.push_back(Json(s));
  return document_text(Json{{"servers", servers}}, true);
}

using ListEdit = std::function<Status<>(std::vector<PiMcpServerInfo>&)>;

Status<> edit_list(const RemoteShells& hosts, const Where& w, const ListEdit& change) {
  TRY_ASSIGN(auto f, pi_list_file(w));
  return edit_text(hosts, w, f, [&](const std::optional<std::string>& current) -> Result<std::string> {
    TRY_ASSIGN(auto list, parse_list(current, w, f));
    TRY(change(list));
    return list_text(list);
  });
}

std::string workspace_text(const OptText& ws) { return ws.value_or("local"); }

// The list is saved already; a failure here is reported and the list stays.
Status<> install_bridge(const RemoteShells& hosts, const OptText& ws) {
  return agent_config::ensure_pi_bridge_extension(&hosts, workspace_text(ws));
}

bool has_name(const std::vector<PiMcpServerInfo>& l, const std::string& name) {
  return std::any_of(l.begin(), l.end(), [&](const PiMcpServerInfo& s) { return s.name == name; });
}

Status<> pi_add_entry(const RemoteShells& hosts, const Where& w, const PiMcpServerInfo& server) {
  TRY(validate_pi_mcp_server(server));
  return edit_list(hosts, w, [&](std::vector<PiMcpServerInfo>& list) -> Status<> {
    if (has_name(list, server.name)) return err("已存在同名服务器: " + server.name);
    list.push_back(server);
    return ok_unit();
  });
}

template <class T>
Status<> take(const Json& v, const char* key, T& out) {
  if (!v.contains(key)) return ok_unit();
  auto r = decode<T>(v[key]);
  if (!r.ok()) return r.error();
  out = std::move(*r);
  return ok_unit();
}

}  // namespace

Result<PiMcpServerInfo> read_pi_server(const Json& v) {
  if (!v.is_object()) return err("PiMcpServerInfo 不是对象");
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
  for (unsigned char c : s.name)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_')
      return err("服务器名称只能包含字母、数字、连字符和下划线");
  if (s.server_type == "stdio") {
    if (blank(s.command)) return err("stdio 类型必须填写启动命令");
  } else if (s.server_type == "http" || s.server_type == "sse") {
    if (blank(s.url)) return err("http / sse 类型必须填写服务器地址");
    auto url = text::trim(s.url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return err("服务器地址需以 http:// 或 https:// 开头");
  } else {
    return err("不支持的服务器类型: " + s.server_type);
  }
  return ok_unit();
}

Result<std::vector<PiMcpServerInfo>> list_pi_mcp_servers(const RemoteShells& hosts, const OptText& ws) {
  auto w = where_of(ws);
  TRY_ASSIGN(auto f, pi_list_file(w));
  TRY_ASSIGN(auto text, read_text(hosts, w, f));
  return parse_list(text, w, f);
}

Status<> add_pi_mcp_server(const RemoteShells& hosts, const OptText& ws,
                           const PiMcpServerInfo& server) {
  TRY(pi_add_entry(hosts, where_of(ws), server));
  return install_bridge(hosts, ws);
}

Status<> update_pi_mcp_server(const RemoteShells& hosts, const OptText& ws,
                              const std::string& original, const PiMcpServerInfo& server) {
  TRY(validate_pi_mcp_server(server));
  TRY(edit_list(hosts, where_of(ws), [&](std::vector<PiMcpServerInfo>& list) -> Status<> {
    auto it = std::find_if(list.begin(), list.end(), [&](const PiMcpServerInfo& s) { return s.name == original; });
    if (it == list.end()) return err("未找到服务器: " + original);
    if (server.name != original && has_name(list, server.name)) return err("已存在同名服务器: " + server.name);
    // An update never switches a server on or off.
    const bool disabled = it->disabled;
    *it = server;
    it->disabled = disabled;
    return ok_unit();
  }));
  return install_bridge(hosts, ws);
}

Status<> toggle_pi_mcp_server(const RemoteShells& hosts, const OptText& ws,
                              const std::string& name, bool disabled) {
  TRY(edit_list(hosts, where_of(ws), [&](std::vector<PiMcpServerInfo>& list) -> Status<> {
    auto it = std::find_if(list.begin(), list.end(), [&](const PiMcpServerInfo& s) { return s.name == name; });
    if (it == list.end()) return err("未找到服务器: " + name);
    it->disabled = disabled;
    return ok_unit();
  }));
  return install_bridge(hosts, ws);
}

Status<> remove_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name) {
  return edit_list(hosts, where_of(ws), [&](std::vector<PiMcpServerInfo>& list) -> Status<> {
    if (std::erase_if(list, [&](const PiMcpServerInfo& s) { return s.name == name; }) == 0)
      return err("未找到服务器: " + name);
    return ok_unit();
  });
}

Result<PiMcpImportResult> import_pi_mcp_servers(const RemoteShells& hosts,
                                                const OptText& ws, const std::vector<PiMcpServerInfo>& servers) {
  auto w = where_of(ws);
  TRY_ASSIGN(auto existing, list_pi_mcp_servers(hosts, ws));
  PiMcpImportResult out;
  for (auto& s : servers) {
    if (has_name(existing, s.name)) {
      out.skipped.push_back(s.name);
      continue;
    }
    auto added = pi_add_entry(hosts, w, s);
    if (added.ok()) out.imported.push_back(s.name);
    else out.errors.push_back(s.name + "：" + added.error().text());
  }
  if (!out.imported.empty()) {
    TRY(install_bridge(hosts, ws));
  }
  return out;
}

std::string get_pi_mcp_config_path(const OptText& ws) {
  if (where_of(ws).is_remote()) return remote_list_path();
  auto p = agents::pi_mcp_servers_path();
  return p.ok() ? text::lossy_utf8(p->string()) : std::string();
}

}  // namespace brinvel::mcp_servers
