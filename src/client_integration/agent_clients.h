#pragma once
// The agents whose MCP configuration the workbench does not edit as a plain
// JSON file: the Grok CLI keeps its servers itself (every read and change is
// one run of its "mcp" command, with a time limit), CodeBuddy's user file is
// edited through its MCP list, and Pi reaches MCP servers only through the
// bridge extension and its configuration file in the Pi agent directory.
#include <optional>
#include <string>
#include <vector>

#include "client_integration/status.h"
#include "mcp_servers/common.h"

namespace brinvel::client_integration {

// ---- Grok CLI
// The CLI's user servers ("list --json"); blank output is an empty list.
Result<std::vector<mcp_servers::McpServerInfo>> grok_mcp_list();
// Whether the CLI lists a server of exactly that name (false on any failure).
bool grok_has_mcp_entry(const std::string& name);
// config.toml in the Grok home as text; "" when it cannot be found.
std::string grok_config_path_string();
// "add --scope user -e BRINVEL_TOKEN=T -e BRINVEL_RPC_ENDPOINT=E N -- C";
// answers grok_config_path_string().
Result<std::string> grok_mcp_add_brinvel(const std::string& companion, const std::string& token,
                                         const std::string& entry_name, const std::string& endpoint_file);
// "remove N" with the trimmed name.
Status<> grok_mcp_remove(const std::string& entry_name);

// ---- Pi
// Both the bridge extension and the bridge configuration file exist.
bool pi_bridge_installed();
// Deletes the extension and the configuration file; (extension path, either existed).
Result<std::pair<std::string, bool>> remove_pi_bridge();

// ---- The workbench's entry as each of them holds it (none on any failure).
std::optional<ParsedMcpEntry> grok_entry(const std::string& entry_name);
std::optional<ParsedMcpEntry> codebuddy_entry(const std::string& entry_name);
std::optional<ParsedMcpEntry> pi_entry(const std::string& entry_name);

}  // namespace brinvel::client_integration
