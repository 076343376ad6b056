#pragma once
// The events the project tasks' tools send the main window's page.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "shell/event.h"

namespace brinvel::tasks {

// A task's terminal to open: the task and the receipt the page answers by.
struct TaskStartRequest {
  std::uint64_t ack_req_id = 0;
  std::int64_t id = 0;
  std::string name;
  std::string project_path;
  static constexpr auto fields =
      std::make_tuple(field("ack_req_id", &TaskStartRequest::ack_req_id), field("id", &TaskStartRequest::id),
                      field("name", &TaskStartRequest::name), field("project_path", &TaskStartRequest::project_path));
};
inline constexpr shell::Event<TaskStartRequest> kOpenTaskTerminal{"workspace:open-task-terminal"};

inline constexpr shell::EventDecl kTasksEvents[] = {shell::declared(kOpenTaskTerminal)};

}  // namespace brinvel::tasks
