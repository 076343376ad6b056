/*
 * Registers no commands; the table passed in is left unchanged.
 */
#include "commands/agent_config.h"

namespace brinvel::commands {

void register_agent_raw_file_commands(CommandTable& t) { (void)t; }

}  // namespace brinvel::commands
