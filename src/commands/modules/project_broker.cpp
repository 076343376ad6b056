// The project broker: MCP tools over other projects on this computer. It has
// no rows of its own; its step adds the tools to the MCP host's registry.
#include "commands/modules.h"
#include "mcp_host/executor.h"
#include "project_broker/tools.h"

namespace brinvel::commands {

Module project_broker_module() {
  return Module{
      .name = "project_broker",
      .commands = nullptr,
      .steps = {{Place::State, "project broker tools",
                 [](StartupContext& c) {
                   if (auto registry = c.app.state().try_get<mcp_host::ToolRegistry>())
                     project_broker::register_project_broker_tools(*registry);
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
