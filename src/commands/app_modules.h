#pragma once
// The application core's command modules, registered together by
// register_app_commands in the order of the table.
#include "commands/dispatcher.h"

namespace brinvel::commands {

void register_app_local_env_commands(CommandTable& t);
void register_app_diagnostics_commands(CommandTable& t);
void register_app_instance_commands(CommandTable& t);
void register_app_window_commands(CommandTable& t);
void register_app_guidance_commands(CommandTable& t);
void register_app_clipboard_commands(CommandTable& t);

}  // namespace brinvel::commands
