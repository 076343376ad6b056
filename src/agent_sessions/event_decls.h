#pragma once
// The events the agent-session tools send the main window's page: a session
// to start, a message to queue, sessions to watch, a session to steer. The
// page answers each through its row.
#include "mcp_tool/event_decls.h"

namespace brinvel::agent_sessions {

inline constexpr mcp_tool::WindowEvent kCreateAgentSession{"workspace:create-agent-session"};
inline constexpr mcp_tool::WindowEvent kEnqueueToSession{"workspace:enqueue-to-session"};
inline constexpr mcp_tool::WindowEvent kWatchSessions{"workspace:watch-sessions"};
inline constexpr mcp_tool::WindowEvent kControlSession{"workspace:control-session"};

inline constexpr shell::EventDecl kAgentSessionsEvents[] = {
    shell::declared(kCreateAgentSession),
    shell::declared(kEnqueueToSession),
    shell::declared(kWatchSessions),
    shell::declared(kControlSession),
};

}  // namespace brinvel::agent_sessions
