/*
 * Keeps the quota monitor's rows in SQLite: account states, the log of notices already given, and
 * the enrolment flag of API profiles. Reads of a state go through one path: `select` builds the
 * statement, `query` locks, binds and steps it, and `read_row` turns each row into a
 * `QuotaAccountState`. Two writers share a state row without overwriting each other's part: the
 * upsert stores probe results, while the exhausted marker has its own pair of functions. Marking
 * an account exhausted also makes it due, so the next due query returns it.
 */
#include "quota/store.h"

#include "base/log.h"
#include "database/record_row.h"

namespace brinvel::quota {
namespace {

// `tail` goes into the SQL as it stands, so values belong in `?N` parameters handed to `query`,
// never in the text.
std::string select(const std::string& tail) {
  return "SELECT " + db::record_column_list<QuotaAccountState>() + ", meters, error_kind FROM quota_account_state " +
         tail;
}

// The columns of a state, found once per statement: the record's own and the
// two kept in a form of their own.
struct StateColumns {
  db::RecordColumns<QuotaAccountState> record;
  int meters = 0;
  int error_kind = 0;
};

// Looks the columns up by name before the first step, so a missing column fails the query even
// when no row would match.
Result<StateColumns> state_columns(const db::Statement& st) {
  StateColumns c;
  TRY_ASSIGN(c.record, db::RecordColumns<QuotaAccountState>::of(st));
  TRY_ASSIGN(c.meters, db::column_index(st, "meters"));
  TRY_ASSIGN(c.error_kind, db::column_index(st, "error_kind"));
  return c;
}

// A column that cannot be read fails the whole query, but meters text that does not parse costs
// only this row its meters: it is logged and the list stays empty, so one bad row cannot hide the
// other accounts.
Result<QuotaAccountState> read_row(const StateColumns& columns, const db::Statement& st) {
  TRY_ASSIGN(QuotaAccountState s, columns.record.read(st));
  TRY_ASSIGN(auto meters, st.opt_text(columns.meters));
  if (meters) {
    auto parsed = meters_from_text(*meters);
    if (parsed.ok())
      s.meters = std::move(*parsed);
    else
      log::warn(kLog, std::string(kTag) + "meters JSON 解析失败，本行按无数据处理: " + parsed.error().text());
  }
  TRY_ASSIGN(auto kind, st.opt_text(columns.error_kind));
  if (kind) s.error_kind = error_kind_from_text(*kind);
  return s;
}

// `args` are bound in order, the first to ?1. The connection stays locked until every row has been
// copied into `out`, so callers work on the result without the lock. A failure part way returns
// the error and drops the rows already read.
template <class... A>
Result<std::vector<QuotaAccountState>> query(const db::Database& db, const std::string& sql, const A&... args) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, guard->prepare(sql));
  TRY(st.bind_all(args...));
  std::vector<QuotaAccountState> out;
  TRY_ASSIGN(auto columns, state_columns(st));
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(auto s, read_row(columns, st));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// `account_key` is the upsert's conflict target and therefore unique, so at most one row comes
// back. An unknown key is a success with an empty optional, distinct from a failed read.
Result<std::optional<QuotaAccountState>> db_get_quota_account_state(const db::Database& db, const std::string& key) {
  TRY_ASSIGN(auto rows, query(db, select("WHERE account_key = ?1"), key));
  if (rows.empty()) return std::optional<QuotaAccountState>{};
  return std::optional<QuotaAccountState>(std::move(rows.front()));
}

// NULL needs its own test because `NULL <= ?1` is not true in SQL. `IS NOT NULL` yields 0 or 1,
// which puts the NULL rows first. With now at 10:30, limit 2 and rows at 10:00, NULL and 09:00,
// the answer is NULL, then 09:00. Times compare as text, so `now` must have the form of the stored
// values, local "YYYY-MM-DD HH:MM:SS" as `datetime` writes it.
Result<std::vector<QuotaAccountState>> db_due_quota_states(const db::Database& db, const std::string& now,
                                                           std::int64_t limit) {
  return query(db,
               select("WHERE next_probe_at IS NULL OR next_probe_at <= ?1 "
                      "ORDER BY (next_probe_at IS NOT NULL), next_probe_at ASC LIMIT ?2"),
               now, limit);
}

Result<std::vector<QuotaAccountState>> db_list_quota_states(const db::Database& db) {
  return query(db, select("ORDER BY tool_id ASC, email ASC, account_key ASC"));
}

// An existing row takes every listed column from `s`, and an unset optional overwrites the stored
// value with NULL. Pass a complete state, not just the fields that changed.
Status<> db_upsert_quota_account_state(const db::Database& db, const QuotaAccountState& s) {
  std::optional<std::string> meters;
  if (!s.meters.empty()) {
    try {
      // The strict handler throws on invalid UTF-8 instead of altering the text. Catching it here
      // lets the other columns still be written.
      meters = meters_to_json(s.meters).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      log::warn(kLog, std::string(kTag) + "meters 序列化失败，本次不写额度数据: " + e.what());
    }
  }
  std::optional<std::string> kind;
  if (s.error_kind) kind = error_kind_text(*s.error_kind);
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(
      auto st,
      guard->prepare(
          "INSERT INTO quota_account_state (account_key, tool_id, profile_id, email, plan, status_code, last_error, "
          "last_probe_at, next_probe_at, consecutive_errors, refresh_expires_at, meters, last_success_at, error_kind, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
          "datetime('now','localtime')) "
          "ON CONFLICT(account_key) DO UPDATE SET tool_id = excluded.tool_id, profile_id = excluded.profile_id, "
          "email = excluded.email, plan = excluded.plan, status_code = excluded.status_code, "
          "last_error = excluded.last_error, last_probe_at = excluded.last_probe_at, "
          "next_probe_at = excluded.next_probe_at, consecutive_errors = excluded.consecutive_errors, "
          "refresh_expires_at = excluded.refresh_expires_at, meters = excluded.meters, "
          "last_success_at = excluded.last_success_at, error_kind = excluded.error_kind, "
          "updated_at = excluded.updated_at"));
  // The indexes follow the VALUES list, ?1 to ?14; `updated_at` is computed by SQLite and has no
  // parameter. A new column must be added to the column list, VALUES, the SET list and here.
  TRY(st.bind(1, s.account_key));
  TRY(st.bind(2, s.tool_id));
  TRY(st.bind(3, s.profile_id));
  TRY(st.bind(4, s.email));
  TRY(st.bind(5, s.plan));
  TRY(st.bind(6, s.status_code));
  TRY(st.bind(7, s.last_error));
  TRY(st.bind(8, s.last_probe_at));
  TRY(st.bind(9, s.next_probe_at));
  TRY(st.bind(10, static_cast<std::int64_t>(s.consecutive_errors)));
  if (s.refresh_expires_at) {
    TRY(st.bind(11, *s.refresh_expires_at));
  } else {
    TRY(st.bind(11, nullptr));
  }
  TRY(st.bind(12, meters));
  TRY(st.bind(13, s.last_success_at));
  TRY(st.bind(14, kind));
  return st.run();
}

// An account without a row gets a minimal one. For an existing row `tool_id` and `email` are
// ignored, and an absent `reset_hint` erases the earlier hint. Setting `next_probe_at` to the
// current time replaces any later schedule, such as a back-off.
Status<> db_mark_quota_exhausted(const db::Database& db, const std::string& key, const std::string& tool_id,
                                 const std::optional<std::string>& email,
                                 const std::optional<std::string>& reset_hint) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(
      auto n,
      guard->execute(
          "INSERT INTO quota_account_state (account_key, tool_id, email, status_code, consecutive_errors, "
          "exhausted_at, "
          "exhausted_reset_hint, next_probe_at, updated_at) VALUES (?1, ?2, ?3, 0, 0, datetime('now','localtime'), ?4, "
          "datetime('now','localtime'), datetime('now','localtime')) ON CONFLICT(account_key) DO UPDATE SET "
          "exhausted_at = datetime('now','localtime'), exhausted_reset_hint = excluded.exhausted_reset_hint, "
          "next_probe_at = datetime('now','localtime'), updated_at = datetime('now','localtime')",
          key, tool_id, email, reset_hint));
  (void)n;
  return ok_unit();
}

