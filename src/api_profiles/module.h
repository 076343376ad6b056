#pragma once
// What api_profiles contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_api_profile_commands(CommandTable& t);
void register_rotation_commands(CommandTable& t);
Module api_profiles_module();
// The start-up's adjustments of the agents' accounts and configuration files
// (official-login backup, unfinished account additions, OAuth reconciliation,
// an interrupted switch, the settings proxy, the key's pre-approval, the
// consented preferences), in their order; listed right after the application
// core, before any other module's steps of the same place.
Module agent_files_module();

}  // namespace brinvel::commands
