#pragma once
// The project broker: MCP tools with which an agent in one project inspects,
// reads and changes another project on this computer, named by its root.
// The module's start-up step adds them to the MCP host's registry.
#include "mcp_host/executor.h"

namespace brinvel::project_broker {

void register_file_tools(mcp_host::ToolRegistry& registry);
void register_project_broker_tools(mcp_host::ToolRegistry& registry);

}  // namespace brinvel::project_broker
