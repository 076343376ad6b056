#pragma once
// The Markdown pages of the MCP resources.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/dashboard.h"
#include "database/database.h"
#include "sessions/records.h"

namespace brinvel::mcp_host {

// "brinvel://kind[/id]" -> (kind, id); none when the prefix is missing or a
// "/" leaves the kind or the id empty.
std::optional<std::pair<std::string, std::string>> parse_resource_uri(const std::string& uri);
std::string render_dashboard_page(const db::DashboardStats& d);
std::string render_session_page(const sessions::Session& s);
std::string render_snippet_page(const sessions::Snippet& s);
// The first 10 sessions of `all` in this project are listed.
std::string render_project_page(const sessions::RecentProject& p, const std::vector<sessions::Session>& all);

}  // namespace brinvel::mcp_host
