#pragma once
// What tasks contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_tasks_commands(CommandTable& t);
Module tasks_module();

}  // namespace brinvel::commands
