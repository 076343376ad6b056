#pragma once
#include "commands/dispatcher.h"

namespace brinvel::commands {

// One function per command module; the table calls them in registration order.
void register_system_commands(CommandTable& t);
void register_window_native_commands(CommandTable& t);
void register_database_commands(CommandTable& t);
void register_app_commands(CommandTable& t);
void register_provider_commands(CommandTable& t);
void register_pty_commands(CommandTable& t);
void register_session_library_commands(CommandTable& t);

// The whole command table of the program.
const CommandTable& command_table();

}  // namespace brinvel::commands
