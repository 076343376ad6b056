// Files of a project: the explorer's and editor's rows, the searches, the
// trash, the agents' commands and skills, the clipboard and the next-step
// suggestions. Its one state is the clipboard service.
#include "workspace/module.h"

#include "workspace/clipboard.h"
#include "workspace/setting_decls.h"

namespace brinvel::commands {

Module workspace_module() {
  return Module{
      .name = "workspace",
      .commands = register_workspace_commands,
      // The window shell registers the desktop's clipboard before start-up;
      // without a window the rows use a clipboard held in memory.
      .steps = {{Place::State, "clipboard",
                 [](StartupContext& c) {
                   if (!c.app.state().try_get<workspace::ClipboardService>())
                     c.app.state().manage(std::shared_ptr<workspace::ClipboardService>(
                         std::make_shared<workspace::MemoryClipboard>()));
                   return ok_unit();
                 },
                 true}},
      .settings = {workspace::kWorkspaceSettings},
  };
}

}  // namespace brinvel::commands
