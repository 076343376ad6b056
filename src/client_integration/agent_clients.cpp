/*
 * Reads, adds and removes MCP server entries for agents that need their own access path, and turns
 * what they hold into the common ParsedMcpEntry form. The Grok functions go through runs of its
 * CLI, and its lookups all build on grok_mcp_list. The Pi functions work on two files that count
 * as installed only together. The three entry lookups turn every failure into "no entry", while
 * the functions that change something report theirs as errors.
 */
#include "client_integration/agent_clients.h"

#include <system_error>

#include "agents/paths.h"
#include "base/text.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/grok.h"

namespace brinvel::client_integration {

namespace {

bool present(const stdfs::path& p) {
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined reads as absent.
  return stdfs::exists(p, ec);
}

}  // namespace

Result<std::vector<mcp_servers::McpServerInfo>> grok_mcp_list() {
  TRY_ASSIGN(auto out, mcp_servers::run_grok_mcp_local({"list", "--json"}, std::nullopt));
  // Blank output is answered here, so the list parser is not given text without any JSON in it.
  if (text::trim(out).empty()) return std::vector<mcp_servers::McpServerInfo>{};
  return mcp_servers::grok_mcp_list_servers(out);
}

bool grok_has_mcp_entry(const std::string& name) { return grok_entry(name).has_value(); }

std::string grok_config_path_string() {
  auto p = agents::grok_config_toml_path();
  return p.ok() ? text::lossy_utf8(p->string()) : std::string();
}

Result<std::string> grok_mcp_add_brinvel(const std::string& companion, const std::string& token,
                                         const std::string& entry_name, const std::string& endpoint_file) {
  auto name = text::trim(entry_name);
  auto command = text::trim(companion);
  if (name.empty() || command.empty()) return err("名称和命令不能为空");
  // The "--" ends the options, so what follows it is taken as the command to start.
  auto added = mcp_servers::run_grok_mcp_local({"add", "--scope", "user", "-e", "BRINVEL_TOKEN=" + token, "-e",
                                                "BRINVEL_RPC_ENDPOINT=" + endpoint_file, std::string(name), "--",
                                                std::string(command)},
                                               std::nullopt);
  if (!added.ok()) return err(added.error().text());
  // The server is already added at this point; a config path that cannot be found yields "" and
  // not an error.
  return grok_config_path_string();
}

Status<> grok_mcp_remove(const std::string& entry_name) {
  auto name = text::trim(entry_name);
  if (name.empty()) return err("名称不能为空");
  auto removed = mcp_servers::run_grok_mcp_local({"remove", std::string(name)}, std::nullopt);
  if (!removed.ok()) return err(removed.error().text());
  return ok_unit();
}

bool pi_bridge_installed() {
  auto ext = agents::pi_mcp_bridge_extension_path();
  auto cfg = agents::pi_bridge_config_path();
  return ext.ok() && cfg.ok() && present(*ext) && present(*cfg);
}

Result<std::pair<std::string, bool>> remove_pi_bridge() {
  TRY_ASSIGN(auto ext, agents::pi_mcp_bridge_extension_path());
  TRY_ASSIGN(auto cfg, agents::pi_bridge_config_path());
  bool existed = false;
  // Both paths are resolved before anything is deleted. A failed deletion stops the loop, and as
  // missing files are skipped, a repeated call carries on with what is left. A call that finds
  // neither file succeeds with false.
  for (const auto& file : {ext, cfg}) {
    if (!present(file)) continue;
    existed = true;
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec) return err("删除 " + file.string() + " 失败: " + AppError::io_message(ec));
  }
  return std::pair{ext.string(), existed};
}

std::optional<ParsedMcpEntry> grok_entry(const std::string& entry_name) {
  auto list = grok_mcp_list();
  if (!list.ok()) return std::nullopt;
  // The comparison is exact, and the first match wins. The listing is used for a command and its
  // environment only, so the URL and headers are passed empty.
  for (const auto& s : *list)
    if (s.name == entry_name) return build_mcp_client_entry(s.command, "", s.env, {});
  return std::nullopt;
}

std::optional<ParsedMcpEntry> codebuddy_entry(const std::string& entry_name) {
  auto list = mcp_servers::list_codebuddy_user_mcp_servers();
  if (!list.ok()) return std::nullopt;
  for (const auto& s : *list)
    if (s.name == entry_name) return build_mcp_client_entry(s.command, s.url, s.env, s.headers);
  return std::nullopt;
}

std::optional<ParsedMcpEntry> pi_entry(const std::string& entry_name) {
  if (!pi_bridge_installed()) return std::nullopt;
  auto cfg = agents::pi_bridge_config_path();
  if (!cfg.ok()) return std::nullopt;
  auto doc = read_json_object_file(*cfg);
  // The shape is checked before the loop, so a file without a "servers" array gives no entry.
  if (!doc.ok() || !doc->contains("servers") || !(*doc)["servers"].is_array()) return std::nullopt;
  // Servers are array elements carrying their own "name", not members keyed by name; elements that
  // are not objects or have no name are passed over.
  for (const auto& s : (*doc)["servers"])
    if (s.is_object() && s.contains("name") && s["name"] == entry_name) return parse_entry(s);
  return std::nullopt;
}

}  // namespace brinvel::client_integration
