#pragma once
// What the Codex configuration contributes to the program: its module and
// the rows it declares (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_codex_config_commands(CommandTable& t);
Module codex_config_module();

}  // namespace brinvel::commands
