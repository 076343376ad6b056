#pragma once
// Read-only queries over sessions.db that other subsystems call: the home
// dashboard's counters and the per-tool paths saved for an SSH host.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::db {

struct DashboardProject {
  std::string path;
  std::int32_t use_count = 0;
  std::string last_used;
  static constexpr auto fields =
      std::make_tuple(field("path", &DashboardProject::path), field("use_count", &DashboardProject::use_count),
                      field("last_used", &DashboardProject::last_used));
};

// The session counts come from one row of sums; the rest from queries of their own.
struct DashboardStats {
  std::uint32_t today_sessions = 0;
  std::uint32_t week_sessions = 0;
  std::uint32_t month_sessions = 0;
  std::uint32_t total_sessions = 0;
  std::uint32_t active_sessions = 0;
  std::uint32_t streak_days = 0;
  std::uint32_t total_snippets = 0;
  std::optional<std::string> top_snippet_title;
  std::vector<DashboardProject> top_projects;
  static constexpr auto fields = std::make_tuple(
      field("today_sessions", &DashboardStats::today_sessions), field("week_sessions", &DashboardStats::week_sessions),
      field("month_sessions", &DashboardStats::month_sessions),
      field("total_sessions", &DashboardStats::total_sessions),
      field("active_sessions", &DashboardStats::active_sessions),
      field("streak_days", &DashboardStats::streak_days).no_column(),
      field("total_snippets", &DashboardStats::total_snippets).no_column(),
      field("top_snippet_title", &DashboardStats::top_snippet_title).no_column(),
      field("top_projects", &DashboardStats::top_projects).no_column());
};

// On the read-only connection, holding its lock for the whole computation.
Result<DashboardStats> query_dashboard_stats(const Database& db);

// The projects whose library sessions were last active between two local
// dates ("YYYY-MM-DD", both included), most sessions first: a report over a
// period ranks the projects of that period, not the all-time favourites.
// `use_count` is the number of such sessions, `last_used` the latest activity.
Result<std::vector<DashboardProject>> top_projects_between(const Database& db, const std::string& first_day,
                                                           const std::string& last_day, std::uint32_t limit);

// Consecutive active days ending today or yesterday, from distinct dates
// ("YYYY-MM-DD") newest first; an unparsable date ends the walk.
std::uint32_t streak_from_dates(const std::vector<std::string>& dates_newest_first, std::chrono::sys_days today);
// Today's date in the process's local time zone.
std::chrono::sys_days local_today();

// Tool identifier to executable path on the host; empty for a missing host,
// an empty value, or a value that is not a JSON object of strings (logged).
Result<std::map<std::string, std::string>> get_remote_host_tool_paths(const Database& db, const std::string& host_id);

}  // namespace brinvel::db
