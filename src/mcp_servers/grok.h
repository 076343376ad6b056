#pragma once
// Grok CLI's MCP servers, kept by the CLI itself: every operation is one run
// of `grok mcp ...` (argument vector, time limit), on this machine or on a
// connected host through its shell with every word single-quoted.
#include <chrono>

#include "mcp_servers/common.h"

namespace brinvel::mcp_servers {

inline constexpr std::chrono::seconds kGrokTimeLimit{20};

// "grok mcp" + words on this machine in `cwd` (when it is an existing
// directory); the standard output on exit 0.
Result<std::string> run_grok_mcp_local(const Strings& words, const OptText& cwd);
Result<std::string> grok_mcp_exec(const RemoteShells& hosts, const OptText& ws, const Strings& words,
                                  const OptText& project_path);

// The CLI's JSON listing as records; any malformed element fails the whole listing.
Result<std::vector<McpServerInfo>> grok_mcp_list_servers(const std::string& listing);

// The words after "mcp" of each change.
Result<Strings> grok_add_stdio_words(const std::string& name, const std::string& command, const Strings& args,
                                     const StringMap& env, const OptText& scope);
Result<Strings> grok_add_http_words(const std::string& name, const std::string& server_type, const std::string& url,
                                    const StringMap& headers, const OptText& scope);

Result<std::vector<McpServerInfo>> list_grok_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                         const OptText& project_path);
Status<> add_grok_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                             const std::string& command, const Strings& args, const StringMap& env,
                             const OptText& scope, const OptText& project_path);
Status<> add_grok_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                  const std::string& server_type, const std::string& url, const StringMap& headers,
                                  const OptText& scope, const OptText& project_path);
Status<> update_grok_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                const std::string& name, const std::string& command, const Strings& args,
                                const StringMap& env, const OptText& scope, const OptText& project_path);
Status<> update_grok_http_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                                     const std::string& name, const std::string& server_type, const std::string& url,
                                     const StringMap& headers, const OptText& scope, const OptText& project_path);
Status<> toggle_grok_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name, bool disabled,
                                const OptText& project_path);
Status<> remove_grok_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name,
                                const OptText& project_path);

}  // namespace brinvel::mcp_servers
