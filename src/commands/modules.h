#pragma once
// The modules of the program, in order, and the command table they make.
#include <vector>

#include "module/command_table.h"
#include "module/module.h"

namespace brinvel::commands {

// The rows of the modules declared here, whose code composes several subsystems.
void register_ssh_commands(CommandTable& t);

// The modules kept here (commands/modules/*.cpp), and the MCP host's (mcp_host/module.cpp).
Module mcp_servers_module();
Module ssh_module();
Module mcp_host_module();

// Every module of the program in start-up order.
const std::vector<Module>& all_modules();

// Every module's tools into the registry the state holds; none without one.
void add_module_tools(const std::vector<Module>& modules, StartupContext& ctx);

// The whole command table of the program: the rows of all modules, in module order.
const CommandTable& command_table();

}  // namespace brinvel::commands