// Leaves `next_probe_at` as it is; a key without a row is still a success.
Status<> db_clear_quota_exhausted(const db::Database& db, const std::string& key) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("UPDATE quota_account_state SET exhausted_at = NULL, exhausted_reset_hint = NULL, "
                                    "updated_at = datetime('now','localtime') WHERE account_key = ?1",
                                    key));
  (void)n;
  return ok_unit();
}

Result<std::int64_t> db_delete_quota_states_except(const db::Database& db, const std::vector<std::string>& keep,
                                                   const std::vector<std::string>& tools) {
  // SQLite accepts an empty list, and `NOT IN ()` is true for every row, so an empty `keep` would
  // otherwise delete all states of the named tools.
  if (keep.empty() || tools.empty()) return std::int64_t{0};
  auto marks = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
  };
  std::string sql = "DELETE FROM quota_account_state WHERE tool_id IN (" + marks(tools.size()) +
                    ") AND account_key NOT IN (" + marks(keep.size()) + ")";
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, guard->prepare(sql));
  // Plain `?` marks are numbered as they appear in the SQL, so the tools must be bound before the
  // keys: two tools take 1 and 2, three keys take 3 to 5.
  int i = 1;
  for (const auto& t : tools) {
    TRY(st.bind(i++, t));
  }
  for (const auto& k : keep) {
    TRY(st.bind(i++, k));
  }
  TRY(st.run());
  // Read while the lock is still held, so no other statement on this connection can change the
  // count first.
  return guard->changes();
}

