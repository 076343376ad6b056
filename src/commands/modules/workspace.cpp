// Files of a project: the explorer's and editor's rows, the searches, the
// trash and the agents' commands and skills. It keeps no state of its own.
#include "commands/modules.h"

namespace brinvel::commands {

Module workspace_module() {
  return Module{
      .name = "workspace",
      .commands = register_workspace_commands,
  };
}

}  // namespace brinvel::commands
