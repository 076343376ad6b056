#pragma once
// Claude Code's MCP servers in .claude.json: the user level ("mcpServers")
// and each project's level ("projects"[key]."mcpServers"), with the names a
// project disables in its "disabledMcpServers".
#include "mcp_servers/common.h"
#include "mcp_servers/requests.h"

namespace brinvel::mcp_servers {

// The .claude.json of where a workspace's files are: this machine's, or
// "$HOME/.claude.json" on a host (no home directory here fails).
Result<AgentFile> claude_file(const Where& w);

// Backslashes become slashes: the key Claude Code files a project under.
std::string normalize_project_key(const std::string& project_path);

// One level's servers; a malformed level lists nothing (no error).
std::vector<McpServerInfo> claude_level_servers(const Json& level_owner, const std::string& scope,
                                                const Strings& disabled);
Strings project_disabled_servers(const Json& doc, const std::string& project_path);
// The listing of a document (sorted; user entries before project entries of the same name).
std::vector<McpServerInfo> claude_servers_of(const Json& doc, const OptText& project_path);

// The rows: the level is the target's scope ("project" for the project's
// level, anything else the user's); a switch is always the project's.
Result<std::vector<McpServerInfo>> list_mcp_servers(const RemoteShells& hosts, const McpTarget& target);
Status<> add_mcp_server(const RemoteShells& hosts, const McpTarget& target, const ServerSpec& server);
Status<> update_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                           const ServerSpec& server);
Status<> toggle_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name,
                           bool disabled);
Status<> remove_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name);

// The document edits behind the rows, for callers that hold a document.
Status<> claude_add_entry(Json& doc, const std::string& name, Json entry, const std::string& scope,
                          const OptText& project_path);

}  // namespace brinvel::mcp_servers
