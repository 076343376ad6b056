#pragma once
// The workbench's identity in a Codex thread: the MCP entry of Codex's
// configuration that names this program, and the one configuration override
// that tells the entry which session a thread belongs to.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "mcp_host/entry_name.h"

namespace brinvel::codex_app_server {

struct IdentityOverride {
  std::string key;
  std::string value;
};

struct McpEntryInfo {
  std::string transport = "unknown";
  std::optional<std::string> command, url, token, rpcEndpoint;
};
McpEntryInfo parse_mcp_server_entry(const Json& entry);
std::optional<McpEntryInfo> read_codex_mcp_servers_for_injection(const std::filesystem::path& codex_home,
                                                                 const std::string& entry_name);
using mcp_host::mcp_entry_name;
std::optional<IdentityOverride> mcp_entry_to_codex_override(const std::filesystem::path& codex_home,
                                                            const std::string& identifier,
                                                            const std::optional<std::string>& session_id);
std::optional<Json> apply_identity_override(const Json& params, const IdentityOverride& o);

}  // namespace brinvel::codex_app_server
