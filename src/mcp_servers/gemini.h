#pragma once
// Gemini CLI's MCP servers: "mcpServers" of its settings.json, one level, a
// server disabled by its own "disabled": true.
#include "mcp_servers/common.h"
#include "mcp_servers/requests.h"

namespace brinvel::mcp_servers {

std::vector<McpServerInfo> gemini_servers_of(const Json& doc);

// The rows; the target's project and level do not apply.
Result<std::vector<McpServerInfo>> list_gemini_mcp_servers(const RemoteShells& hosts, const McpTarget& target);
Status<> add_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const ServerSpec& server);
Status<> update_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                                  const ServerSpec& server);
Status<> toggle_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name,
                                  bool disabled);
Status<> remove_gemini_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name);

}  // namespace brinvel::mcp_servers
