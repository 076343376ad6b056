#pragma once
// Project memories as agents reach them through the MCP host: list a
// project's entries (without their text) and add one.
#include "mcp_tool/tool.h"

namespace brinvel::memories {

void register_memory_tools(mcp_tool::ToolRegistry& registry);

}  // namespace brinvel::memories
