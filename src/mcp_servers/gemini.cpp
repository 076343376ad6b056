#include "mcp_servers/gemini.h"

#include <algorithm>

#include "agents/paths.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

Result<AgentFile> gemini_file(const Where& w) {
  AgentFile f{.local = {}, .remote = "$HOME/.gemini/settings.json", .remote_is_expression = false,
              .label = "gemini settings.json", .final_newline = false};
  if (!w.is_remote()) {
    TRY_ASSIGN(f.local, agents::gemini_settings_path());
  }
  return f;
}

bool entry_ok(const Json& e) {
  if (!stdio_fields_well_formed(e)) return false;
  return !e.contains("disabled") || e["disabled"].is_boolean();
}

// Gemini CLI refuses a whole settings.json whose server entry has a key it
// does not know ("disabled" among them); a server is off when its name is in
// "mcp.excluded", which Gemini CLI reads and shows as blocked.
bool excluded(const Json& doc, const std::string& name) {
  if (!doc.is_object() || !doc.contains("mcp") || !doc["mcp"].is_object()) return false;
  const Json& list = doc["mcp"].value("excluded", Json::array());
  return list.is_array() && std::find(list.begin(), list.end(), Json(name)) != list.end();
}

Status<> set_excluded(Json& doc, const std::string& name, bool off) {
  if (doc.contains("mcp") && !doc["mcp"].is_object()) return err("gemini settings.json 的 mcp 不是对象，未改动文件");
  if (!off && !excluded(doc, name)) return ok_unit();
  Json& mcp = doc["mcp"];
  if (mcp.is_null()) mcp = Json::object();
  if (mcp.contains("excluded") && !mcp["excluded"].is_array())
    return err("gemini settings.json 的 mcp.excluded 不是数组，未改动文件");
  Json& list = mcp["excluded"];
  if (list.is_null()) list = Json::array();
  Json kept = Json::array();
  for (const auto& n : list)
    if (n != Json(name)) kept.push_back(n);
  if (off) kept.push_back(name);
  list = std::move(kept);
  return ok_unit();
}

// Moves an entry's "disabled": true of an earlier write into mcp.excluded.
Status<> lift_disabled_key(Json& doc, const std::string& name, Json& entry) {
  if (!entry.is_object() || !entry.contains("disabled")) return ok_unit();
  bool off = entry["disabled"] == true;
  entry.erase("disabled");
  return off ? set_excluded(doc, name, true) : ok_unit();
}

Status<> edit_gemini(const RemoteShells& hosts, const McpTarget& target, const DocumentEdit& edit) {
  auto w = target.where();
  TRY_ASSIGN(auto f, gemini_file(w));
  return edit_document(hosts, w, f, edit);
}

Result<Json*> servers_for_add(Json& doc) {
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return err("gemini settings.json 不是 JSON 对象，未改动文件");
  if (!doc.contains("mcpServers") || doc["mcpServers"].is_null()) doc["mcpServers"] = Json::object();
  if (!doc["mcpServers"].is_object()) return err("gemini settings.json 的 mcpServers 不是对象，未改动文件");
  return &doc["mcpServers"];
}

Status<> add_entry(const RemoteShells& hosts, const McpTarget& target, const std::string& name, const Json& entry) {
  return edit_gemini(hosts, target, [&](Json& doc) -> Status<> {
    TRY_ASSIGN(Json * servers, servers_for_add(doc));
    if (servers->contains(name)) return err(exists_msg(name));
    (*servers)[name] = entry;
    return ok_unit();
  });
}

Status<> update_entry(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                      const std::string& name, Json entry) {
  return edit_gemini(hosts, target, [&](Json& doc) -> Status<> {
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object())
      return err("未找到 mcpServers 配置");
    Json& servers = doc["mcpServers"];
    if (!servers.contains(original)) return err(missing_msg(original));
    if (name != original && servers.contains(name)) return err(exists_msg(name));
    const Json& old = servers[original];
    bool off = excluded(doc, original) || (old.is_object() && old.contains("disabled") && old["disabled"] == true);
    servers.erase(original);
    servers[name] = entry;
    if (name != original) {
      TRY(set_excluded(doc, original, false));
    }
    return off ? set_excluded(doc, name, true) : ok_unit();
  });
}


}  // namespace

std::vector<McpServerInfo> gemini_servers_of(const Json& doc) {
  std::vector<McpServerInfo> out;
  if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object()) return out;
  const Json& servers = doc["mcpServers"];
  for (auto& [name, e] : servers.items())
    if (!entry_ok(e)) return {};
  for (auto& [name, e] : servers.items())
    out.push_back(server_info_of(name, e, "user", e.value("disabled", false) || excluded(doc, name)));
  sort_by_name(out);
  return out;
}

Result<std::vector<McpServerInfo>> list_gemini_mcp_servers(const RemoteShells& hosts, const McpTarget& target) {
  auto w = target.where();
  TRY_ASSIGN(auto f, gemini_file(w));
  TRY_ASSIGN(Json doc, read_document(hosts, w, f));
  return gemini_servers_of(doc);
}

Status<> add_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const ServerSpec& server) {
  TRY_ASSIGN(Json entry, checked_entry(server, false));
  return add_entry(hosts, target, name_of(server), entry);
}

Status<> update_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                                  const ServerSpec& server) {
  TRY_ASSIGN(Json entry, checked_entry(server, true));
  return update_entry(hosts, target, original, name_of(server), std::move(entry));
}

Status<> toggle_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name,
                                  bool disabled) {
  return edit_gemini(hosts, target, [&](Json& doc) -> Status<> {
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object() ||
        !doc["mcpServers"].contains(name))
      return err(missing_msg(name));
    Json& e = doc["mcpServers"][name];
    if (!e.is_null() && !e.is_object()) return err("Server \"" + name + "\" 的配置不是对象，未改动文件");
    TRY(lift_disabled_key(doc, name, e));
    return set_excluded(doc, name, disabled);
  });
}

Status<> remove_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name) {
  return edit_gemini(hosts, target, [&](Json& doc) -> Status<> {
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object())
      return err("未找到 mcpServers 配置");
    if (doc["mcpServers"].erase(name) == 0) return err(missing_msg(name));
    return set_excluded(doc, name, false);
  });
}

}  // namespace brinvel::mcp_servers
