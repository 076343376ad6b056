#pragma once
// The figures every sum of the token statistics adds up: the tokens sent,
// the tokens written, those written to the cache and read from it, and what
// they cost. Each record that holds them names its members once, in
// FiguresOf below, and add_figures adds one holder's figures to another's:
// a session's to its project, a sub-agent's rollout to its session, a reply
// to its day. A figure summed by hand in one place and forgotten in another
// made the totals disagree with the rows they are the sum of.
#include <cstdint>

#include "usage/kept_stats.h"
#include "usage/records.h"
#include "usage/token_stats.h"

namespace brinvel::usage {

// Figures that no record holds yet (a request's usage as it is read).
struct Figures {
  std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
  double cost = 0;
};

// Where a holder keeps its figures. Projects and models keep no cache
// figures: a sum into them leaves those out.
template <class T>
struct FiguresOf;

template <>
struct FiguresOf<Figures> {
  static constexpr auto in = &Figures::in, out = &Figures::out, cache_creation = &Figures::cache_creation,
                        cache_read = &Figures::cache_read;
  static constexpr auto cost = &Figures::cost;
};
template <>
struct FiguresOf<SessionTokenStats> {
  using S = SessionTokenStats;
  static constexpr auto in = &S::input_tokens, out = &S::output_tokens, cache_creation = &S::cache_creation_tokens,
                        cache_read = &S::cache_read_tokens;
  static constexpr auto cost = &S::total_cost_usd;
};
template <>
struct FiguresOf<DailyStat> {
  static constexpr auto in = &DailyStat::input_tokens, out = &DailyStat::output_tokens,
                        cache_creation = &DailyStat::cache_creation_tokens,
                        cache_read = &DailyStat::cache_read_tokens;
  static constexpr auto cost = &DailyStat::cost_usd;
};
template <>
struct FiguresOf<MonthlyStat> {
  static constexpr auto in = &MonthlyStat::input_tokens, out = &MonthlyStat::output_tokens,
                        cache_creation = &MonthlyStat::cache_creation_tokens,
                        cache_read = &MonthlyStat::cache_read_tokens;
  static constexpr auto cost = &MonthlyStat::cost_usd;
};
template <>
struct FiguresOf<ProjectStat> {
  static constexpr auto in = &ProjectStat::input_tokens, out = &ProjectStat::output_tokens;
  static constexpr auto cost = &ProjectStat::cost_usd;
};
template <>
struct FiguresOf<ModelStat> {
  static constexpr auto in = &ModelStat::input_tokens, out = &ModelStat::output_tokens;
  static constexpr auto cost = &ModelStat::cost_usd;
};
template <>
struct FiguresOf<TokenStatsOverview> {
  using O = TokenStatsOverview;
  static constexpr auto in = &O::total_input_tokens, out = &O::total_output_tokens,
                        cache_creation = &O::total_cache_creation_tokens, cache_read = &O::total_cache_read_tokens;
  static constexpr auto cost = &O::total_cost_usd;
};
// The live usage's figures that sum: the session's (a turn's are set, not summed).
template <>
struct FiguresOf<LiveSessionUsage> {
  using L = LiveSessionUsage;
  static constexpr auto in = &L::session_input_tokens, out = &L::session_output_tokens,
                        cache_creation = &L::session_cache_creation_tokens,
                        cache_read = &L::session_cache_read_tokens;
  static constexpr auto cost = &L::session_cost_usd;
};
template <>
struct FiguresOf<FileStats::AgentCount> {
  using A = FileStats::AgentCount;
  static constexpr auto in = &A::in, out = &A::out, cache_creation = &A::cache_creation, cache_read = &A::cache_read;
  static constexpr auto cost = &A::cost_usd;
};
template <>
struct FiguresOf<ClaudeReply> {
  static constexpr auto in = &ClaudeReply::in, out = &ClaudeReply::out, cache_creation = &ClaudeReply::cache_creation,
                        cache_read = &ClaudeReply::cache_read;
  static constexpr auto cost = &ClaudeReply::cost;
};

template <>
struct FiguresOf<ReplyView> {
  static constexpr auto in = &ReplyView::in, out = &ReplyView::out, cache_creation = &ReplyView::cache_creation,
                        cache_read = &ReplyView::cache_read;
  static constexpr auto cost = &ReplyView::cost;
};

template <class T>
concept HoldsCacheFigures = requires { FiguresOf<T>::cache_read; };

// Adds `from`'s figures to `to`'s. A holder that keeps the cache's figures
// takes them only from one that has them: a sum never quietly counts none.
template <class To, class From>
void add_figures(To& to, const From& from) {
  using T = FiguresOf<To>;
  using F = FiguresOf<From>;
  to.*T::in += from.*F::in;
  to.*T::out += from.*F::out;
  to.*T::cost += from.*F::cost;
  if constexpr (HoldsCacheFigures<To>) {
    static_assert(HoldsCacheFigures<From>, "a sum that keeps the cache's figures is given them");
    to.*T::cache_creation += from.*F::cache_creation;
    to.*T::cache_read += from.*F::cache_read;
  }
}

// Every figure of `to` back to none.
template <class To>
void clear_figures(To& to) {
  using T = FiguresOf<To>;
  to.*T::in = 0;
  to.*T::out = 0;
  to.*T::cost = 0;
  if constexpr (HoldsCacheFigures<To>) {
    to.*T::cache_creation = 0;
    to.*T::cache_read = 0;
  }
}

// A holder's figures alone.
template <class From>
Figures figures_of(const From& from) {
  Figures f;
  add_figures(f, from);
  return f;
}

}  // namespace brinvel::usage
