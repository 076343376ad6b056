#pragma once
// What the token statistics' readers of the two agents share, apart from the
// public rows: a day's sums, the session id a Codex rollout's name gives, and
// the read mark that lets a grown file be read on from where it ended.
#include <cstdint>
#include <map>
#include <string>

#include "base/fs.h"
#include "providers/jsonl_reader.h"
#include "usage/token_stats.h"

namespace brinvel::usage::detail {

void add_day(std::map<std::string, DailyStat>& days, const std::string& date, std::uint64_t in, std::uint64_t out,
             double cost, std::uint64_t cache_creation, std::uint64_t cache_read);
// Whether the bytes the mark of `before` vouches for are still the file's
// first ones, and more follow them.
bool goes_on_from(providers::JsonlReader& r, const FileStats& before);
// Marks where the reading stopped: after the last whole line, unless the
// read failed or the file ends in a line still being written.
void set_mark(providers::JsonlReader& r, FileStats::ReadMark& m);

}  // namespace brinvel::usage::detail
