#pragma once
// What codex_app_server contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_codex_app_server_commands(CommandTable& t);
Module codex_app_server_module();

}  // namespace brinvel::commands
