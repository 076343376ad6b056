/*
 * Computes the dashboard figures from the session, snippet and recent project tables, and reads
 * the tool paths stored for a remote host. query_dashboard_stats fills one DashboardStats step by
 * step under a single read lock; its streak comes from the distinct session days, which
 * streak_from_dates compares with local_today. A failed query ends that call with an error, except
 * the one for the top snippet. Tool paths are treated more leniently: text that cannot be decoded
 * counts as no paths.
 */
#include "database/dashboard.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "database/record_row.h"

namespace brinvel::db {
namespace {

// Splits at the first two hyphens and leaves the calendar check to ymd.ok(): February 30 has
// readable numbers but is rejected there.
std::optional<std::chrono::sys_days> parse_date(const std::string& s) {
  // year-month-day; the year may have any number of digits SQLite writes (4).
  auto a = s.find('-');
  // A hyphen at position 0 would leave the year empty.
  if (a == std::string::npos || a == 0) return std::nullopt;
  auto b = s.find('-', a + 1);
  if (b == std::string::npos) return std::nullopt;
  auto num = [](std::string_view v, int& out) {
    if (v.empty()) return false;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // from_chars stops at the first character it cannot use, so the end check is what rejects a
    // part with a tail, such as "07 12:30".
    return ec == std::errc() && p == v.data() + v.size();
  };
  int y = 0, m = 0, d = 0;
  std::string_view sv(s);
  if (!num(sv.substr(0, a), y) || !num(sv.substr(a + 1, b - a - 1), m) || !num(sv.substr(b + 1), d))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

std::chrono::sys_days local_today() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  // struct tm counts years from 1900 and months from 0, so 124 and 0 stand for January 2024.
  return std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                                           std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                                           std::chrono::day(static_cast<unsigned>(tm.tm_mday))});
}

// Needs distinct days, newest first; a gap, a repeat or an unreadable date ends the count. With
// today the 10th and dates on the 9th, 8th and 6th, the 9th sets the count to 1 and expects the
// 8th, which makes it 2; the 6th is not the expected 7th, so the result is 2. A first date in the
// future gives 0.
std::uint32_t streak_from_dates(const std::vector<std::string>& dates, std::chrono::sys_days today) {
  std::uint32_t count = 0;
  auto expected = today;
  bool first = true;
  for (const auto& s : dates) {
    auto d = parse_date(s);
    if (!d) break;
    if (*d == expected) {
      ++count;
      expected = *d - std::chrono::days(1);
    } else if (first && *d == today - std::chrono::days(1)) {
      // No activity yet today: the streak may end yesterday.
      count = 1;
      expected = *d - std::chrono::days(1);
    } else {
      break;
    }
    // The one day of grace holds just for the newest date; later ones must match exactly.
    first = false;
  }
  return count;
}

