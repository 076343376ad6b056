#pragma once
// The events an agent's tools send the main window's page, where more than
// one family of tools asks the same of it; a family's own are its own. The
// MCP host's module lists these, as the host runs every family's tools.
#include <string>

#include "base/json.h"
#include "shell/event.h"

namespace brinvel::mcp_tool {

// The session to show in the main window, opening its tab.
struct OpenSessionRequest {
  std::string session_id;
  static constexpr auto fields = std::make_tuple(field("sessionId", &OpenSessionRequest::session_id));
};
inline constexpr shell::Event<OpenSessionRequest> kOpenSessionInMain{"workspace:open-session-in-main"};

inline constexpr shell::EventDecl kToolWindowEvents[] = {shell::declared(kOpenSessionInMain)};

}  // namespace brinvel::mcp_tool
