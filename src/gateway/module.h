#pragma once
// What gateway contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_gateway_commands(CommandTable& t);
Module gateway_module();

}  // namespace brinvel::commands
