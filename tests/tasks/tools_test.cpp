// The task tools' failures as agents see them: a task or project that is not
// there is "notfound", told apart by the store's and scanner's error kinds.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "database/database.h"
#include "mcp_tool/tool.h"
#include "tasks/tools.h"

namespace brinvel::tasks {
namespace {

using brinvel::testing::TempDir;

// Drives the task tools through a registry, by tool name and JSON arguments, and checks the kind
// and text of what comes back. One temporary folder serves as the existing project and also holds
// the database; a path below it that the test does not create stands for the missing one. The
// table's rows are dispatched in order with the same context, so they share that database.
TEST(TaskTools, ATaskOrProjectThatIsNotThereIsNotFoundAndOtherFailuresAreErrors) {
  TempDir tmp;
  auto db = std::make_shared<db::Database>(std::move(db::Database::open((tmp.path() / "sessions.db").string()).value()));
  mcp_tool::ToolRegistry registry;
  register_task_tools(registry, nullptr);
  mcp_tool::ToolContext ctx;
  ctx.db = db;
  const std::string missing = (tmp.path() / "no-such-project").string();
  const std::string here = tmp.path().string();
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    const char* kind;  // "" when the call succeeds
    std::string message;
  };
  // A missing folder is notfound for a scan or an intent but no failure for a list, while
  // arguments that do not deserialize, such as a project path of two blanks, are plain errors.
  const Case cases[] = {
      {"scan of a missing folder", "scan_project_tasks", Json{{"project_path", missing}}, "notfound",
       "不是有效目录: " + missing},
      {"scan of a folder", "scan_project_tasks", Json{{"project_path", here}}, "", ""},
      {"start of an unknown id", "resolve_and_start_task", Json{{"project_path", here}, {"task_id", 999}}, "notfound",
       "项目任务 999 不存在"},
      {"intent over a missing folder", "resolve_and_start_task",
       Json{{"project_path", missing}, {"intent", "run the backend"}}, "notfound", "不是有效目录: " + missing},
      {"blank project", "list_project_tasks", Json{{"project_path", "  "}}, "error",
       "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「  」 (field `project_path`)"},
      {"nothing to start", "resolve_and_start_task", Json{{"project_path", here}}, "error",
       "failed to deserialize parameters: missing field: one of `intent`, `task_id`, `command` is required"},
      {"list of a missing folder", "list_project_tasks", Json{{"project_path", missing}}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = registry.dispatch(c.tool, ctx, c.args);
    if (std::string(c.kind).empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message.shown(words_for_test());
      continue;
    }
    // A success here must end the test, since the next lines read error().
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), c.kind) << c.name;
    EXPECT_EQ(r.error().message.shown(words_for_test()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace brinvel::tasks
