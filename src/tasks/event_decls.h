#pragma once
// The events the project tasks' tools send the main window's page.
#include "mcp_tool/event_decls.h"

namespace brinvel::tasks {

// A task's terminal to open, with the receipt the page answers by.
inline constexpr mcp_tool::WindowEvent kOpenTaskTerminal{"workspace:open-task-terminal"};

inline constexpr shell::EventDecl kTasksEvents[] = {shell::declared(kOpenTaskTerminal)};

}  // namespace brinvel::tasks
