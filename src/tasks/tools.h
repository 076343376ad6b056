#pragma once
// The project task tools agents reach over MCP: list a project's tasks, scan
// it for candidates, and start the task an agent means (by id, by command or
// by a free-text intent) in a task terminal of the main window, which
// confirms the start through `report_task_started`.
#include <cstdint>
#include <optional>
#include <string>

#include "mcp_tool/tool.h"
#include "tasks/runner.h"
#include "tasks/store.h"

namespace brinvel::tasks {

// "mobile", "desktop", "backend", "frontend" or "other".
std::string task_category(const std::string& name, const std::string& command, const std::string& source,
                          std::optional<std::uint16_t> port_hint);
std::optional<std::string> intent_category(const std::string& intent);
std::string intent_keywords(const std::string& intent);
int dev_server_score(const std::string& name, const std::string& command, const std::string& source);

struct TaskStartReceipt {
  bool ok = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> err;  // peer's words: the window page's report of why the terminal did not start
};
// Hands a receipt to the start that waits for `req_id`; an unknown id is dropped.
void report_task_started(std::uint64_t req_id, TaskStartReceipt receipt);

// Adds the three task tools to the MCP host's registry; `runtime` tells which tasks run.
void register_task_tools(mcp_tool::ToolRegistry& registry, RuntimePtr runtime);

}  // namespace brinvel::tasks
