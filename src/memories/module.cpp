// Project memories: their rows need only the application state; the module
// adds no state, step or job of its own.
#include "memories/module.h"
#include "memories/event_decls.h"
#include "memories/mcp_tools.h"

namespace brinvel::commands {

Module memories_module() {
  return Module{
      .name = "memories",
      .commands = register_memories_commands,
      .steps = {},
      .jobs = {},
      .tools = [](mcp_tool::ToolRegistry& r, StartupContext&) { memories::register_memory_tools(r); },
      .events = {memories::kMemoriesEvents},
  };
}

}  // namespace brinvel::commands
