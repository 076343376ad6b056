#pragma once
// What statusline contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {
void register_statusline_commands(CommandTable& t);
Module statusline_module();

}  // namespace brinvel::commands
