#pragma once
// What quota contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_quota_commands(CommandTable& t);
Module quota_module();

}  // namespace brinvel::commands
