// Agent orchestration: agents start, feed, watch and control sessions of the
// main window. Its state is the window's latest runtime report and the tree
// of who started whom; its five tools go to the MCP host's registry.
#include "agent_sessions/runtime.h"
#include "agent_sessions/event_decls.h"
#include "agent_sessions/tools.h"
#include "agent_sessions/module.h"
#include "mcp_tool/tool.h"
#include "providers/tool_store.h"
#include "sessions/state.h"

namespace brinvel::commands {

Module agent_sessions_module() {
  return Module{
      .name = "agent_sessions",
      .commands = register_agent_sessions_commands,
      .steps = {{Place::State, "agent orchestration",
                 [](StartupContext& c) {
                   c.app.state().manage(std::make_shared<agent_sessions::Orchestration>());
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
      .tools =
          [](mcp_tool::ToolRegistry& r, StartupContext& c) {
            agent_sessions::ToolDeps deps;
            deps.state = c.app.state().try_get<agent_sessions::Orchestration>();
            if (auto active = c.app.state().try_get<sessions::ActiveSession>())
              deps.active_session = [active] { return active->get(); };
            if (auto store = c.app.state().try_get<providers::ToolStore>())
              deps.cli_tools = [store] { return store->db_list_cli_tools(); };
            agent_sessions::register_agent_session_tools(r, std::move(deps));
          },
      .events = {agent_sessions::kAgentSessionsEvents},
  };
}

}  // namespace brinvel::commands
