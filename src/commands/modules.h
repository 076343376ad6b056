#pragma once
// The modules of the program, in order, and the command table they make.
#include <vector>

#include "module/command_table.h"
#include "module/module.h"

namespace brinvel::commands {

// Every module of the program in start-up order.
const std::vector<Module>& all_modules();

// Every module's tools into the registry the state holds; none without one.
void add_module_tools(const std::vector<Module>& modules, StartupContext& ctx);

// The whole command table of the program: the rows of all modules, in module order.
const CommandTable& command_table();

}  // namespace brinvel::commands
