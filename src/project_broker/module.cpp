// The project broker: MCP tools over other projects on this computer. It has
// no rows and no steps of its own, only tools.
#include "project_broker/module.h"
#include "mcp_tool/tool.h"
#include "project_broker/tools.h"
#include "project_broker/setting_decls.h"

namespace brinvel::commands {

Module project_broker_module() {
  return Module{
      .name = "project_broker",
      .commands = nullptr,
      .steps = {},
      .jobs = {},
      .tools = [](mcp_tool::ToolRegistry& r, StartupContext&) { project_broker::register_project_broker_tools(r); },
      .settings = {project_broker::kProjectBrokerSettings},
  };
}

}  // namespace brinvel::commands
