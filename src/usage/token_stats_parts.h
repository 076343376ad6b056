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
#include <unordered_map>

#include "base/fs.h"
#include "providers/jsonl_reader.h"
#include "usage/figures.h"
#include "usage/kept_stats.h"
#include "usage/token_stats.h"

namespace brinvel::usage::detail {

// Figures added to their day (named, the first time, by `date`).
template <class From>
void add_day(std::map<std::string, DailyStat>& days, const std::string& date, const From& figures) {
  auto& d = days[date];
  d.date = date;
  add_figures(d, figures);
}
// A reply's figures added to its session and its day.
template <class Reply>
void add_reply(SessionTokenStats& s, const Reply& r) {
  add_figures(s, r);
  // A day's name is short enough to need no allocation of its own.
  if (!r.date.empty()) add_day(s.daily_breakdown, std::string(r.date), r);
}
// One session's figures, messages and days added to another's: a sub-agent's
// rollout to the session that started it.
void add_session(SessionTokenStats& into, const SessionTokenStats& from);
// The row of Claude Code's listing a transcript's conversation is shown by:
// a /clear chain's transcripts all name their chain's row (its newest
// transcript's id and project folder, its first one's title). A transcript
// not named here is a row of its own, titled by its own title.
struct ListedRow {
  std::string id, title;
  // The name of the project folder holding the row's own transcript (a
  // chain may go on in another project's folder); empty for the rows' own.
  std::string folder;
};
using ListedRows = std::unordered_map<std::string, ListedRow>;
// The rows of Claude Code's transcripts (`paths[i]` the file `files[i]` was
// read from) as the provider's listing folds them
// (providers::fold_claude_clear_chains).
ListedRows claude_listed_rows(const std::vector<std::string>& paths, const std::vector<FileFigures>& files);
// The sessions of Claude Code's files, one per row of its listing (`rows`),
// every reply counted once across them.
std::vector<SessionTokenStats> claude_sessions_of(const std::vector<FileFigures>& files, const ListedRows& rows = {});
// First and last day of a count over some days; none for all.
using Days = std::optional<std::pair<std::string, std::string>>;
// The overview of one agent's files, over all days or the ones given; Claude
// Code's sessions are its listing's rows.
TokenStatsOverview aggregate(Agent agent, const std::vector<FileFigures>& files, const Days& within = std::nullopt,
                             const ListedRows& rows = {});
// Whether the bytes the mark of `before` vouches for are still the file's
// first ones, and more follow them.
bool goes_on_from(providers::JsonlReader& r, const FileStats& before);
// Marks where the reading stopped: after the last whole line, unless the
// read failed or the file ends in a line still being written.
void set_mark(providers::JsonlReader& r, FileStats::ReadMark& m);

}  // namespace brinvel::usage::detail
