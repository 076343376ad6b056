#pragma once
// The command files of the per-agent configuration module, one register
// function per agent; commands/modules/agent_config.cpp calls them all.
#include "module/command_table.h"

namespace brinvel::commands {

void register_gemini_config_commands(CommandTable& t);
void register_opencode_config_commands(CommandTable& t);
void register_pi_config_commands(CommandTable& t);
void register_agent_raw_file_commands(CommandTable& t);
void register_grok_config_commands(CommandTable& t);
void register_kimi_config_commands(CommandTable& t);
void register_antigravity_config_commands(CommandTable& t);

}  // namespace brinvel::commands
