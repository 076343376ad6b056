#pragma once
// What the workspace contributes to the program: its module and rows (listed
// in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

// The explorer's and editor's rows (commands.cpp). The brinvel-invoke front
// takes them too, for the project searches that need no start-up.
void register_workspace_commands(CommandTable& t);
Module workspace_module();

}  // namespace brinvel::commands
