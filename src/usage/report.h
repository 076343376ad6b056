#pragma once
// The dashboard's activity heat map and the Markdown usage report.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/dashboard.h"
#include "database/database.h"
#include "database/interface_language.h"
#include "usage/records.h"

namespace brinvel::usage {

struct ActivityDay {
  std::string date;
  std::uint32_t count = 0;
  static constexpr auto fields = std::make_tuple(field("date", &ActivityDay::date), field("count", &ActivityDay::count));
};

// Sessions per local day over the last `days` days (every row, trashed ones
// included), ascending; days without sessions are absent.
Result<std::vector<ActivityDay>> activity_heatmap(const db::Database& db, std::uint32_t days);

// "999", "1.0K", "1.0M".
std::string format_token_count(std::uint64_t count);

// The report of the days from `start` to `end` (compared as text), given the
// dashboard counters, Claude Code's overview of those days and the time it is
// made, in its reader's language; its session count, projects and models are
// the overview's.
std::string render_usage_report_markdown(const db::DashboardStats& dash, const TokenStatsOverview& overview,
                                         const std::string& start, const std::string& end,
                                         const std::string& generated_at,
                                         db::Language language = db::Language::Chinese);

}  // namespace brinvel::usage
