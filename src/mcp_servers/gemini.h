#pragma once
// Gemini CLI's MCP servers: "mcpServers" of its settings.json, one level, a
// server disabled by its own "disabled": true.
#include "mcp_servers/common.h"

namespace brinvel::mcp_servers {

std::vector<McpServerInfo> gemini_servers_of(const Json& doc);

Result<std::vector<McpServerInfo>> list_gemini_mcp_servers(const RemoteShells& hosts, const OptText& ws);
Status<> add_gemini_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                               const std::string& command, const Strings& args, const StringMap& env);
Status<> add_http_gemini_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                    const std::string& server_type, const std::string& url, const StringMap& headers);
Status<> update_gemini_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                  const std::string& name, const std::string& command, const Strings& args,
                                  const StringMap& env);
Status<> update_http_gemini_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                       const std::string& name, const std::string& server_type, const std::string& url,
                                       const StringMap& headers);
Status<> toggle_gemini_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                  bool disabled);
Status<> remove_gemini_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name);

}  // namespace brinvel::mcp_servers
