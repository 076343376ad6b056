#pragma once
// What project_broker contributes to the program: its module and the rows it declares
// (listed in commands/modules.cpp).
#include "module/module.h"

namespace brinvel::commands {

Module project_broker_module();

}  // namespace brinvel::commands
