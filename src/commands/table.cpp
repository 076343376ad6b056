/*
 * Builds the program's command table on first use by passing one table through each register
 * function in turn; later calls return the same table.
 */
#include "commands/modules.h"

namespace brinvel::commands {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_window_native_commands(t);
    register_system_commands(t);
    register_database_commands(t);
    register_app_commands(t);
    register_provider_commands(t);
    register_pty_commands(t);
    register_session_library_commands(t);
    return t;
  }();
  return table;
}

}  // namespace brinvel::commands