Result<DashboardStats> query_dashboard_stats(const Database& db) {
  TRY_ASSIGN(auto guard, lock_read_conn(db.read_conn));
  const Connection& c = *guard;
  DashboardStats s;
  {
    // SUM over an empty table is NULL, so COALESCE turns it into 0. The week starts on Monday:
    // 'weekday 0' moves ahead to Sunday, or stays put on a Sunday, and '-6 days' steps back from
    // there. On a Wednesday that is four days ahead and six back, which lands on the Monday two
    // days ago.
    TRY_ASSIGN(Statement st,
               c.prepare("SELECT COUNT(*) AS total_sessions,"
                         " COALESCE(SUM(CASE WHEN status = 'active' THEN 1 ELSE 0 END), 0) AS active_sessions,"
                         " COALESCE(SUM(CASE WHEN date(updated_at) = date('now', 'localtime') THEN 1 ELSE 0 END), 0)"
                         " AS today_sessions,"
                         " COALESCE(SUM(CASE WHEN updated_at >= date('now', 'localtime', 'weekday 0', '-6 days') "
                         "THEN 1 ELSE 0 END), 0) AS week_sessions,"
                         " COALESCE(SUM(CASE WHEN strftime('%Y-%m', updated_at) = strftime('%Y-%m', 'now', "
                         "'localtime') THEN 1 ELSE 0 END), 0) AS month_sessions"
                         " FROM sessions"));
    TRY_ASSIGN(auto columns, RecordColumns<DashboardStats>::of(st));
    TRY_ASSIGN(bool row, st.step());
    // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is an
    // error.
    if (!row) return AppError::database("Query returned no rows");
    TRY(columns.read_into(st, s));
  }
  {
    // DISTINCT and the descending order supply what streak_from_dates relies on.
    TRY_ASSIGN(Statement st, c.prepare("SELECT DISTINCT date(updated_at, 'localtime') as d FROM sessions ORDER BY d DESC"));
    TRY_ASSIGN(int date_col, column_index(st, "d"));
    std::vector<std::string> dates;
    for (;;) {
      TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      TRY_ASSIGN(std::string d, st.text(date_col));
      dates.push_back(std::move(d));
    }
    s.streak_days = streak_from_dates(dates, local_today());
  }
  {
    TRY_ASSIGN(Statement st, c.prepare("SELECT COUNT(*) AS total_snippets FROM snippets"));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return AppError::database("Query returned no rows");
    TRY_ASSIGN(s.total_snippets, column_value<std::uint32_t>(st, "total_snippets"));
  }
  // There is no TRY here: a failure, or a table without snippets, leaves the title as it was and
  // the other figures still return.
  if (auto st = c.prepare("SELECT title FROM snippets ORDER BY use_count DESC LIMIT 1"); st.ok()) {
    if (auto row = st->step(); row.ok() && *row) {
      if (auto t = column_value<std::string>(*st, "title"); t.ok()) s.top_snippet_title = std::move(*t);
    }
  }
  {
    TRY_ASSIGN(Statement st, c.prepare("SELECT " + record_column_list<DashboardProject>() +
                                       " FROM recent_projects ORDER BY use_count DESC LIMIT 6"));
    TRY_ASSIGN(s.top_projects, read_records<DashboardProject>(st));
  }
  return s;
}

Result<std::vector<DashboardProject>> top_projects_between(const Database& db, const std::string& first_day,
                                                           const std::string& last_day, std::uint32_t limit) {
  TRY_ASSIGN(auto guard, lock_read_conn(db.read_conn));
  // The aliases give the grouped columns the names DashboardProject reads. BETWEEN includes both
  // days and compares text, so they must be written as date() writes them, with leading zeros; a
  // first day after the last matches nothing.
  TRY_ASSIGN(Statement st, guard->prepare("SELECT project_path AS path, COUNT(*) AS use_count, MAX(updated_at) AS "
                                          "last_used FROM sessions "
                                          "WHERE project_path IS NOT NULL AND project_path != '' "
                                          "AND date(updated_at, 'localtime') BETWEEN ?1 AND ?2 "
                                          "GROUP BY project_path ORDER BY use_count DESC, last_used DESC LIMIT ?3"));
  TRY(st.bind(1, first_day));
  TRY(st.bind(2, last_day));
  // Widening from 32 unsigned bits keeps the limit from turning negative, which SQLite would take
  // as no limit.
  TRY(st.bind(3, static_cast<std::int64_t>(limit)));
  return read_records<DashboardProject>(st);
}

Result<std::map<std::string, std::string>> get_remote_host_tool_paths(const Database& db,
                                                                      const std::string& host_id) {
  // Declared outside the block so that the text outlives the lock, which parsing does not need.
  std::optional<std::string> raw;
  {
    TRY_ASSIGN(auto guard, lock_conn(db.conn));
    TRY_ASSIGN(Statement st, guard->prepare("SELECT tool_paths FROM remote_hosts WHERE id = ?1"));
    TRY(st.bind(1, host_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return std::map<std::string, std::string>{};
    TRY_ASSIGN(raw, column_value<std::optional<std::string>>(st, "tool_paths"));
  }
  // NULL or blank text means no paths are set, so it gives an empty map without a warning.
  if (!raw || text::trim(*raw).empty()) return std::map<std::string, std::string>{};
  auto parsed = parse_json(*raw);
  FailureText problem = "";
  if (!parsed.ok()) {
    problem = parsed.error().text();
  } else {
    // Valid JSON can still have the wrong shape, such as an array; it ends in the same warning as
    // text that does not parse.
    auto m = decode<std::map<std::string, std::string>>(*parsed);
    if (m.ok()) return std::move(*m);
    problem = m.error().text();
  }
  log::warn(kDbTarget, "[ssh] " + host_id + " 的 tool_paths 不是合法 JSON，已忽略: " + problem);
  return std::map<std::string, std::string>{};
}

}  // namespace brinvel::db
