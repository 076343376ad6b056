/*
 * Gathers the file, skill and delegate tool groups into one registry with a single call.
 */
#include "project_broker/tools.h"

namespace brinvel::project_broker {

void register_project_broker_tools(mcp_tool::ToolRegistry& registry) {
  register_file_tools(registry);
  register_skill_tools(registry);
  register_delegate_tools(registry);
}

}  // namespace brinvel::project_broker
