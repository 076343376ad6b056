#pragma once
// What client_integration contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_client_integration_commands(CommandTable& t);
Module client_integration_module();
// The remote MCP access rows, which the MCP server lists' module registers
// after its own (commands/modules/mcp_servers.cpp).
void register_remote_mcp_commands(CommandTable& t);

}  // namespace brinvel::commands
