#pragma once
// CodeBuddy's MCP servers. Three files: the user file (the first present of
// .codebuddy/.mcp.json, .codebuddy/mcp.json, ~/.mcp.json), the local settings
// file ~/.mcp.json, whose "projects"/<path>/"disabledMcpServers" switch user
// servers off per project, and <project>/.mcp.json with its own top-level
// "disabledMcpServers". CODEBUDDY_CONFIG_DIR replaces both ~/.codebuddy and ~.
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

// The list's table for the list engine.
const McpListTable& codebuddy_mcp_list();

// The user file on this machine; "无法获取用户主目录" without home and variable.
Result<stdfs::path> codebuddy_mcp_config_path();
// That path as text; "" when it cannot be determined.
std::string codebuddy_mcp_config_path_string();

// The kind by CodeBuddy's rule: "stdio"/"http"/"sse" as written, else stdio
// for a command, http for a url, stdio for anything else.
McpServerInfoCamel codebuddy_server_info(const std::string& name, const Json& entry, const std::string& scope,
                                         const Strings& disabled_names);

// This machine's user file, for the client integration.
Result<std::vector<McpServerInfoCamel>> list_codebuddy_user_mcp_servers();
bool codebuddy_has_user_mcp_entry(const std::string& name);
Status<> codebuddy_remove_mcp_entry(const std::string& name);
// Writes {command, env: {BRINVEL_RPC_ENDPOINT, BRINVEL_TOKEN}} under
// `entry_name`, replacing an earlier entry of that name; answers the file's path.
Result<std::string> codebuddy_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                                 const std::string& entry_name, const std::string& endpoint_file);

}  // namespace brinvel::mcp_servers
