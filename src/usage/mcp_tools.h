#pragma once
// The token statistics as agents reach them through the MCP host: Claude
// Code's totals, its five most expensive projects and its models. The tool
// reads the statistics the usage module keeps (a service of the application).
#include "mcp_tool/tool.h"

namespace brinvel::usage {

void register_usage_tools(mcp_tool::ToolRegistry& registry);

}  // namespace brinvel::usage
