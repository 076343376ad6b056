// Project tasks: their rows, the runtime of started tasks, and the task tools
// the MCP host's registry answers agents with.
#include "tasks/module.h"
#include "tasks/event_decls.h"
#include "mcp_tool/tool.h"
#include "tasks/runner.h"
#include "tasks/tools.h"

namespace brinvel::commands {

Module tasks_module() {
  return Module{
      .name = "tasks",
      .commands = register_tasks_commands,
      .steps = {{Place::State, "project task runtime",
                 [](StartupContext& c) {
                   c.app.state().manage(std::make_shared<tasks::ProjectTaskRuntime>());
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
      .provides = {service<tasks::ProjectTaskRuntime>()},
      .tools =
          [](mcp_tool::ToolRegistry& r, StartupContext& c) {
            tasks::register_task_tools(r, c.app.state().try_get<tasks::ProjectTaskRuntime>());
          },
      .events = {tasks::kTasksEvents},
  };
}

}  // namespace brinvel::commands
