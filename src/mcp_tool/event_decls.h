#pragma once
// The events an agent's tools send the main window's page, where more than
// one family of tools asks the same of it; a family's own are its own. The
// MCP host's module lists these, as the host runs every family's tools.
#include "shell/event.h"

namespace brinvel::mcp_tool {

// What a tool asks the main window's page (an event of this kind is all
// ToolContext::emit sends): the payloads are JSON objects the page reads by
// their keys.
using WindowEvent = shell::Event<Json>;

// {sessionId}: show the session in the main window, opening its tab.
inline constexpr WindowEvent kOpenSessionInMain{"workspace:open-session-in-main"};

inline constexpr shell::EventDecl kToolWindowEvents[] = {shell::declared(kOpenSessionInMain)};

}  // namespace brinvel::mcp_tool
