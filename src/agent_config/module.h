#pragma once
// What agent_config contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

Module agent_config_module();

void register_gemini_config_commands(CommandTable& t);
void register_opencode_config_commands(CommandTable& t);
void register_pi_config_commands(CommandTable& t);
void register_agent_raw_file_commands(CommandTable& t);
void register_grok_config_commands(CommandTable& t);
void register_kimi_config_commands(CommandTable& t);
void register_antigravity_config_commands(CommandTable& t);

}  // namespace brinvel::commands
