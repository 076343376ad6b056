#pragma once
// What pet contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_pet_commands(CommandTable& t);
Module pet_module();

}  // namespace brinvel::commands
