/*
 * Answers an agent's question about token use with one JSON object built from the Claude Code
 * overview. Registration hands the registry a callback; on each call it takes the overview from
 * the shared UsageStats service, passes it with the database through the monthly snapshot step,
 * and then shapes totals, projects and models for the reply. Without a database, the service or an
 * overview the call ends in an error.
 */
#include "usage/mcp_tools.h"

#include <algorithm>

#include "agents/agent.h"
#include "base/log.h"
#include "usage/snapshots.h"
#include "usage/token_stats.h"

namespace brinvel::usage {

namespace {

constexpr const char* kServicesLog = "brinvel_lib::services::mcp_host";

mcp_tool::ToolResult token_stats_tool(const mcp_tool::ToolContext& ctx, const mcp_tool::NoArgs&) {
  TRY_ASSIGN(auto db, mcp_tool::tool_database(ctx));
  auto usage_stats = ctx.service<UsageStats>();
  if (!usage_stats) return mcp_tool::tool_error("用量统计不可用");
  auto o = usage_stats->claude.overview(false);
  if (!o.ok()) return mcp_tool::tool_error_of(o.error());
  auto stats = std::move(o).value();
  // The reply below reads no monthly rows, so a failure here is worth a warning but not the loss
  // of the whole answer.
  if (auto merged = token_stats_monthly_snapshots(*db, std::string(agents::kClaude.id), stats); !merged.ok())
    log::warn(kServicesLog, "token_stats 工具合并月度快照失败: " + merged.error().text());
  // Sorting a copy leaves the overview's own order alone, and the stable sort keeps projects of
  // equal cost in that order.
  auto projects = stats.project_stats;
  std::stable_sort(projects.begin(), projects.end(),
                   [](const ProjectStat& a, const ProjectStat& b) { return a.cost_usd > b.cost_usd; });
  // The size test matters: resize on a shorter list would pad it with blank projects.
  if (projects.size() > 5) projects.resize(5);
  Json top = Json::array();
  for (const auto& p : projects)
    top.push_back(Json{{"costUsd", p.cost_usd},
                       {"inputTokens", p.input_tokens},
                       {"outputTokens", p.output_tokens},
                       {"projectPath", p.project},
                       {"sessions", p.session_count}});
  // Model entries use snake_case keys, unlike the camelCase of the project entries and totals.
  Json models = Json::array();
  for (const auto& m : stats.model_stats)
    models.push_back(Json{{"cost_usd", m.cost_usd},
                          {"input_tokens", m.input_tokens},
                          {"model", m.model},
                          {"output_tokens", m.output_tokens},
                          {"session_count", m.session_count}});
  return Json{{"modelStats", models},
              {"topProjectsByCost", top},
              {"totalCacheCreationTokens", stats.total_cache_creation_tokens},
              {"totalCacheReadTokens", stats.total_cache_read_tokens},
              {"totalCostUsd", stats.total_cost_usd},
              {"totalInputTokens", stats.total_input_tokens},
              {"totalMessages", stats.total_messages},
              {"totalOutputTokens", stats.total_output_tokens},
              {"totalSessions", stats.total_sessions}};
}

}  // namespace

void register_usage_tools(mcp_tool::ToolRegistry& registry) {
  registry.add(mcp_tool::tool<mcp_tool::NoArgs>(
                   "token_stats",
                   "返回 token 消费总览：input/output/cache tokens + 美元 cost + top 5 项目按 cost 排 + 按模型分布。AI "
                   "用这个回答「我花了多少 token / 哪个项目最贵」。带 60s 缓存，连调多次不重新算。"),
               token_stats_tool, mcp_tool::kLocalLibraryAccess);
}

}  // namespace brinvel::usage
