#include "mcp_host/executor.h"

#include "mcp_host/catalogue.h"

namespace brinvel::mcp_host {

namespace {

ToolResult ping(const ToolContext& ctx, const Json&) {
  Json scope;
  if (!ctx.scope) {
    scope = "full";
  } else {
    Json ids = Json::array();
    for (const auto& id : *ctx.scope) ids.push_back(id);
    scope = Json{{"limited_to", ids}};
  }
  return Json{{"instance_id", ctx.instance ? Json(*ctx.instance) : Json()}, {"pong", true}, {"scope", scope}};
}

}  // namespace

const std::vector<std::string>& executor_tool_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"ping"};
    for (const auto& r : mcp_tool_router().routes()) n.push_back(r.name);
    n.push_back("__list_brinvel_resources");
    n.push_back("__read_brinvel_resource");
    return n;
  }();
  return names;
}

void register_builtin_tools(ToolRegistry& registry) {
  // Each tool's access rule as its registration declared it (the catalogue
  // is generated from the declarations): published here, it holds too where
  // a family is not built in.
  std::vector<std::pair<std::string, mcp_tool::ToolAccess>> published;
  for (const auto& name : executor_tool_names()) {
    const auto* route = mcp_tool_router().find(name);
    mcp_tool::ToolAccess access;
    if (route) access = mcp_tool::ToolAccess{route->full_scope_only, route->local_library_only};
    published.emplace_back(name, std::move(access));
  }
  registry.publish(published);
  registry.add_unlisted("ping", ping);
  register_session_tools(registry);
  register_knowledge_tools(registry);
}

}  // namespace brinvel::mcp_host
