#pragma once
// The git rows of this machine's projects, apart from the hosts' ones (which
// register_git_commands adds after them): a program taking only these — the
// brinvel-invoke front, for a git read from a script — takes nothing of the
// SSH client, whose libraries it would otherwise load at every call.
#include "commands/dispatcher.h"

namespace brinvel::commands {

void register_local_git_commands(CommandTable& t);

}  // namespace brinvel::commands
