// Usage statistics: the rows, the caches of the token statistics, and the
// job that keeps the monthly snapshots current even when nobody opens the view.
#include "base/log.h"
#include "agents/agent.h"
#include "usage/module.h"
#include "platform/app_state.h"
#include "usage/mcp_tools.h"
#include "usage/snapshots.h"
#include "usage/token_stats.h"

namespace brinvel::commands {
namespace {

// Brings the snapshots of both agents up to date from their caches. When the application state or
// the statistics are absent there is nothing to work on, and the pass ends without a log line.
void snapshot_pass(shell::AppHandle& app) {
  auto state = app.state().try_get<platform::AppState>();
  auto stats = app.state().try_get<usage::UsageStats>();
  if (!state || !stats) return;
  // Ties a cache to the agent whose id its snapshots are stored under. The members are references,
  // so copying a Side in the loop still works on the shared cache; the tag goes only into log
  // messages.
  struct Side {
    usage::StatsCache& cache;
    const agents::Agent& agent;
    const char* tag;
  };
  for (Side side : {Side{stats->claude, agents::kClaude, "claude"}, Side{stats->codex, agents::kCodex, "codex"}}) {
    auto o = side.cache.overview(false);
    if (!o.ok()) {
      log::warn("brinvel_lib", std::string("月度用量快照统计失败(") + side.tag + "): " + o.error().text());
      // One agent's failure must not cost the other its snapshot.
      continue;
    }
    if (auto r = usage::token_stats_monthly_snapshots(state->db, std::string(side.agent.id), *o); !r.ok())
      log::warn("brinvel_lib", std::string("月度用量快照落库失败(") + side.tag + "): " + r.error().text());
  }
}

}  // namespace

Module usage_module() {
  return Module{
      .name = "usage",
      .commands = register_usage_commands,
      .steps = {{Place::State, "usage statistics",
                 [](StartupContext& c) {
                   // The snapshot job and the token_stats tool both look this object up by its
                   // type, so they share the same caches.
                   c.app.state().manage(std::make_shared<usage::UsageStats>());
                   return ok_unit();
                 },
                 true}},
      .jobs = {{"monthly usage snapshot", std::chrono::seconds(300), std::chrono::seconds(21600), snapshot_pass}},
      .provides = {service<usage::UsageStats>()},
      .tools = [](mcp_tool::ToolRegistry& r, StartupContext&) { usage::register_usage_tools(r); },
  };
}

}  // namespace brinvel::commands
