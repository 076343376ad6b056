#pragma once
// The Claude Code API profiles as agents reach them through the MCP host:
// list them (never their keys) and make one the active profile.
#include "mcp_tool/tool.h"

namespace brinvel::api_profiles {

void register_api_profile_tools(mcp_tool::ToolRegistry& registry);

}  // namespace brinvel::api_profiles
