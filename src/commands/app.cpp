// The application core's commands: local environment, diagnostics, instances,
// the main window's geometry and the guidance blocks.
#include "app/module.h"
#include "workspace/module.h"
#include "commands/modules.h"

namespace brinvel::commands {

void register_app_commands(CommandTable& t) {
  register_app_local_env_commands(t);
  register_app_diagnostics_commands(t);
  register_app_instance_commands(t);
  register_app_window_commands(t);
  register_app_guidance_commands(t);
  register_app_clipboard_commands(t);
  register_app_agent_changes_commands(t);
}

}  // namespace brinvel::commands
