#pragma once
// The knowledge tools' storage of project memories and the Markdown pages of
// the MCP resources.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/dashboard.h"
#include "database/database.h"
#include "sessions/records.h"

namespace brinvel::mcp_host {

// A row of `project_memories`. The memories have no module of their own yet;
// the host is the only writer besides the sync import.
struct ProjectMemory {
  std::string id, project_path, title, content, category, tags;
  std::optional<std::string> source_session_id, source_session_title, jsonl_path;
  bool is_auto = false;
  std::string created_at, updated_at;
};
struct NewProjectMemory {
  std::string project_path, title, content;
  std::optional<std::string> category, tags;
  bool is_auto = false;
};
// The memories of one project path (exact), newest update first.
Result<std::vector<ProjectMemory>> db_list_project_memories(const db::Database& db, const std::string& project_path);
// Inserts with a new id ("general" when no category) and answers the stored row.
Result<ProjectMemory> db_add_project_memory(const db::Database& db, const NewProjectMemory& in);

// "brinvel://kind[/id]" -> (kind, id); none when the prefix is missing or a
// "/" leaves the kind or the id empty.
std::optional<std::pair<std::string, std::string>> parse_resource_uri(const std::string& uri);
std::string render_dashboard_page(const db::DashboardStats& d);
std::string render_session_page(const sessions::Session& s);
std::string render_snippet_page(const sessions::Snippet& s);
// The first 10 sessions of `all` in this project are listed.
std::string render_project_page(const sessions::RecentProject& p, const std::vector<sessions::Session>& all);

}  // namespace brinvel::mcp_host
