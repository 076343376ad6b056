#pragma once
// What sync contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_sync_commands(CommandTable& t);
Module sync_module();

}  // namespace brinvel::commands
