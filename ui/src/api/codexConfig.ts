// Codex's own configuration: profiles and account logins, auth status, rate
// limits and reset credits, and its MCP server list.
import { invoke } from "../ipc/invoke";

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

export interface CodexAccountInfo {
  email: string | null;
  plan: string | null;
  name: string | null;
  accountId: string | null;
  expiresAt: number | null;
}

export interface CodexRateLimitWindow {
  usedPercent: number;
  windowMinutes: number | null;
  resetsAt: number | null;
  resetsInSeconds: number | null;
  capturedAt: string | null;
}

export interface CodexResetCredit {
  id: string;
  resetType: string | null;
  status: string | null;
  grantedAt: number | null;
  expiresAt: number | null;
  title: string | null;
  description: string | null;
}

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

export interface PrepareLoginResult {
  codexHomeLabel: string;
  silentImported: boolean;
  hadPrevious: boolean;
}

export const listCodexProfiles = () => invoke<CodexProfile[]>("list_codex_api_profiles", {});
export const createCodexProfile = (p: NewApiProfile) => invoke<CodexProfile>("create_codex_api_profile", { ...p });
export const deleteCodexProfile = (id: string) => invoke<null>("delete_codex_api_profile", { id });
/** No id switches Codex back to its own defaults. */
export const switchCodexProfile = (id: string | null) =>
  invoke<null>("switch_codex_api_profile", id === null ? {} : { id });
export const importCodexLogin = (name: string) => invoke<CodexProfile>("import_codex_oauth_as_profile", { name });
export const prepareCodexLogin = () => invoke<PrepareLoginResult>("prepare_new_codex_login", {});
export const finalizeCodexLogin = (name: string | null) =>
  invoke<CodexProfile>("finalize_new_codex_login", name ? { name } : {});
export const abortCodexLogin = () => invoke<boolean>("abort_new_codex_login", {});
export const getCodexAuthStatus = () => invoke<CodexAuthStatus>("get_codex_auth_status", {});
export const getCodexAccountInfo = (profileId?: string) =>
  invoke<CodexAccountInfo | null>("get_codex_account_info", profileId ? { profileId } : {});
export const getCodexRateLimits = () => invoke<CodexRateLimits | null>("get_codex_rate_limits", {});
export const consumeCodexResetCredit = (creditId?: string) =>
  invoke<string>("consume_codex_reset_credit", creditId ? { creditId } : {});
export const listCodexMcpServers = () => invoke<CodexMcpServer[]>("list_codex_mcp_servers", {});
export const addCodexMcpServer = (name: string, command: string, args: string[], env: Record<string, string>) =>
  invoke<null>("add_codex_mcp_server", { name, command, args, env });
export const addCodexHttpMcpServer = (name: string, url: string, headers: Record<string, string>) =>
  invoke<null>("add_http_codex_mcp_server", { name, serverType: "http", url, headers });
export const toggleCodexMcpServer = (name: string, disabled: boolean) =>
  invoke<null>("toggle_codex_mcp_server", { name, disabled });
export const removeCodexMcpServer = (name: string) => invoke<null>("remove_codex_mcp_server", { name });
