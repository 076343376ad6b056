#pragma once
// What the local storage contributes to the program: its module and rows
// (listed in commands/modules.cpp). The brinvel-invoke front takes the rows
// too: those that need the storage alone are answered there.
#include "module/module.h"

namespace brinvel::commands {

void register_database_commands(CommandTable& t);
Module database_module();

}  // namespace brinvel::commands
