/*
 * Gives agents two tools over project memories, one that lists a project's entries and one that
 * adds an entry. register_memory_tools pairs each argument record with its handler; the record's
 * `fields` tuple names and describes the arguments, and the handler receives the filled record.
 * Both handlers get the database from tool_database, work through the functions of
 * memories/store.h and turn a store failure into a storage_error.
 */
#include "memories/mcp_tools.h"

#include "base/path_arg.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "memories/store.h"

namespace brinvel::memories {

namespace {

using mcp_tool::ToolContext;
using mcp_tool::ToolResult;

// The argument records of the tools below: what agents may pass.
struct ListMemoriesArgs {
  FolderPath project_path;
  std::optional<std::uint32_t> limit;
  static constexpr const char* record_name = "ListMemoriesArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("project_path", &ListMemoriesArgs::project_path,
                                    "项目绝对路径（必填，需跟 sessions / recent_projects 返回的 projectPath 一致）。"),
                      mcp_tool::arg("limit", &ListMemoriesArgs::limit, "默认 20，最大 200。"));
};

struct AddMemoryArgs {
  FolderPath project_path;
  NonBlank title;
  // Unlike the title, this is a plain string, so its type does not rule out blank text. The
  // store's check_input refuses it, and the agent gets that refusal as a storage_error.
  std::string content;
  // Free text: neither this tool nor the store compares it with the names listed in the
  // description below.
  std::optional<std::string> category;
  std::optional<std::string> tags;
  static constexpr const char* record_name = "AddMemoryArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("project_path", &AddMemoryArgs::project_path, "项目绝对路径（必填）。"),
      mcp_tool::arg("title", &AddMemoryArgs::title, "记忆标题，必填。"),
      mcp_tool::arg("content", &AddMemoryArgs::content, "记忆正文（markdown 文本），必填。"),
      mcp_tool::arg("category", &AddMemoryArgs::category,
                    "分类（summary/decision/architecture/bug/pattern/api/note/other），省略 = \"general\"。"),
      mcp_tool::arg("tags", &AddMemoryArgs::tags, "逗号分隔的标签字符串（如 \"auth,oauth,bug\"），省略 = \"\"。"));
};

ToolResult list_memories_tool(const ToolContext& ctx, const ListMemoriesArgs& a) {
  // The default and the maximum are repeated in the description of `limit` above; change them
  // together.
  auto limit = mcp_tool::limit_of(a.limit, 20, 200);
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  // A path that no row holds gives an empty array, not an error.
  auto list = db_list_project_memories(*db, a.project_path);
  if (!list.ok()) return mcp_tool::storage_error(list.error());
  Json out = Json::array();
  for (const auto& m : *list) {
    // The store's query has no limit, so the rows are all loaded and the cut is made here. They
    // come most recently updated first: with 25 entries and a limit of 20, the 5 updated longest
    // ago are left out.
    if (out.size() >= limit) break;
    out.push_back(Json{{"category", m.category},
                       {"createdAt", m.created_at},
                       {"id", m.id},
                       {"isAuto", m.is_auto},
                       {"tags", m.tags},
                       {"title", m.title},
                       {"updatedAt", m.updated_at}});
  }
  return Json{{"memories", out}, {"projectPath", a.project_path}};
}

ToolResult add_memory_tool(const ToolContext& ctx, const AddMemoryArgs& a) {
  // The title is saved without surrounding blanks, so " Fix login " becomes "Fix login", and the
  // answer carries the saved form.
  std::string trimmed(text::trim(a.title.value));
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  CreateMemoryInput in{a.project_path, trimmed, a.content, a.category, a.tags};
  // Marks the entry as automatic, but the source session stays unset. upsert_session_summary looks
  // for a matching source_session_id as well, so a later session summary does not overwrite an
  // entry added here.
  in.is_auto = true;
  auto m = db_add_project_memory(*db, in);
  if (!m.ok()) return mcp_tool::storage_error(m.error());
  return Json{{"added", true}, {"category", m->category}, {"id", m->id}, {"title", m->title}};
}

}  // namespace

void register_memory_tools(mcp_tool::ToolRegistry& registry) {
  registry.add(
      mcp_tool::tool<ListMemoriesArgs>("list_memories",
                                       "列某项目下的记忆条目（不含 content 全文，省 token）。返回 { memories: [{id, "
                                       "title, category, tags, isAuto, createdAt, updatedAt}], projectPath }。")
          .refers("project_path", mcp_tool::kLocalLibraryObject),
      list_memories_tool, mcp_tool::kLocalLibraryAccess);
  registry.add(mcp_tool::tool<AddMemoryArgs>("add_memory",
                                             "给项目加一条记忆条目（AI 沉淀对话总结 / 决议 / 教训用）。改动型。不能 "
                                             "update/delete 已有记忆。返回 { id, title, category, added: true }。")
                   .refers("project_path", mcp_tool::kLocalLibraryObject),
               add_memory_tool, mcp_tool::kLocalLibraryAccess);
}

}  // namespace brinvel::memories
