// Local storage: its rows. The database itself opens in the core of start-up,
// before any module step, since every module reads it.
#include "storage/module.h"

namespace brinvel::commands {

Module database_module() {
  return Module{.name = "local storage", .commands = register_database_commands, .steps = {}, .jobs = {}};
}

}  // namespace brinvel::commands
