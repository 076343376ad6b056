// Connecting the workbench to agents and editors, the assistant workspace and
// Claude Code's behaviour policies: rows only; the agents' files hold the state.
#include "app/mcp_endpoint.h"
#include "client_integration/module.h"
#include "client_integration/setting_decls.h"

namespace brinvel::commands {

Module client_integration_module() {
  // The HTTP entries and the status read the endpoint the MCP host publishes.
  return Module{.name = "client integration",
                .commands = register_client_integration_commands,
                .steps = {},
                .jobs = {},
                .needs = {service<app::McpEndpoint>()},
                .settings = {client_integration::kClientIntegrationSettings}};
}

Module with_remote_mcp_access(Module lists) {
  lists.commands = [own = std::move(lists.commands)](CommandTable& t) {
    if (own) own(t);
    register_remote_mcp_commands(t);
  };
  // The remote forward points at the endpoint the MCP host publishes.
  lists.needs.push_back(service<app::McpEndpoint>());
  return lists;
}

}  // namespace brinvel::commands
