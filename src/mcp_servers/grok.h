#pragma once
// Grok CLI's MCP servers, kept by the CLI itself: every operation is one run
// of `grok mcp ...` (argument vector, time limit), on this machine or on a
// connected host through its shell with every word single-quoted.
#include <chrono>

#include "mcp_servers/common.h"
#include "mcp_servers/requests.h"

namespace brinvel::mcp_servers {

inline constexpr std::chrono::seconds kGrokTimeLimit{20};

// "grok mcp" + words on this machine in `cwd` (when it is an existing
// directory); the standard output on exit 0.
Result<std::string> run_grok_mcp_local(const Strings& words, const OptText& cwd);
Result<std::string> grok_mcp_exec(const RemoteShells& hosts, const Where& where, const Strings& words,
                                  const OptText& project_path);

// The CLI's JSON listing as records; any malformed element fails the whole listing.
Result<std::vector<McpServerInfo>> grok_mcp_list_servers(const std::string& listing);

// The words after "mcp" of an add: the scope flag is "project" for a scope
// that says so in any case, else "user".
Result<Strings> grok_add_words(const ServerSpec& server, const OptText& scope);

// The rows: every change runs in the target's project directory.
Result<std::vector<McpServerInfo>> list_grok_mcp_servers(const RemoteShells& hosts, const McpTarget& target);
Status<> add_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const ServerSpec& server);
// An add under the new name, then the removal of the old name when it changed.
Status<> update_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                                const ServerSpec& server);
Status<> toggle_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name,
                                bool disabled);
Status<> remove_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name);

}  // namespace brinvel::mcp_servers
