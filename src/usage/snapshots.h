#pragma once
// Monthly snapshots: one row per month and agent in `monthly_usage_snapshot`
// that never goes down, so a month keeps its figures after its transcripts
// are deleted.
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "usage/records.h"

namespace brinvel::usage {

// The version of the counting rules this program writes; a row of an older
// version is replaced instead of kept by maximum.
inline constexpr int kSnapshotAlgoVersion = 3;

// Stores the overview's months as high-water marks, reads the agent's stored
// months back and merges them into the overview (months and totals).
Status<> token_stats_monthly_snapshots(const db::Database& db, const std::string& provider_id,
                                       TokenStatsOverview& overview);

}  // namespace brinvel::usage
