#pragma once
// What memories contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_memories_commands(CommandTable& t);
Module memories_module();

}  // namespace brinvel::commands
