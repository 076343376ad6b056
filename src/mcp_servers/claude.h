#pragma once
// Claude Code's MCP servers in .claude.json: the user level ("mcpServers")
// and each project's level ("projects"[key]."mcpServers"), both in the one
// file, with the names a project disables in its "disabledMcpServers" (for
// servers of either level). The rows name the level of every change; a
// switch is always the project's.
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

// The list's table for the list engine.
const McpListTable& claude_mcp_list();

// The .claude.json of where a workspace's files are: this machine's, or
// agents::kClaudeRemoteJson on a host (no home directory here fails).
Result<AgentFile> claude_file(const Where& w);

// Backslashes become slashes: the key Claude Code files a project under.
std::string normalize_project_key(const std::string& project_path);

}  // namespace brinvel::mcp_servers
