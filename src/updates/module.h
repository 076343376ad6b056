#pragma once
// What updates contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_updates_commands(CommandTable& t);
Module updates_module();

}  // namespace brinvel::commands
