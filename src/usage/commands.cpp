// Usage statistics: token and cost figures of Claude Code and Codex (merged
// with the monthly snapshots), the live usage of a running session, the
// dashboard, its heat map and the Markdown report.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/path_arg.h"
#include "agents/agent.h"
#include "base/fs.h"
#include "base/time_text.h"
#include "usage/module.h"
#include "database/dashboard.h"
#include "platform/app_state.h"
#include "usage/live.h"
#include "usage/report.h"
#include "usage/snapshots.h"
#include "usage/token_stats.h"

namespace brinvel::commands {
namespace {

using platform::AppState;
using usage::UsageStats;

Result<usage::TokenStatsOverview> merged(usage::StatsCache& cache, const db::Database& db, const std::string& provider,
                                         bool force) {
  TRY_ASSIGN(auto o, cache.overview(force));
  TRY(usage::token_stats_monthly_snapshots(db, provider, o));
  return o;
}

Result<std::string> report_text(UsageStats& u, const db::Database& db, const std::string& start,
                                const std::string& end) {
  TRY_ASSIGN(auto dash, db::query_dashboard_stats(db));
  // The report counts afresh, over its own days: its sessions, projects and
  // models are those of the period, not of all time.
  TRY_ASSIGN(dash.top_projects, db::top_projects_between(db, start, end, 6));
  TRY_ASSIGN(auto o, u.claude.overview_between(start, end));
  TRY(usage::token_stats_monthly_snapshots(db, std::string(agents::kClaude.id), o));
  return usage::render_usage_report_markdown(dash, o, start, end, time_text::local_now("%Y-%m-%d %H:%M"),
                                             db::interface_language(db));
}

}  // namespace

void register_usage_commands(CommandTable& t) {
  using S = State<AppState>;
  using U = State<UsageStats>;
  t.add("get_token_stats", Kind::Blocking, params(S{"state"}, U{"usage"}, Arg<std::optional<bool>>{"forceRefresh"}),
        [](AppState& s, UsageStats& u, std::optional<bool> force) {
          return merged(u.claude, s.db, std::string(agents::kClaude.id), force.value_or(false));
        });
  t.add("get_codex_token_stats", Kind::Blocking,
        params(S{"state"}, U{"usage"}, Arg<std::optional<bool>>{"forceRefresh"}),
        [](AppState& s, UsageStats& u, std::optional<bool> force) {
          return merged(u.codex, s.db, std::string(agents::kCodex.id), force.value_or(false));
        });
  t.add("get_live_session_usage", Kind::Blocking,
        params(Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"}, Arg<std::optional<FolderPath>>{"projectPath"}),
        [](std::string provider, std::string ref, std::optional<std::string> project) {
          return usage::get_live_session_usage(provider, ref, project);
        });
  t.add("get_dashboard_stats", Kind::Blocking, params(S{"state"}),
        [](AppState& s) { return db::query_dashboard_stats(s.db); });
  t.add("get_activity_heatmap", Kind::Blocking, params(S{"state"}, Arg<std::optional<std::uint32_t>>{"days"}),
        [](AppState& s, std::optional<std::uint32_t> days) { return usage::activity_heatmap(s.db, days.value_or(180)); });
  t.add("preview_report", Kind::Blocking,
        params(S{"state"}, U{"usage"}, Arg<std::string>{"startDate"}, Arg<std::string>{"endDate"}),
        [](AppState& s, UsageStats& u, std::string start, std::string end) { return report_text(u, s.db, start, end); });
  t.add("generate_report", Kind::Blocking,
        params(S{"state"}, U{"usage"}, Arg<std::string>{"startDate"}, Arg<std::string>{"endDate"},
               Arg<FilePath>{"savePath"}),
        [](AppState& s, UsageStats& u, std::string start, std::string end, std::string save_path) -> Result<Json> {
          TRY_ASSIGN(auto text, report_text(u, s.db, start, end));
          const std::filesystem::path target(save_path);
          std::error_code ec;
          // The report goes where the user chose; no folder is made for it.
          if (save_path.empty() || !std::filesystem::is_directory(target.parent_path().empty() ? "." : target.parent_path(), ec))
            return AppError("写入报告文件失败: " + AppError::io_message(std::error_code(ENOENT, std::generic_category())));
          // What the user worked on and when: the user's alone, as the exports are.
          fs::AtomicWriteOptions options;
          options.private_file = true;
          if (auto w = fs::write_file_atomic(target, text, options); !w.ok())
            return AppError("写入报告文件失败: " + w.error().message());
          return Json(nullptr);
        });
}

}  // namespace brinvel::commands
