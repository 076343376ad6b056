#pragma once
// What proxies contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

void register_proxies_commands(CommandTable& t);
void register_proxies_claude_commands(CommandTable& t);
Status<> register_claude_proxy_states(StartupContext& c);
Status<> warm_up_claude_proxies(StartupContext& c);
Module proxies_module();

}  // namespace brinvel::commands
