#pragma once
// What mcp_servers contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_mcp_servers_commands(CommandTable& t);
Module mcp_servers_module();

}  // namespace brinvel::commands
