#pragma once
// The client-integration and status-line modules. Kept apart from
// modules.h so that adding them does not rebuild every command file.
#include "module/command_table.h"
#include "module/module.h"

namespace brinvel::commands {

void register_statusline_commands(CommandTable& t);
void register_client_integration_commands(CommandTable& t);
Module statusline_module();
Module client_integration_module();

}  // namespace brinvel::commands
