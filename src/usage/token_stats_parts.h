#pragma once
// What the token statistics' parts share, apart from the public rows: a day's
// and a reply's sums and the overview summed from the files' figures
// (token_stats_sum.cpp), the session id a Codex rollout's name gives, and the
// read mark that lets a grown file be read on from where it ended
// (token_stats.cpp).
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "base/fs.h"
#include "providers/jsonl_reader.h"
#include "usage/kept_stats.h"
#include "usage/token_stats.h"

namespace brinvel::usage::detail {

void add_day(std::map<std::string, DailyStat>& days, const std::string& date, std::uint64_t in, std::uint64_t out,
             double cost, std::uint64_t cache_creation, std::uint64_t cache_read);
// A reply's figures added to its session and its day.
template <class Reply>
void add_reply(SessionTokenStats& s, const Reply& r) {
  s.input_tokens += r.in;
  s.output_tokens += r.out;
  s.cache_creation_tokens += r.cache_creation;
  s.cache_read_tokens += r.cache_read;
  s.total_cost_usd += r.cost;
  // A day's name is short enough to need no allocation of its own.
  if (!r.date.empty())
    add_day(s.daily_breakdown, std::string(r.date), r.in, r.out, r.cost, r.cache_creation, r.cache_read);
}
// The sessions of Claude Code's files, every reply counted once across them.
std::vector<SessionTokenStats> claude_sessions_of(const std::vector<FileFigures>& files);
// First and last day of a count over some days; none for all.
using Days = std::optional<std::pair<std::string, std::string>>;
// The overview of one agent's files, over all days or the ones given.
TokenStatsOverview aggregate(Agent agent, const std::vector<FileFigures>& files, const Days& within = std::nullopt);
// Whether the bytes the mark of `before` vouches for are still the file's
// first ones, and more follow them.
bool goes_on_from(providers::JsonlReader& r, const FileStats& before);
// Marks where the reading stopped: after the last whole line, unless the
// read failed or the file ends in a line still being written.
void set_mark(providers::JsonlReader& r, FileStats::ReadMark& m);

}  // namespace brinvel::usage::detail
