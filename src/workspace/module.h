#pragma once
// What the workspace contributes to the program: its module and rows (listed
// in commands/modules.cpp), and the rows of the pasted images, which the
// application core registers among its own (commands/app.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_app_clipboard_commands(CommandTable& t);
// The explorer's and editor's rows (commands.cpp). The brinvel-invoke front
// takes them too, for the project searches that need no start-up.
void register_workspace_commands(CommandTable& t);
Module workspace_module();

}  // namespace brinvel::commands
