#pragma once
// The places a project can live: this machine and every saved remote host,
// named by their workspace ids.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::workspace {

struct Workspace {
  std::string id;
  std::string display_name;
  std::string kind;  // "local" or "remote"
  std::optional<std::string> remote_host_id;
  std::string status;  // "local" or "idle"
};
Json to_json(const Workspace& w);

// This machine first, then the saved hosts in their stored order.
Result<std::vector<Workspace>> list_workspaces(const db::Database& db);
// None for an unknown host and for any id that is not a workspace id exactly.
Result<std::optional<Workspace>> get_workspace(const db::Database& db, const std::string& id);

}  // namespace brinvel::workspace
