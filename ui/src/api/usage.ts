// Usage statistics: token and cost figures of Claude Code and Codex, the live
// usage of running sessions, the dashboard counters, the heat map and the report.
import { call } from "./call";
import type * as gen from "./generated";

export type DailyStat = gen.DailyStat;

export type MonthlyStat = gen.MonthlyStat;

export type ProjectStat = gen.ProjectStat;

export type SessionTokenStats = gen.SessionTokenStats;

export type ModelStat = gen.ModelStat;

export type TokenStatsOverview = gen.TokenStatsOverview;

export type LiveSessionUsage = gen.LiveSessionUsage;

export type DashboardStats = gen.DashboardStats;

export type ActivityDay = gen.ActivityDay;

/** The agents whose transcripts the statistics read. */
export type StatsAgent = "claude-code" | "codex";

/** The commands the Usage view cannot work without. */
export const USAGE_COMMANDS = [
  "get_token_stats",
  "get_codex_token_stats",
  "get_live_session_usage",
  "get_dashboard_stats",
  "get_activity_heatmap",
  "preview_report",
  "generate_report",
];

/** The agent's statistics, merged with the stored monthly snapshots; `forceRefresh` counts afresh. */
export function getTokenStats(agent: StatsAgent, forceRefresh = false): Promise<TokenStatsOverview> {
  return call(agent === "codex" ? "get_codex_token_stats" : "get_token_stats", { forceRefresh }) as Promise<TokenStatsOverview>;
}

/** The usage of one running session; null when the agent's store has nothing to say. */
export function getLiveSessionUsage(providerId: string, sessionRef: string, projectPath?: string | null): Promise<LiveSessionUsage | null> {
  return (call(
    "get_live_session_usage",
    projectPath ? { providerId, sessionRef, projectPath } : { providerId, sessionRef },
  ) as Promise<LiveSessionUsage | null>);
}

export function getDashboardStats(): Promise<DashboardStats> {
  return call("get_dashboard_stats");
}

/** Sessions per day over the last `days` days, ascending; days without sessions are absent. */
export function getActivityHeatmap(days: number): Promise<ActivityDay[]> {
  return call("get_activity_heatmap", { days });
}

/** The Markdown report of the days from `startDate` to `endDate` ("YYYY-MM-DD"). */
export function previewReport(startDate: string, endDate: string): Promise<string> {
  return call("preview_report", { startDate, endDate });
}

/** Writes the same report to `savePath`. */
export function generateReport(startDate: string, endDate: string, savePath: string): Promise<null> {
  return call("generate_report", { startDate, endDate, savePath }) as Promise<null>;
}
