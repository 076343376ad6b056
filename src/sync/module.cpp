// The sync: export and import of the workbench's data, its WebDAV folder and
// sharing. Its rows need only the application state; it adds no state, step
// or job of its own.
#include "sync/module.h"
#include "sync/setting_decls.h"

namespace brinvel::commands {

Module sync_module() {
  return Module{
      .name = "sync",
      .commands = register_sync_commands,
      .steps = {},
      .jobs = {},
      .settings = {sync::kSyncSettings},
  };
}

}  // namespace brinvel::commands
