// The agents' MCP server lists and the workbench's MCP access tokens. No state
// of its own: the rows read the database and the agents' files afresh.
#include "mcp_servers/module.h"

namespace brinvel::commands {

Module mcp_servers_module() {
  return Module{
      .name = "mcp_servers",
      .commands = register_mcp_servers_commands,
      .steps = {},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
