#pragma once
// What client_integration contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_client_integration_commands(CommandTable& t);
Module client_integration_module();
// The remote MCP access rows (remote_mcp_commands.cpp).
void register_remote_mcp_commands(CommandTable& t);
// The MCP server lists' module (mcp_servers/module.h) with the remote MCP
// access rows after its own, where the table has always listed them: they
// edit a host's MCP entry as the lists do, but belong here (they name this
// subsystem's entry, and the lists may not include this folder).
Module with_remote_mcp_access(Module lists);

}  // namespace brinvel::commands
