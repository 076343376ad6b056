#pragma once
// What browser contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_browser_commands(CommandTable& t);
Module browser_module();

}  // namespace brinvel::commands
