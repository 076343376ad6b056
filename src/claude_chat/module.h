#pragma once
// What claude_chat contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_claude_chat_commands(CommandTable& t);
Module claude_chat_module();

}  // namespace brinvel::commands
