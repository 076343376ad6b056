// Connecting the workbench to agents and editors, the assistant workspace and
// Claude Code's behaviour policies: rows only; the agents' files hold the state.
#include "app/mcp_endpoint.h"
#include "client_integration/module.h"

namespace brinvel::commands {

Module client_integration_module() {
  // The HTTP entries and the status read the endpoint the MCP host publishes.
  return Module{.name = "client integration",
                .commands = register_client_integration_commands,
                .steps = {},
                .jobs = {},
                .needs = {service<app::McpEndpoint>()}};
}

}  // namespace brinvel::commands
