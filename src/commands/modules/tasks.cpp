// Project tasks: their rows, the runtime of started tasks, and the task tools
// the MCP host's registry answers agents with.
#include "commands/modules.h"
#include "mcp_host/executor.h"
#include "tasks/runner.h"
#include "tasks/tools.h"

namespace brinvel::commands {

Module tasks_module() {
  return Module{
      .name = "tasks",
      .commands = register_tasks_commands,
      .steps = {{Place::State, "project task runtime",
                 [](StartupContext& c) {
                   auto runtime = std::make_shared<tasks::ProjectTaskRuntime>();
                   c.app.state().manage(runtime);
                   if (auto registry = c.app.state().try_get<mcp_host::ToolRegistry>())
                     tasks::register_task_tools(*registry, runtime);
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
