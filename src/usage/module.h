#pragma once
// What usage contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_usage_commands(CommandTable& t);
Module usage_module();

}  // namespace brinvel::commands
