/*
 * Plain value records that carry usage figures to the interface. Each one pairs its members with a
 * static tuple of sent names and member pointers, and that tuple, not the declaration, decides
 * what leaves the program. TokenStatsOverview gathers the other statistics: totals beside lists by
 * day, month, project, session and model. LiveSessionUsage stands apart and describes a single
 * running session. Numbers start at zero, so a record can be filled by adding to it.
 */
#pragma once
// The records of the token statistics and of the live session usage, sent to
// the interface with these field names in this order.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::usage {

// One day's usage, held both in the overview's list and in each session's breakdown, so the days
// of many sessions can be added into one. Cache tokens stay apart from input because they have
// prices of their own.
struct DailyStat {
  // The report compares this as text with the ends of its period, so it needs a year-first,
  // zero-padded form in which text order is date order.
  std::string date;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // A new member also needs an entry here to be sent. Changing a string changes the key the
  // interface sees; renaming a member alone does not.
  static constexpr auto fields = std::make_tuple(
      field("date", &DailyStat::date), field("input_tokens", &DailyStat::input_tokens),
      field("output_tokens", &DailyStat::output_tokens), field("cost_usd", &DailyStat::cost_usd),
      field("cache_creation_tokens", &DailyStat::cache_creation_tokens),
      field("cache_read_tokens", &DailyStat::cache_read_tokens));
};

// The same figures as a day's, but the key is sent as "month", so a reader of the JSON cannot
// treat the two kinds of row alike.
struct MonthlyStat {
  std::string month;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  static constexpr auto fields = std::make_tuple(
      field("month", &MonthlyStat::month), field("input_tokens", &MonthlyStat::input_tokens),
      field("output_tokens", &MonthlyStat::output_tokens), field("cost_usd", &MonthlyStat::cost_usd),
      field("cache_creation_tokens", &MonthlyStat::cache_creation_tokens),
      field("cache_read_tokens", &MonthlyStat::cache_read_tokens));
};

// There are no cache counts here, so the cost cannot be worked out again from the tokens in the
// row.
struct ProjectStat {
  // Holds the path, which the token_stats tool sends whole. The report prints only its last
  // segment, where two projects with the same folder name look alike.
  std::string project;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  std::uint32_t session_count = 0;
  static constexpr auto fields =
      std::make_tuple(field("project", &ProjectStat::project), field("input_tokens", &ProjectStat::input_tokens),
                      field("output_tokens", &ProjectStat::output_tokens), field("cost_usd", &ProjectStat::cost_usd),
                      field("session_count", &ProjectStat::session_count));
};

struct SessionTokenStats {
  // The conversation as the agent's listing names it: its row's id and
  // title (Claude Code: a /clear chain is one row, by its newest transcript,
  // titled by its first; empty when the listing gives none).
  std::string session_id;
  std::string title;
  std::string project;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // Called total_cost_usd here and cost_usd in the day, month, project and model rows, and the
  // sent keys differ in the same way.
  double total_cost_usd = 0;
  std::uint32_t message_count = 0;
  std::string last_modified;
  std::string model;
  // This session's days, folded into the overview's days and months; never sent.
  std::map<std::string, DailyStat> daily_breakdown;
  // Leaving daily_breakdown out of this tuple is what keeps it inside the program; an entry for it
  // would send a map of days with each session.
  static constexpr auto fields = std::make_tuple(
      field("session_id", &SessionTokenStats::session_id), field("title", &SessionTokenStats::title),
      field("project", &SessionTokenStats::project),
      field("input_tokens", &SessionTokenStats::input_tokens),
      field("output_tokens", &SessionTokenStats::output_tokens),
      field("cache_creation_tokens", &SessionTokenStats::cache_creation_tokens),
      field("cache_read_tokens", &SessionTokenStats::cache_read_tokens),
      field("total_cost_usd", &SessionTokenStats::total_cost_usd),
      field("message_count", &SessionTokenStats::message_count),
      field("last_modified", &SessionTokenStats::last_modified), field("model", &SessionTokenStats::model));
};

// Shaped like ProjectStat with the model as its key, and likewise without cache counts. The report
// prints the name just as it is held here.
struct ModelStat {
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  std::uint32_t session_count = 0;
  static constexpr auto fields =
      std::make_tuple(field("model", &ModelStat::model), field("input_tokens", &ModelStat::input_tokens),
                      field("output_tokens", &ModelStat::output_tokens), field("cost_usd", &ModelStat::cost_usd),
                      field("session_count", &ModelStat::session_count));
};

