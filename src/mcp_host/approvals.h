#pragma once
// Whether the agents that reach the workbench may have agents run without
// their approvals: the user's choice in Settings, off unless stored "true".
// Without it an agent started for an agent keeps its own approval prompts
// (the user answers them in the window) and a delegated headless run may
// only read.
#include "mcp_host/executor.h"

namespace brinvel::mcp_host {

inline constexpr const char* kApprovalBypassSetting = "mcp.allowApprovalBypass";

// False without a database or when the setting cannot be read.
bool approval_bypass_allowed(const ToolContext& ctx);

}  // namespace brinvel::mcp_host