// Asking also records: the insert is both test and mark, so of two callers with the same
// occurrence only one gets true. An ignored duplicate changes 0 rows and answers false.
Result<bool> quota_notify_once(const db::Database& db, const std::string& key, const std::string& kind,
                               const std::string& window_key, const std::string& marker) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("INSERT OR IGNORE INTO quota_notify_log (account_key, kind, window_key, marker) "
                                    "VALUES (?1, ?2, ?3, ?4)",
                                    key, kind, window_key, marker));
  return n > 0;
}

// 30 days becomes the modifier "-30 days", counted back from local time. Once a row is pruned,
// `quota_notify_once` takes the same occurrence for new again.
Result<std::int64_t> db_prune_quota_notify_log(const db::Database& db, int days) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  return guard->execute("DELETE FROM quota_notify_log WHERE notified_at < datetime('now', 'localtime', ?1)",
                        "-" + std::to_string(days) + " days");
}

Result<std::set<std::string>> db_unenrolled_profile_ids(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // A NULL flag counts as enrolled, so only profiles switched off explicitly are listed.
  TRY_ASSIGN(auto st, guard->prepare("SELECT id FROM api_profiles WHERE COALESCE(quota_enrolled, 1) = 0"));
  TRY_ASSIGN(int id_col, db::column_index(st, "id"));
  std::set<std::string> out;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(auto id, st.text(id_col));
    out.insert(std::move(id));
  }
  return out;
}

// An unknown profile id changes nothing and still succeeds, as the row count is dropped.
Status<> db_set_profile_quota_enrolled(const db::Database& db, const std::string& profile_id, bool enrolled) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("UPDATE api_profiles SET quota_enrolled = ?2, updated_at = datetime('now', "
                                    "'localtime') WHERE id = ?1",
                                    profile_id, static_cast<std::int64_t>(enrolled ? 1 : 0)));
  (void)n;
  return ok_unit();
}

}  // namespace brinvel::quota
