// Git: the git view's commands for local projects and for projects on SSH
// hosts. No state of its own: local commands run git in the project
// directory, remote ones use the ssh module's connection pool.
#include "commands/modules.h"

namespace brinvel::commands {

Module git_module() {
  return Module{
      .name = "git",
      .commands = register_git_commands,
      .steps = {},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
