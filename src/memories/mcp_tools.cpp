#include "memories/mcp_tools.h"

#include "base/text.h"
#include "memories/store.h"

namespace brinvel::memories {

namespace {

using mcp_tool::arg_text;
using mcp_tool::ToolContext;
using mcp_tool::ToolResult;

ToolResult list_memories_tool(const ToolContext& ctx, const Json& args) {
  auto path = arg_text(args, "projectPath");
  if (!path) return mcp_tool::tool_error("缺少 projectPath 参数");
  auto limit = mcp_tool::arg_limit(args, 20, 200);
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  auto list = db_list_project_memories(*db, *path);
  if (!list.ok()) return mcp_tool::storage_error(list.error());
  Json out = Json::array();
  for (const auto& m : *list) {
    if (out.size() >= limit) break;
    out.push_back(Json{{"category", m.category},
                       {"createdAt", m.created_at},
                       {"id", m.id},
                       {"isAuto", m.is_auto},
                       {"tags", m.tags},
                       {"title", m.title},
                       {"updatedAt", m.updated_at}});
  }
  return Json{{"memories", out}, {"projectPath", *path}};
}

ToolResult add_memory_tool(const ToolContext& ctx, const Json& args) {
  auto path = arg_text(args, "projectPath");
  if (!path) return mcp_tool::tool_error("缺少 projectPath 参数");
  auto title = arg_text(args, "title");
  if (!title) return mcp_tool::tool_error("缺少 title 参数");
  std::string trimmed(text::trim(*title));
  if (trimmed.empty()) return mcp_tool::tool_error("title 不能为空");
  auto content = arg_text(args, "content");
  if (!content) return mcp_tool::tool_error("缺少 content 参数");
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  CreateMemoryInput in{*path, trimmed, *content, arg_text(args, "category"), arg_text(args, "tags")};
  in.is_auto = true;
  auto m = db_add_project_memory(*db, in);
  if (!m.ok()) return mcp_tool::storage_error(m.error());
  return Json{{"added", true}, {"category", m->category}, {"id", m->id}, {"title", m->title}};
}

}  // namespace

void register_memory_tools(mcp_tool::ToolRegistry& registry) {
  registry.add("list_memories", list_memories_tool);
  registry.add("add_memory", add_memory_tool);
}

}  // namespace brinvel::memories
