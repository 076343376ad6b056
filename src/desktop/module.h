#pragma once
// What desktop contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_desktop_commands(CommandTable& t);
Module desktop_module();

}  // namespace brinvel::commands
