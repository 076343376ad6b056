#pragma once
// What the agent providers contribute to the program: their module and the
// rows they declare (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_provider_commands(CommandTable& t);
Module providers_module();

// The search of one agent's own store, one row added where it stands among
// the rows above; defined apart from them (search_commands.cpp) for the
// brinvel-invoke front.
void register_provider_session_search(CommandTable& t);

}  // namespace brinvel::commands
