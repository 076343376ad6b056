#pragma once
// What voice contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_voice_commands(CommandTable& t);
Module voice_module();

}  // namespace brinvel::commands
