#pragma once
// Antigravity's MCP servers: "mcpServers" of ~/.gemini/config/mcp_config.json
// (user) and of <project>/.agents/mcp_config.json (project). A remote entry
// carries "serverUrl" (an older "httpUrl" is read), a switched-off entry
// "disabled": true; a project entry hides a user entry of the same name.
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

// ~/.gemini/config and the user file in it.
Result<stdfs::path> antigravity_config_dir();
Result<stdfs::path> antigravity_mcp_config_path();

McpServerInfoCamel antigravity_server_info(const std::string& name, const Json& entry, const std::string& scope);

// The list's table for the list engine.
const McpListTable& antigravity_mcp_list();

// The user file on this machine as stored ("" while it does not exist), and
// its replacement by the text the user edited. Text that is not JSON is
// refused: Antigravity would lose every server on its next start.
Result<std::string> read_antigravity_mcp_config();
Status<> write_antigravity_mcp_config(const std::string& content);

}  // namespace brinvel::mcp_servers
