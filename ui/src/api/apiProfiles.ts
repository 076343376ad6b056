// API profiles, the connection tester and the outbound proxy settings.
import { invoke } from "../ipc/invoke";

export interface ApiProfile {
  id: string;
  name: string;
  provider: string;
  api_key: string;
  base_url: string;
  is_active: boolean;
  tool_id: string;
  model: string;
  use_proxy: boolean;
  key_auth_type: string;
  auth_type: string;
  oauth_payload: string | null;
  workspace_id: string;
  created_at: string;
  updated_at: string;
}

export interface ProfileFields {
  name: string;
  provider: string;
  apiKey: string;
  baseUrl: string;
  model?: string;
  useProxy?: boolean;
  keyAuthType?: string;
}

export interface TestResult {
  ok: boolean;
  latency_ms: number;
  status_code: number | null;
  message: string;
  message_code: string;
  probed_url: string;
}

export interface OfficialLoginProxy {
  defaultEnabled: boolean;
  proxyEnv: Record<string, string>;
  hasProxyConfig: boolean;
}

export function listProfilesInWorkspace(toolId: string, workspaceId = "local"): Promise<ApiProfile[]> {
  return invoke<ApiProfile[]>("list_api_profiles_in_workspace", { workspaceId, toolId });
}

export function createApiProfile(fields: ProfileFields): Promise<ApiProfile> {
  return invoke<ApiProfile>("create_api_profile", { ...fields });
}

export function updateApiProfile(id: string, fields: ProfileFields): Promise<ApiProfile | null> {
  return invoke<ApiProfile | null>("update_api_profile", { id, ...fields });
}

export function deleteApiProfile(id: string): Promise<void> {
  return invoke<void>("delete_api_profile", { id });
}

/** Makes the profile (none: the official login) Claude Code's active one. */
export function switchApiProfile(id: string | null): Promise<void> {
  return invoke<void>("switch_api_profile", id === null ? {} : { id });
}

export function testApiProfile(toolId: string, fields: ProfileFields): Promise<TestResult> {
  return invoke<TestResult>("test_api_profile", {
    toolId,
    provider: fields.provider,
    apiKey: fields.apiKey,
    baseUrl: fields.baseUrl,
    model: fields.model,
    keyAuthType: fields.keyAuthType,
  });
}

export function fetchProviderModels(toolId: string, baseUrl: string, apiKey: string): Promise<string[]> {
  return invoke<string[]>("fetch_provider_models", { toolId, baseUrl, apiKey });
}

/** [name, masked value] of the Anthropic variables that would override a profile. */
export function checkEnvConflicts(): Promise<[string, string][]> {
  return invoke<[string, string][]>("check_env_conflicts");
}

export function removeEnvVar(key: string): Promise<void> {
  return invoke<void>("remove_env_var", { key });
}

export function testProxy(): Promise<string> {
  return invoke<string>("test_proxy");
}

export function getOfficialLoginProxy(toolId?: string): Promise<OfficialLoginProxy> {
  return invoke<OfficialLoginProxy>("get_official_login_proxy", toolId ? { toolId } : {});
}

/** The stored settings (the proxy page reads its keys from them). */
export function getAllSettings(): Promise<Record<string, string>> {
  return invoke<Record<string, string>>("get_all_settings");
}

export function setSetting(key: string, value: string): Promise<void> {
  return invoke<void>("set_setting", { key, value });
}

// ---- Claude Code accounts ------------------------------------------------------

export interface ClaudeAccountInfo {
  email: string | null;
  plan: string | null;
  expiresAt: number | null;
}

export interface ClaudeAuthStatus {
  mode: "api_key" | "oauth" | "none";
  hasOAuth: boolean;
  hasApiKey: boolean;
  currentBaseUrl: string | null;
}

export interface PrepareNewLoginResult {
  claudeConfigDir: string;
  silentImported: boolean;
}

/** Every profile of every tool and workspace (the accounts page keeps Claude Code's logins). */
export function listAllProfiles(): Promise<ApiProfile[]> {
  return invoke<ApiProfile[]>("list_all_api_profiles_across_tools");
}

export function getClaudeAccountInfo(profileId?: string): Promise<ClaudeAccountInfo | null> {
  return invoke<ClaudeAccountInfo | null>("get_claude_account_info", profileId ? { profileId } : {});
}

export function getClaudeAuthStatus(): Promise<ClaudeAuthStatus> {
  return invoke<ClaudeAuthStatus>("get_claude_auth_status");
}

/** Switches to a login profile; `force` writes a login whose refresh token is recorded as expired. */
export function switchToLogin(id: string, force = false): Promise<void> {
  return invoke<void>("switch_api_profile", force ? { id, force } : { id });
}

