/*
 * Merges an overview's live monthly figures with those stored for one provider, so that neither
 * side lowers the other. Control runs in one pass: read the stored rows, pick the live months that
 * would change one, upsert those in a single transaction, read the rows again if something was
 * written, then fold them into the overview. Reads go through the read connection and writes
 * through the main one, each under its own lock. The overview must already hold its live months
 * and totals, since both the choice of rows and the final maxima start from them.
 */
#include "usage/snapshots.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "database/record_row.h"
#include "usage/figures.h"

namespace brinvel::usage {
namespace {

// A month as the snapshot table keeps it (counts below zero read as zero).
struct StoredMonth {
  std::string month;
  std::int64_t input_tokens = 0, output_tokens = 0, cache_creation_tokens = 0, cache_read_tokens = 0;
  double cost_usd = 0;
  std::int64_t algo_version = 0;
  // The names given here form the column list of the SELECT in stored_months, so each must be a
  // column of the snapshot table.
  static constexpr auto fields = std::make_tuple(
      field("month", &StoredMonth::month), field("input_tokens", &StoredMonth::input_tokens),
      field("output_tokens", &StoredMonth::output_tokens),
      field("cache_creation_tokens", &StoredMonth::cache_creation_tokens),
      field("cache_read_tokens", &StoredMonth::cache_read_tokens), field("cost_usd", &StoredMonth::cost_usd),
      field("algo_version", &StoredMonth::algo_version));
};

// std::max alone would depend on argument order: max(NaN, 5) gives NaN, max(5, NaN) gives 5. Here
// both give 5, and only two NaNs give NaN.
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Whether a month's figures change its stored row: a month not stored yet,
// one stored under older counting rules, or one whose figures rose. A month
// without any figure is never stored.
bool raises_row(const MonthlyStat& m, const StoredMonth* row) {
  // Cache tokens are not looked at here: a month with 500 cache reads but no input, output or cost
  // is not written.
  if (m.input_tokens == 0 && m.output_tokens == 0 && m.cost_usd == 0) return false;
  if (!row || row->algo_version < kSnapshotAlgoVersion) return true;
  // The kept count is raised to zero before the cast: -1 would turn into the largest unsigned
  // value, which no live count exceeds.
  auto above = [](std::uint64_t live, std::int64_t kept) { return live > static_cast<std::uint64_t>(std::max<std::int64_t>(kept, 0)); };
  // One risen figure is enough. With input 100 kept and 80 live, output 10 kept and 12 live, the
  // month is written, and the upsert keeps 100 while taking 12.
  return above(m.input_tokens, row->input_tokens) || above(m.output_tokens, row->output_tokens) ||
         above(m.cache_creation_tokens, row->cache_creation_tokens) || above(m.cache_read_tokens, row->cache_read_tokens) ||
         max_ignoring_nan(m.cost_usd, row->cost_usd) != row->cost_usd;
}

Result<std::vector<StoredMonth>> stored_months(const db::Database& db, const std::string& provider_id) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(auto st, guard->prepare("SELECT " + db::record_column_list<StoredMonth>() +
                                     " FROM monthly_usage_snapshot WHERE provider_id = ?1 ORDER BY month ASC"));
  TRY(st.bind(1, provider_id));
  return db::read_records<StoredMonth>(st);
}

}  // namespace

