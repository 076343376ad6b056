#pragma once
// What ssh contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_ssh_commands(CommandTable& t);
void register_remote_terminal_commands(CommandTable& t);
Module ssh_module();

}  // namespace brinvel::commands
