#pragma once
// What the workspace contributes to the program: the rows of the pasted
// images, which the application core registers among its own
// (commands/app.cpp).
#include "module/command_table.h"

namespace brinvel::commands {

void register_app_clipboard_commands(CommandTable& t);

}  // namespace brinvel::commands
