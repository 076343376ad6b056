// Connecting the workbench to agents and editors, the assistant workspace and
// Claude Code's behaviour policies: rows only; the agents' files hold the state.
#include "commands/integration_modules.h"

namespace brinvel::commands {

Module client_integration_module() {
  return Module{.name = "client integration", .commands = register_client_integration_commands, .steps = {}, .jobs = {}};
}

}  // namespace brinvel::commands