// The totals and the project and model rows carry no date, so they cannot be cut down to a period.
// That is why the report adds up daily_stats for its token and cost figures instead of using the
// totals.
struct TokenStatsOverview {
  // Token sums are 64-bit because repeated cache reads can carry them past 4,294,967,295, the most
  // a 32-bit count holds.
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  double total_cost_usd = 0;
  std::uint32_t total_sessions = 0;
  std::uint32_t total_messages = 0;
  std::vector<DailyStat> daily_stats;
  std::vector<MonthlyStat> monthly_stats;
  // The order matters to readers: the report prints the first ten as they stand, while the
  // token_stats tool sorts a copy by cost.
  std::vector<ProjectStat> project_stats;
  std::vector<SessionTokenStats> session_stats;
  std::vector<ModelStat> model_stats;
  static constexpr auto fields = std::make_tuple(
      field("total_input_tokens", &TokenStatsOverview::total_input_tokens),
      field("total_output_tokens", &TokenStatsOverview::total_output_tokens),
      field("total_cache_creation_tokens", &TokenStatsOverview::total_cache_creation_tokens),
      field("total_cache_read_tokens", &TokenStatsOverview::total_cache_read_tokens),
      field("total_cost_usd", &TokenStatsOverview::total_cost_usd),
      field("total_sessions", &TokenStatsOverview::total_sessions),
      field("total_messages", &TokenStatsOverview::total_messages),
      field("daily_stats", &TokenStatsOverview::daily_stats),
      field("monthly_stats", &TokenStatsOverview::monthly_stats),
      field("project_stats", &TokenStatsOverview::project_stats),
      field("session_stats", &TokenStatsOverview::session_stats),
      field("model_stats", &TokenStatsOverview::model_stats));
};

// The prefixes mark overlapping scopes: turn_ is the last request, session_ the whole session, and
// today's cost the part spent today. They must not be added together.
struct LiveSessionUsage {
  std::string provider_id;
  std::uint64_t turn_input_tokens = 0;
  std::uint64_t turn_output_tokens = 0;
  std::uint64_t turn_cache_creation_tokens = 0;
  std::uint64_t turn_cache_read_tokens = 0;
  double turn_cost_usd = 0;
  std::uint64_t session_input_tokens = 0;
  std::uint64_t session_output_tokens = 0;
  std::uint64_t session_cache_creation_tokens = 0;
  std::uint64_t session_cache_read_tokens = 0;
  double session_cost_usd = 0;
  std::uint64_t context_tokens = 0;
  // Stays 0 until a reader fills it in, so check it before dividing. With 50,000 context tokens in
  // a window of 200,000 the context is 25% full.
  std::uint64_t context_window = 0;
  std::string model;
  // A 0 is no proof that nothing was spent, because only the Claude Code and Codex readers work
  // this out.
  double today_cost_usd = 0;
  bool cost_is_estimate = false;
  // False until a reader sets it, which lets a cost that was never filled in be told from a real
  // cost of 0.
  bool cost_available = false;
  std::uint32_t turn_count = 0;
  static constexpr auto fields = std::make_tuple(
      field("provider_id", &LiveSessionUsage::provider_id),
      field("turn_input_tokens", &LiveSessionUsage::turn_input_tokens),
      field("turn_output_tokens", &LiveSessionUsage::turn_output_tokens),
      field("turn_cache_creation_tokens", &LiveSessionUsage::turn_cache_creation_tokens),
      field("turn_cache_read_tokens", &LiveSessionUsage::turn_cache_read_tokens),
      field("turn_cost_usd", &LiveSessionUsage::turn_cost_usd),
      field("session_input_tokens", &LiveSessionUsage::session_input_tokens),
      field("session_output_tokens", &LiveSessionUsage::session_output_tokens),
      field("session_cache_creation_tokens", &LiveSessionUsage::session_cache_creation_tokens),
      field("session_cache_read_tokens", &LiveSessionUsage::session_cache_read_tokens),
      field("session_cost_usd", &LiveSessionUsage::session_cost_usd),
      field("context_tokens", &LiveSessionUsage::context_tokens),
      field("context_window", &LiveSessionUsage::context_window), field("model", &LiveSessionUsage::model),
      field("today_cost_usd", &LiveSessionUsage::today_cost_usd),
      field("cost_is_estimate", &LiveSessionUsage::cost_is_estimate),
      field("cost_available", &LiveSessionUsage::cost_available),
      field("turn_count", &LiveSessionUsage::turn_count));
};

}  // namespace brinvel::usage
