#pragma once
// Remote MCP access: Claude Code on a connected SSH host reaches the
// workbench's MCP endpoint through a reverse forward of the host's pooled
// connection, with an access token of its own, registered in the host's
// .claude.json (agents::kClaudeRemoteJson). The token has no workspace scope: the registration
// presents it on the endpoint's HTTP route, which admits only unscoped tokens.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"
#include "client_integration/entry.h"
#include "database/database.h"

namespace brinvel::client_integration {

struct RemoteMcpSetup {
  std::uint16_t remote_port = 0;
  std::string url, token_name, entry_name;
  static constexpr auto fields =
      std::make_tuple(field("remotePort", &RemoteMcpSetup::remote_port), field("url", &RemoteMcpSetup::url),
                      field("tokenName", &RemoteMcpSetup::token_name), field("entryName", &RemoteMcpSetup::entry_name));
};

// The host's reverse forward to a local target ("127.0.0.1:port"): the port
// on the host's loopback address, or the pool's failure.
using McpForward = std::function<Result<std::uint16_t>(const std::string& host_id, const std::string& target)>;

// "远程主机 {host id}": one token per host carries it.
std::string remote_mcp_token_name(const std::string& host_id);

// Sets "mcpServers"[entry] to the HTTP registration presenting `token`. A top
// level that is not an object becomes {}; "mcpServers" that is present but
// not an object fails and leaves the document as it was.
Status<> put_remote_mcp_registration(Json& doc, const std::string& entry_name, const std::string& url,
                                     const std::string& token);
// Removes "mcpServers"[entry]; false when there was none (nothing to write).
bool remove_remote_mcp_registration(Json& doc, const std::string& entry_name);

struct RemoteMcpContext {
  const db::Database& db;
  const remote::RemoteShells& hosts;
  std::string identifier;  // the application identifier (decides the entry name)
};

Result<RemoteMcpSetup> ensure_remote_mcp(const RemoteMcpContext& ctx, const McpForward& forward,
                                         const std::optional<Endpoint>& endpoint, const std::string& workspace_id);
Status<> revoke_remote_mcp(const RemoteMcpContext& ctx, const std::string& workspace_id);

}  // namespace brinvel::client_integration
