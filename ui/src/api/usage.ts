// Usage statistics: token and cost figures of Claude Code and Codex, the live
// usage of running sessions, the dashboard counters, the heat map and the report.
import { invoke } from "../ipc/invoke";

export interface DailyStat {
  date: string;
  input_tokens: number;
  output_tokens: number;
  cost_usd: number;
  cache_creation_tokens: number;
  cache_read_tokens: number;
}

export interface MonthlyStat {
  month: string;
  input_tokens: number;
  output_tokens: number;
  cost_usd: number;
  cache_creation_tokens: number;
  cache_read_tokens: number;
}

export interface ProjectStat {
  project: string;
  input_tokens: number;
  output_tokens: number;
  cost_usd: number;
  session_count: number;
}

export interface SessionTokenStats {
  session_id: string;
  project: string;
  input_tokens: number;
  output_tokens: number;
  cache_creation_tokens: number;
  cache_read_tokens: number;
  total_cost_usd: number;
  message_count: number;
  last_modified: string;
  model: string;
}

export interface ModelStat {
  model: string;
  input_tokens: number;
  output_tokens: number;
  cost_usd: number;
  session_count: number;
}

export interface TokenStatsOverview {
  total_input_tokens: number;
  total_output_tokens: number;
  total_cache_creation_tokens: number;
  total_cache_read_tokens: number;
  total_cost_usd: number;
  total_sessions: number;
  total_messages: number;
  daily_stats: DailyStat[];
  monthly_stats: MonthlyStat[];
  project_stats: ProjectStat[];
  session_stats: SessionTokenStats[];
  model_stats: ModelStat[];
}

export interface LiveSessionUsage {
  provider_id: string;
  turn_input_tokens: number;
  turn_output_tokens: number;
  turn_cache_creation_tokens: number;
  turn_cache_read_tokens: number;
  turn_cost_usd: number;
  session_input_tokens: number;
  session_output_tokens: number;
  session_cache_creation_tokens: number;
  session_cache_read_tokens: number;
  session_cost_usd: number;
  context_tokens: number;
  context_window: number;
  model: string;
  today_cost_usd: number;
  cost_is_estimate: boolean;
  cost_available: boolean;
  turn_count: number;
}

export interface DashboardStats {
  today_sessions: number;
  week_sessions: number;
  month_sessions: number;
  total_sessions: number;
  active_sessions: number;
  streak_days: number;
  total_snippets: number;
  top_snippet_title: string | null;
  top_projects: { path: string; use_count: number; last_used: string }[];
}

export interface ActivityDay {
  date: string;
  count: number;
}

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
  return invoke<TokenStatsOverview>(agent === "codex" ? "get_codex_token_stats" : "get_token_stats", { forceRefresh });
}

/** The usage of one running session; null when the agent's store has nothing to say. */
export function getLiveSessionUsage(providerId: string, sessionRef: string, projectPath?: string | null): Promise<LiveSessionUsage | null> {
  return invoke<LiveSessionUsage | null>(
    "get_live_session_usage",
    projectPath ? { providerId, sessionRef, projectPath } : { providerId, sessionRef },
  );
}

export function getDashboardStats(): Promise<DashboardStats> {
  return invoke<DashboardStats>("get_dashboard_stats");
}

/** Sessions per day over the last `days` days, ascending; days without sessions are absent. */
export function getActivityHeatmap(days: number): Promise<ActivityDay[]> {
  return invoke<ActivityDay[]>("get_activity_heatmap", { days });
}

/** The Markdown report of the days from `startDate` to `endDate` ("YYYY-MM-DD"). */
export function previewReport(startDate: string, endDate: string): Promise<string> {
  return invoke<string>("preview_report", { startDate, endDate });
}

/** Writes the same report to `savePath`. */
export function generateReport(startDate: string, endDate: string, savePath: string): Promise<null> {
  return invoke<null>("generate_report", { startDate, endDate, savePath });
}