// Every step that can fail comes before the overview is first changed, so an error leaves it as it
// was passed in, even when the rows are already committed.
Status<> token_stats_monthly_snapshots(const db::Database& db, const std::string& provider_id,
                                       TokenStatsOverview& overview) {
  // A repeated count finds every month stored as it is: it writes nothing
  // (a commit waits on the disk, several times over on a busy machine).
  TRY_ASSIGN(auto rows, stored_months(db, provider_id));
  // Keys and pointers reach into `rows`, so the map is emptied before `rows` is read anew or moved
  // from.
  std::map<std::string_view, const StoredMonth*> by_month;
  for (const auto& row : rows) by_month[row.month] = &row;
  std::vector<const MonthlyStat*> raised;
  for (const auto& m : overview.monthly_stats) {
    auto it = by_month.find(m.month);
    if (raises_row(m, it == by_month.end() ? nullptr : it->second)) raised.push_back(&m);
  }
  by_month.clear();
  const bool writes = !raised.empty();
  // The months in one transaction: a commit waits on the disk, once.
  if (writes) {
    // The lock lasts to the end of this block, so it is released before the rows are read back.
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    TRY_ASSIGN(auto tx, db::Transaction::begin(*guard));
    for (const MonthlyStat* raised_month : raised) {
      const auto& m = *raised_month;
      // Every CASE sees the row's old algo_version, though the same statement sets it. Kept 100
      // and live 80 gives 100 under equal versions, but 80 when the row's version is older. The
      // maximum is taken against the row as it is at the write, not as read earlier.
      TRY_ASSIGN(auto changed, guard->execute(
            "INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, output_tokens, "
            "cache_creation_tokens, cache_read_tokens, cost_usd, algo_version, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now', 'localtime')) "
            "ON CONFLICT(month, provider_id) DO UPDATE SET "
            "input_tokens = CASE WHEN algo_version < excluded.algo_version THEN excluded.input_tokens "
            "ELSE max(input_tokens, excluded.input_tokens) END, "
            "output_tokens = CASE WHEN algo_version < excluded.algo_version THEN excluded.output_tokens "
            "ELSE max(output_tokens, excluded.output_tokens) END, "
            "cache_creation_tokens = CASE WHEN algo_version < excluded.algo_version THEN excluded.cache_creation_tokens "
            "ELSE max(cache_creation_tokens, excluded.cache_creation_tokens) END, "
            "cache_read_tokens = CASE WHEN algo_version < excluded.algo_version THEN excluded.cache_read_tokens "
            "ELSE max(cache_read_tokens, excluded.cache_read_tokens) END, "
            "cost_usd = CASE WHEN algo_version < excluded.algo_version THEN excluded.cost_usd "
            "ELSE max(cost_usd, excluded.cost_usd) END, "
            "algo_version = excluded.algo_version, updated_at = excluded.updated_at",
            m.month, provider_id, static_cast<std::int64_t>(m.input_tokens), static_cast<std::int64_t>(m.output_tokens),
            static_cast<std::int64_t>(m.cache_creation_tokens), static_cast<std::int64_t>(m.cache_read_tokens),
            m.cost_usd, kSnapshotAlgoVersion));
      (void)changed;
    }
    TRY(tx.commit());
  }
  std::vector<MonthlyStat> stored;
  {
    // What the rows hold now: as read above when nothing was written.
    if (writes) {
      // The upsert may have kept a higher figure than the live one, so the rows are read back
      // rather than assumed.
      TRY_ASSIGN(rows, stored_months(db, provider_id));
    }
    auto count = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
    for (auto& row : rows) {
      MonthlyStat m;
      m.month = std::move(row.month);
      m.input_tokens = count(row.input_tokens);
      m.output_tokens = count(row.output_tokens);
      m.cache_creation_tokens = count(row.cache_creation_tokens);
      m.cache_read_tokens = count(row.cache_read_tokens);
      m.cost_usd = row.cost_usd;
      stored.push_back(std::move(m));
    }
  }
  // Keyed by month text, which also puts the rebuilt list in ascending order. The pointers in
  // `raised` lead to moved-from entries after the next loop.
  std::map<std::string, MonthlyStat> months;
  for (auto& m : overview.monthly_stats) months[m.month] = std::move(m);
  for (const auto& s : stored) {
    // Creates the entry when only the table knows the month, which is how a month without
    // transcripts returns to the overview; its name must then be filled in.
    auto& m = months[s.month];
    m.month = s.month;
    m.input_tokens = std::max(m.input_tokens, s.input_tokens);
    m.output_tokens = std::max(m.output_tokens, s.output_tokens);
    m.cache_creation_tokens = std::max(m.cache_creation_tokens, s.cache_creation_tokens);
    m.cache_read_tokens = std::max(m.cache_read_tokens, s.cache_read_tokens);
    m.cost_usd = max_ignoring_nan(m.cost_usd, s.cost_usd);
  }
  overview.monthly_stats.clear();
  MonthlyStat sum;
  for (auto& [k, m] : months) {
    add_figures(sum, m);
    overview.monthly_stats.push_back(std::move(m));
  }
  // Totals only rise: a total of 500 becomes 650 when the merged months sum to 650, and stays 500
  // when they sum to 450.
  overview.total_input_tokens = std::max(overview.total_input_tokens, sum.input_tokens);
  overview.total_output_tokens = std::max(overview.total_output_tokens, sum.output_tokens);
  overview.total_cache_creation_tokens = std::max(overview.total_cache_creation_tokens, sum.cache_creation_tokens);
  overview.total_cache_read_tokens = std::max(overview.total_cache_read_tokens, sum.cache_read_tokens);
  overview.total_cost_usd = max_ignoring_nan(overview.total_cost_usd, sum.cost_usd);
  return ok_unit();
}

}  // namespace brinvel::usage
