// Codex's own configuration: profiles and account logins, auth status, rate
// limits and reset credits, and its MCP server list.
import { call } from "./call";
import type * as gen from "./generated";

export interface CodexProfile {
  id: string;
  name: string;
  provider: string;
  api_key: string;
  base_url: string;
  is_active: boolean;
  model: string;
  auth_type: string;
  workspace_id: string;
}

export interface CodexAuthStatus {
  mode: "oauth" | "api_key" | "none";
  hasValidAuth: boolean;
  authFileExists: boolean;
  authFilePath: string;
  envApiKeyConflict: boolean;
}

export type CodexAccountInfo = gen.CodexAccountInfo;

export type CodexRateLimitWindow = gen.CodexRateLimitWindow;

export type CodexResetCredit = gen.CodexResetCredit;

export interface CodexRateLimits {
  fiveHour: CodexRateLimitWindow | null;
  weekly: CodexRateLimitWindow | null;
  planType: string | null;
  source: "appServer" | "rollout";
  credits: { hasCredits: boolean; unlimited: boolean; balance: string | null } | null;
  individualLimit: { limit: string; used: string; remainingPercent: number; resetsAt: number } | null;
  rateLimitReachedType: string | null;
  resetCreditsAvailable: number | null;
  resetCredits: CodexResetCredit[] | null;
}

export interface CodexMcpServer {
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  disabled: boolean;
  server_type: string;
  url: string;
  headers: Record<string, string>;
}

export interface NewApiProfile {
  name: string;
  provider: string;
  apiKey: string;
  baseUrl: string;
  model: string;
}

export type PrepareLoginResult = gen.PrepareCodexLoginResult;

export const listCodexProfiles = () => (call("list_codex_api_profiles", {}) as Promise<CodexProfile[]>);
export const createCodexProfile = (p: NewApiProfile) => (call("create_codex_api_profile", { ...p }) as Promise<CodexProfile>);
export const deleteCodexProfile = (id: string) => call("delete_codex_api_profile", { id });
/** No id switches Codex back to its own defaults. */
export const switchCodexProfile = (id: string | null) =>
  call("switch_codex_api_profile", id === null ? {} : { id });
export const importCodexLogin = (name: string) => (call("import_codex_oauth_as_profile", { name }) as Promise<CodexProfile>);
export const prepareCodexLogin = () => call("prepare_new_codex_login", {});
export const finalizeCodexLogin = (name: string | null) =>
  (call("finalize_new_codex_login", name ? { name } : {}) as Promise<CodexProfile>);
export const abortCodexLogin = () => call("abort_new_codex_login", {});
export const getCodexAuthStatus = () => (call("get_codex_auth_status", {}) as Promise<CodexAuthStatus>);
export const getCodexAccountInfo = (profileId?: string) =>
  call("get_codex_account_info", profileId ? { profileId } : {});
export const getCodexRateLimits = () => (call("get_codex_rate_limits", {}) as Promise<CodexRateLimits | null>);
export const consumeCodexResetCredit = (creditId?: string) =>
  call("consume_codex_reset_credit", creditId ? { creditId } : {});
export const listCodexMcpServers = () => (call("list_codex_mcp_servers", {}) as Promise<CodexMcpServer[]>);
export const addCodexMcpServer = (name: string, command: string, args: string[], env: Record<string, string>) =>
  call("add_codex_mcp_server", { name, command, args, env });
export const addCodexHttpMcpServer = (name: string, url: string, headers: Record<string, string>) =>
  call("add_http_codex_mcp_server", { name, serverType: "http", url, headers });
export const toggleCodexMcpServer = (name: string, disabled: boolean) =>
  call("toggle_codex_mcp_server", { name, disabled });
export const removeCodexMcpServer = (name: string) => call("remove_codex_mcp_server", { name });
