/*
 * Declares the operations on Codex's MCP server entries and the two types they share. A
 * McpWorkspace given to each call picks the config.toml to work on, and the list answers one
 * CodexMcpServerInfo per entry. The add and update functions come in pairs, one for servers
 * started by a command and one for servers reached by URL; toggling and removing go by name for
 * both.
 */
#pragma once
// Codex's MCP servers: the tables under mcp_servers of its config.toml.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel::codex_config {

// One row for either kind of server: a field the entry lacks stays empty, so a URL server has an
// empty command.
struct CodexMcpServerInfo {
  std::string name, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // The reverse of the "enabled" key Codex reads; an entry that says nothing is on.
  bool disabled = false;
  std::string server_type, url;
  std::map<std::string, std::string> headers;
  // Pairs each member with its outside name; a member added to the struct must be added here too.
  static constexpr auto fields = std::make_tuple(
      field("name", &CodexMcpServerInfo::name), field("command", &CodexMcpServerInfo::command),
      field("args", &CodexMcpServerInfo::args), field("env", &CodexMcpServerInfo::env),
      field("disabled", &CodexMcpServerInfo::disabled), field("server_type", &CodexMcpServerInfo::server_type),
      field("url", &CodexMcpServerInfo::url), field("headers", &CodexMcpServerInfo::headers));
};

using StringMap = std::map<std::string, std::string>;
// The workspace whose config.toml the list lives in: absent or "local" is this
// machine; "remote:<host>" is the host's file, reached through its shell in `hosts`.
struct McpWorkspace {
  std::optional<std::string> id;
  // Borrowed, not owned: it must stay valid for the calls made with this workspace. The local file
  // does not need it.
  const remote::RemoteShells* hosts = nullptr;
  McpWorkspace(std::optional<std::string> workspace_id = std::nullopt,
               const remote::RemoteShells* remote_hosts = nullptr)
      : id(std::move(workspace_id)), hosts(remote_hosts) {}
  // Lets a caller pass std::nullopt where an OptWs is expected; going through the optional would
  // take two user-defined conversions, which C++ does not do implicitly.
  McpWorkspace(std::nullopt_t) {}
};
using OptWs = McpWorkspace;

Result<std::vector<CodexMcpServerInfo>> list_codex_mcp_servers(const OptWs& ws);
Status<> add_codex_mcp_server(const OptWs& ws, const std::string& name, const std::string& command,
                              const std::vector<std::string>& args, const StringMap& env);
Status<> add_http_codex_mcp_server(const OptWs& ws, const std::string& name, const std::string& server_type,
                                   const std::string& url, const StringMap& headers);
// `original` is the stored name and `name` the one to keep; they are equal when nothing is
// renamed.
Status<> update_codex_mcp_server(const OptWs& ws, const std::string& original, const std::string& name,
                                 const std::string& command, const std::vector<std::string>& args,
                                 const StringMap& env);
Status<> update_http_codex_mcp_server(const OptWs& ws, const std::string& original, const std::string& name,
                                      const std::string& server_type, const std::string& url,
                                      const StringMap& headers);
Status<> toggle_codex_mcp_server(const OptWs& ws, const std::string& name, bool disabled);
Status<> remove_codex_mcp_server(const OptWs& ws, const std::string& name);

}  // namespace brinvel::codex_config
