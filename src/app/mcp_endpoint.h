#pragma once
// What the running MCP host publishes inside the process: the endpoint it
// serves while it serves, and its install token once it has one. The host
// publishes; the integrations (entries written into agents' files, the
// status view, the remote forward) read.
#include <cstdint>
#include <optional>
#include <string>

namespace brinvel::app {

// The endpoint the MCP host serves (RPC URL, port) while it serves.
struct Endpoint {
  std::string rpc_url;
  std::uint16_t port = 0;
};
std::optional<Endpoint> current_mcp_endpoint();
void publish_mcp_endpoint(std::optional<Endpoint> endpoint);
// The MCP host's install token once it has started (it stays after a stop:
// the token outlives the run and clients still hold it).
std::optional<std::string> current_mcp_install_token();
void publish_mcp_install_token(std::optional<std::string> token);

}  // namespace brinvel::app
