#pragma once
// Antigravity's MCP servers: "mcpServers" of ~/.gemini/config/mcp_config.json
// (user) and of <project>/.agents/mcp_config.json (project). A remote entry
// carries "serverUrl" (an older "httpUrl" is read), a switched-off entry
// "disabled": true; a project entry hides a user entry of the same name.
#include "mcp_servers/common.h"

namespace brinvel::mcp_servers {

// ~/.gemini/config and the user file in it.
Result<stdfs::path> antigravity_config_dir();
Result<stdfs::path> antigravity_mcp_config_path();

McpServerInfoCamel antigravity_server_info(const std::string& name, const Json& entry, const std::string& scope);

std::vector<McpServerInfoCamel> list_antigravity_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                             const OptText& project_path);
Status<> add_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                    const std::string& command, const Strings& args, const StringMap& env,
                                    const std::string& scope, const OptText& project_path);
Status<> add_antigravity_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                         const std::string& url, const StringMap& headers, const std::string& scope,
                                         const OptText& project_path);
Status<> update_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                       const std::string& name, const std::string& command, const Strings& args,
                                       const StringMap& env, const OptText& project_path);
Status<> update_antigravity_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                            const std::string& name, const std::string& url,
                                            const StringMap& headers, const OptText& project_path);
Status<> toggle_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                       bool disabled, const OptText& project_path);
Status<> remove_antigravity_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                       const OptText& project_path);

// The user file on this machine as stored ("" while it does not exist), and
// its replacement by the text the user edited. Text that is not JSON is
// refused: Antigravity would lose every server on its next start.
Result<std::string> read_antigravity_mcp_config();
Status<> write_antigravity_mcp_config(const std::string& content);

}  // namespace brinvel::mcp_servers
