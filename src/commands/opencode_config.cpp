/*
 * Adds no rows; the table is left as it was passed.
 */
#include "commands/agent_config.h"

namespace brinvel::commands {

void register_opencode_config_commands(CommandTable& t) { (void)t; }

}  // namespace brinvel::commands
