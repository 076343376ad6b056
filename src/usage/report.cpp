/*
 * Counts session activity by day from the database, and writes usage statistics out as a Markdown
 * report. The two jobs are independent: the heatmap query runs on the locked read connection,
 * while the report only builds a string from the records it is given. Within the report, the
 * token, cost and day figures follow the requested period; session counts, projects and models are
 * taken from the records as they are.
 */
#include "usage/report.h"

#include <cstdio>

#include "database/sqlite.h"

namespace brinvel::usage {
namespace {

// A result longer than the buffer is cut short, since snprintf never writes past the given size.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string dollars(double v) { return "$" + fixed(v, 2); }

// Accepts both separators, so Windows and POSIX paths work: "/work/app" gives "app". A name
// without a separator comes back whole.
std::string last_segment(const std::string& path) {
  auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

// A session counts once, on the local day of its last update, not on each day it was used. Days
// without sessions get no entry, so a caller drawing a full calendar has to fill the gaps. The
// guard is declared before the statement and so outlives it, keeping the connection locked until
// the last row is read.
Result<std::vector<ActivityDay>> activity_heatmap(const db::Database& db, std::uint32_t days) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(auto st, guard->prepare("SELECT date(updated_at, 'localtime') AS d, COUNT(*) AS c FROM sessions "
                                     "WHERE updated_at >= date('now', 'localtime', ?1) GROUP BY d ORDER BY d ASC"));
  // SQLite's date() takes this as a modifier: 7 becomes "-7 days", which moves the lower bound to
  // seven days before today.
  TRY(st.bind(1, "-" + std::to_string(days) + " days"));
  std::vector<ActivityDay> out;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    ActivityDay d;
    // A time SQLite cannot read gives no day; such a row has no place on the map.
    TRY_ASSIGN(auto date, st.opt_text(0));
    if (!date) continue;
    d.date = std::move(*date);
    TRY_ASSIGN(auto c, st.int64(1));
    d.count = static_cast<std::uint32_t>(c);
    out.push_back(std::move(d));
  }
  return out;
}

// Gives 999 as "999", 1,500 as "1.5K" and 2,500,000 as "2.5M".
std::string format_token_count(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  if (count < 1000000) return fixed(static_cast<double>(count) / 1000.0, 1) + "K";
  return fixed(static_cast<double>(count) / 1000000.0, 1) + "M";
}

std::string render_usage_report_markdown(const db::DashboardStats& dash, const TokenStatsOverview& overview,
                                         const std::string& start, const std::string& end,
                                         const std::string& generated_at) {
  // Points into the overview instead of copying; this holds because the overview is const and
  // outlives the call.
  std::vector<const DailyStat*> days;
  std::uint64_t in = 0, out = 0;
  double cost = 0;
  for (const auto& d : overview.daily_stats) {
    // A text comparison that keeps both end days.
    if (d.date < start || d.date > end) continue;
    days.push_back(&d);
    in += d.input_tokens;
    out += d.output_tokens;
    cost += d.cost_usd;
  }
  std::string r;
  r += "# AI 使用报告\n\n";
  r += "**报告周期**: " + start + " ~ " + end + "\n\n";
  r += "**生成时间**: " + generated_at + "\n\n";
  r += "---\n\n## 概览\n\n| 指标 | 数值 |\n|------|------|\n";
  r += "| 活跃天数 | " + std::to_string(days.size()) + " 天 |\n";
  r += "| 总会话数 | " + std::to_string(overview.total_sessions) + " |\n";
  r += "| 本月会话 | " + std::to_string(dash.month_sessions) + " |\n";
  r += "| 连续使用 | " + std::to_string(dash.streak_days) + " 天 |\n";
  r += "| 输入 Token | " + format_token_count(in) + " |\n";
  r += "| 输出 Token | " + format_token_count(out) + " |\n";
  r += "| 总费用 | " + dollars(cost) + " |\n";
  // Skips the average when no day matched, which would divide by zero. The divisor counts only
  // days with a row, so 6 dollars over 3 such days shows $2.00 however long the period is.
  if (!days.empty()) {
    r += "| 日均费用 | " + dollars(cost / static_cast<double>(days.size())) + " |\n";
    r += "\n## 每日使用明细\n\n| 日期 | 输入 Token | 输出 Token | 费用 |\n|------|-----------|-----------|------|\n";
    // Walks backwards, so a list held oldest first prints newest first.
    for (auto it = days.rbegin(); it != days.rend(); ++it)
      r += "| " + (*it)->date + " | " + format_token_count((*it)->input_tokens) + " | " +
           format_token_count((*it)->output_tokens) + " | " + dollars((*it)->cost_usd) + " |\n";
  }
  r += "\n";
  if (!overview.project_stats.empty()) {
    // Sums every project, not just the ten printed, so the printed shares may add up to less than
    // 100%. Costs of 30 and 10 give 75.0% and 25.0%.
    double all = 0;
    for (const auto& p : overview.project_stats) all += p.cost_usd;
    r += "## 项目分布\n\n| 项目 | 会话数 | 费用 | 占比 |\n|------|--------|------|------|\n";
    for (size_t i = 0; i < overview.project_stats.size() && i < 10; ++i) {
      const auto& p = overview.project_stats[i];
      // When nothing has a cost the share is 0 rather than a division by zero.
      const double share = all > 0 ? p.cost_usd / all * 100.0 : 0.0;
      r += "| " + last_segment(p.project) + " | " + std::to_string(p.session_count) + " | " + dollars(p.cost_usd) +
           " | " + fixed(share, 1) + "% |\n";
    }
    r += "\n";
  }
  if (!overview.model_stats.empty()) {
    r += "## 模型使用分布\n\n| 模型 | 会话数 | 费用 |\n|------|--------|------|\n";
    for (const auto& m : overview.model_stats)
      r += "| " + m.model + " | " + std::to_string(m.session_count) + " | " + dollars(m.cost_usd) + " |\n";
    r += "\n";
  }
  // Ranks by the dashboard's use counts, not by cost, and keeps the order it is given.
  if (!dash.top_projects.empty()) {
    r += "## 热门项目 (按使用次数)\n\n";
    for (size_t i = 0; i < dash.top_projects.size(); ++i)
      r += std::to_string(i + 1) + ". **" + last_segment(dash.top_projects[i].path) + "** — " +
           std::to_string(dash.top_projects[i].use_count) + " 次使用\n";
    r += "\n";
  }
  r += "---\n\n*由岚序 Brinvel 自动生成*\n";
  return r;
}

}  // namespace brinvel::usage
