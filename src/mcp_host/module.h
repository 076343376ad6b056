#pragma once
// What the MCP host contributes to the program: its module (listed in
// commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

Module mcp_host_module();

}  // namespace brinvel::commands
