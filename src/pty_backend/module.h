#pragma once
// What pty_backend contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_pty_commands(CommandTable& t);
Module terminals_module();

}  // namespace brinvel::commands
