/*
 * Gives register_app_local_env_commands an empty body, so calling it adds no commands.
 */
#include "commands/app_modules.h"
namespace brinvel::commands {
void register_app_local_env_commands(CommandTable&) {}
}  // namespace brinvel::commands