export function clearClaudeLogin(): Promise<void> {
  return invoke<void>("clear_claude_oauth_login_state");
}

export function importClaudeLogin(name: string): Promise<ApiProfile> {
  return invoke<ApiProfile>("import_claude_oauth_as_profile", { name });
}

export function prepareNewAccountLogin(): Promise<PrepareNewLoginResult> {
  return invoke<PrepareNewLoginResult>("prepare_new_account_login");
}

export function finalizeNewAccountLogin(name?: string): Promise<ApiProfile> {
  return invoke<ApiProfile>("finalize_new_account_login", name ? { name } : {});
}

export function abortNewAccountLogin(): Promise<void> {
  return invoke<void>("abort_new_account_login");
}

export function testOAuthCredentials(profileId?: string): Promise<TestResult> {
  return invoke<TestResult>("test_oauth_credentials", profileId ? { toolId: "claude-code", profileId } : { toolId: "claude-code" });
}

// ---- Rotation --------------------------------------------------------------------

export interface RotationConfig {
  workspace_id: string;
  tool_id: string;
  enabled: boolean;
  max_switches_per_hour: number;
  resume_prompt: string;
  preflight_check: boolean;
  proactive_enabled: boolean;
  proactive_threshold: number;
}

export interface RotationProfileMeta {
  profile_id: string;
  rotation_order: number;
  rotation_enrolled: boolean;
  state: "available" | "cooling" | "unreachable" | string;
  cooled_until: string | null;
  last_error: string | null;
  last_used_at: string | null;
}

export interface RotationLogEntry {
  id: number;
  workspace_id: string;
  tool_id: string;
  session_id: string | null;
  from_profile: string | null;
  to_profile: string | null;
  trigger: string;
  outcome: string;
  detail: string | null;
  created_at: string;
}

export function getRotationConfig(toolId: string, workspaceId = "local"): Promise<RotationConfig> {
  return invoke<RotationConfig>("get_rotation_config", { workspaceId, toolId });
}

export function setRotationConfig(config: RotationConfig): Promise<void> {
  return invoke<void>("set_rotation_config", { config });
}

export function listRotationMeta(toolId: string, workspaceId = "local"): Promise<RotationProfileMeta[]> {
  return invoke<RotationProfileMeta[]>("list_rotation_meta", { workspaceId, toolId });
}

/** [profile id, order, enrolled] for every profile whose place changed. */
export function setRotationOrder(entries: [string, number, boolean][]): Promise<void> {
  return invoke<void>("set_rotation_order", { entries });
}

export function markProfileAvailable(profileId: string): Promise<void> {
  return invoke<void>("mark_profile_available", { profileId });
}

export function listRotationLog(toolId: string, workspaceId = "local", limit = 50): Promise<RotationLogEntry[]> {
  return invoke<RotationLogEntry[]>("list_rotation_log", { workspaceId, toolId, limit });
}

export function getDefaultResumePrompt(): Promise<string> {
  return invoke<string>("get_default_resume_prompt");
}

export interface RotationPickResult {
  profileId: string | null;
  profileName: string | null;
  reason: "ok" | "disabled" | "throttled" | "exhausted" | string;
  switchesLastHour: number;
}

export function pickNextRotationProfile(toolId: string, currentProfileId: string | null, workspaceId = "local"): Promise<RotationPickResult> {
  return invoke<RotationPickResult>("pick_next_rotation_profile", {
    workspaceId,
    toolId,
    ...(currentProfileId !== null ? { currentProfileId } : {}),
  });
}

export function preflightRotationProfile(profileId: string): Promise<boolean> {
  return invoke<boolean>("preflight_rotation_profile", { profileId });
}

export function markProfileCooling(profileId: string, reason: string | null): Promise<void> {
  return invoke<void>("mark_profile_cooling", { profileId, ...(reason !== null ? { reason } : {}) });
}

export interface RotationLogRecord {
  toolId: string;
  sessionId: string | null;
  fromProfile: string | null;
  toProfile: string | null;
  trigger: string;
  outcome: string;
  detail: string | null;
}

export function logRotation(r: RotationLogRecord, workspaceId = "local"): Promise<void> {
  return invoke<void>("log_rotation", { workspaceId, ...r });
}

export interface ProfileQuotaUsage {
  usedPercent: number;
  resetsAt: string | null;
  detail: string;
}

export function getProfileQuotaUsage(toolId: string, profileId: string): Promise<ProfileQuotaUsage | null> {
  return invoke<ProfileQuotaUsage | null>("get_profile_quota_usage", { toolId, profileId });
}
