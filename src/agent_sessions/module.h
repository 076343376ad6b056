#pragma once
// What agent_sessions contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_agent_sessions_commands(CommandTable& t);
Module agent_sessions_module();

}  // namespace brinvel::commands
