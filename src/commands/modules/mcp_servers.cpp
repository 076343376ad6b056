// The agents' MCP server lists, the workbench's MCP access tokens and remote
// MCP access for SSH hosts. No state of its own: the rows read the database
// and the agents' files afresh (the reverse forwards belong to the SSH pool,
// the endpoint they lead to is the MCP host's).
#include "app/mcp_endpoint.h"
#include "commands/modules.h"
#include "client_integration/module.h"
#include "mcp_servers/module.h"

namespace brinvel::commands {

Module mcp_servers_module() {
  return Module{
      .name = "mcp_servers",
      .commands =
          [](CommandTable& t) {
            register_mcp_servers_commands(t);
            register_remote_mcp_commands(t);
          },
      .steps = {},
      .jobs = {},
      // The remote forward points at the endpoint the MCP host publishes.
      .needs = {service<app::McpEndpoint>()},
  };
}

}  // namespace brinvel::commands
