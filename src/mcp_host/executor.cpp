#include "mcp_host/executor.h"

#include <set>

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
  // The families register the same rules with their tools; published here,
  // they hold too where a family is not built in.
  static const std::set<std::string, std::less<>> project_tools = {
      "inspect_project",    "match_project_skills", "read_project_skill",        "list_project_dir", "read_project_file",
      "write_project_file", "edit_project_file",    "recall_project_experience", "ask_project"};
  static const std::set<std::string, std::less<>> task_tools = {
      "list_project_tasks",  "scan_project_tasks", "resolve_and_start_task", "start_agent_session",
      "send_to_session",     "watch_session",      "get_session_status",     "control_session"};
  std::vector<std::pair<std::string, mcp_tool::ToolAccess>> published;
  for (const auto& name : executor_tool_names())
    published.emplace_back(name, project_tools.count(name)  ? mcp_tool::kProjectToolAccess
                                 : task_tools.count(name) ? mcp_tool::kTaskToolAccess
                                                          : mcp_tool::ToolAccess{});
  registry.publish(published);
  registry.add_unlisted("ping", ping);
  register_session_tools(registry);
  register_knowledge_tools(registry);
}

}  // namespace brinvel::mcp_host
