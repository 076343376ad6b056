#pragma once
// Kimi Code's MCP servers: "mcpServers" of mcp.json in its home directory
// (user) and of <project>/.kimi-code/mcp.json (project). A project entry hides
// a user entry of the same name; an entry is disabled by "enabled": false.
#include "mcp_servers/common.h"

namespace brinvel::mcp_servers {

// KIMI_CODE_HOME (trimmed, when not blank) else ~/.kimi-code, joined with mcp.json.
Result<stdfs::path> kimi_mcp_config_path();
// That path as text; "" when no home directory is known.
std::string kimi_mcp_config_path_string();

std::vector<McpServerInfoCamel> kimi_servers_of(const Json& doc, const std::string& scope);

Result<std::vector<McpServerInfoCamel>> list_kimi_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                              const OptText& project_path);
Status<> add_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                             const std::string& command, const Strings& args, const StringMap& env,
                             const std::string& scope, const OptText& project_path);
Status<> add_kimi_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                  const std::string& server_type, const std::string& url, const StringMap& headers,
                                  const std::string& scope, const OptText& project_path);
Status<> update_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                const std::string& name, const std::string& command, const Strings& args,
                                const StringMap& env, const OptText& project_path);
Status<> update_kimi_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                     const std::string& name, const std::string& server_type,
                                     const std::string& url, const StringMap& headers, const OptText& project_path);
Status<> toggle_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name, bool disabled,
                                const OptText& project_path);
Status<> remove_kimi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                const OptText& project_path);

// This machine's user file, for the client integration.
Result<std::vector<McpServerInfoCamel>> list_kimi_user_mcp_servers();
bool kimi_has_mcp_entry(const std::string& name);
Status<> kimi_remove_mcp_entry(const std::string& name);
// Writes {command, env: {BRINVEL_RPC_ENDPOINT, BRINVEL_TOKEN}} under `entry_name`,
// replacing an earlier entry of that name; answers the file's path.
Result<std::string> kimi_upsert_brinvel_mcp(const std::string& companion_path, const std::string& token,
                                            const std::string& entry_name, const std::string& endpoint_file);

}  // namespace brinvel::mcp_servers
