#pragma once
// What git contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_git_commands(CommandTable& t);
void register_commit_message_commands(CommandTable& t);
Module git_module();

// The git rows of this machine's projects, apart from the hosts' ones (which
// register_git_commands adds after them): a program taking only these — the
// brinvel-invoke front, for a git read from a script — takes nothing of the
// SSH client, whose libraries it would otherwise load at every call.
void register_local_git_commands(CommandTable& t);

}  // namespace brinvel::commands
