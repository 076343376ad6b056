#pragma once
// Kimi Code's MCP servers: "mcpServers" of mcp.json in its home directory
// (user) and of <project>/.kimi-code/mcp.json (project). A project entry hides
// a user entry of the same name; an entry is disabled by "enabled": false.
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

// The list's table for the list engine.
const McpListTable& kimi_mcp_list();

// The Kimi Code home (KIMI_CODE_HOME trimmed, when not blank, else
// ~/.kimi-code) joined with mcp.json.
Result<stdfs::path> kimi_mcp_config_path();
// That path as text; "" when no home directory is known.
std::string kimi_mcp_config_path_string();

// An entry as the list shows it: stdio for a command, sse for "transport":
// "sse", http for a url, else stdio.
McpServerInfoCamel kimi_server_info(const std::string& name, const Json& entry, const std::string& scope);

// This machine's user file, for the client integration.
Result<std::vector<McpServerInfoCamel>> list_kimi_user_mcp_servers();
bool kimi_has_mcp_entry(const std::string& name);
Status<> kimi_remove_mcp_entry(const std::string& name);
// Writes {command, env: {BRINVEL_RPC_ENDPOINT, BRINVEL_TOKEN}} under `entry_name`,
// replacing an earlier entry of that name; answers the file's path.
Result<std::string> kimi_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                            const std::string& entry_name, const std::string& endpoint_file);

}  // namespace brinvel::mcp_servers
