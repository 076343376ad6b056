#pragma once
// What api_profiles contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_api_profile_commands(CommandTable& t);
void register_rotation_commands(CommandTable& t);
Module api_profiles_module();

}  // namespace brinvel::commands
