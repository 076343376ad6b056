// API profiles, the connection tester and the outbound proxy settings.
import type { SettingKey } from "./generated";
import { call, callVoid } from "./call";
import type * as gen from "./generated";

export type ApiProfile = gen.ApiProfile;

export interface ProfileFields {
  name: string;
  provider: string;
  apiKey: string;
  baseUrl: string;
  model?: string;
  useProxy?: boolean;
  keyAuthType?: string;
}

export type TestResult = gen.TestResult;

export type OfficialLoginProxy = gen.OfficialLoginProxy;

export function listProfilesInWorkspace(toolId: string, workspaceId = "local"): Promise<ApiProfile[]> {
  return call("list_api_profiles_in_workspace", { workspaceId, toolId });
}

export function createApiProfile(fields: ProfileFields): Promise<ApiProfile> {
  return call("create_api_profile", { ...fields });
}

export function updateApiProfile(id: string, fields: ProfileFields): Promise<ApiProfile | null> {
  return call("update_api_profile", { id, ...fields });
}

export function deleteApiProfile(id: string): Promise<void> {
  return callVoid("delete_api_profile", { id });
}

/** Makes the profile (none: the official login) Claude Code's active one. */
export function switchApiProfile(id: string | null): Promise<void> {
  return callVoid("switch_api_profile", id === null ? {} : { id });
}

export function testApiProfile(toolId: string, fields: ProfileFields): Promise<TestResult> {
  return call("test_api_profile", {
    toolId,
    provider: fields.provider,
    apiKey: fields.apiKey,
    baseUrl: fields.baseUrl,
    model: fields.model,
    keyAuthType: fields.keyAuthType,
  });
}

export function fetchProviderModels(toolId: string, baseUrl: string, apiKey: string): Promise<string[]> {
  return call("fetch_provider_models", { toolId, baseUrl, apiKey });
}

/** [name, masked value] of the Anthropic variables that would override a profile. */
export function checkEnvConflicts(): Promise<[string, string][]> {
  return call("check_env_conflicts") as Promise<[string, string][]>;
}

export function removeEnvVar(key: string): Promise<void> {
  return callVoid("remove_env_var", { key });
}

/**
 * The proxy's test: the address the far side saw the request come from, or
 * null when the proxy carried a request but no address could be read (the
 * back end then answers a sentence, not the address's document).
 */
export async function testProxy(): Promise<{ readonly origin: string | null }> {
  const answer: string = await call("test_proxy");
  try {
    const parsed: unknown = JSON.parse(answer);
    if (parsed !== null && typeof parsed === "object" && typeof (parsed as { origin?: unknown }).origin === "string")
      return { origin: (parsed as { origin: string }).origin };
  } catch {
    // Not the address's document.
  }
  return { origin: null };
}

export function getOfficialLoginProxy(toolId?: string): Promise<OfficialLoginProxy> {
  return call("get_official_login_proxy", toolId ? { toolId } : {});
}

/** The stored settings by their declared keys: a key the program does not declare fails the type check. */
export type StoredSettings = Partial<Record<SettingKey, string>>;

/** The stored settings (the proxy page reads its keys from them). */
export function getAllSettings(): Promise<StoredSettings> {
  return call("get_all_settings") as Promise<StoredSettings>;
}

export function setSetting(key: SettingKey, value: string): Promise<void> {
  return callVoid("set_setting", { key, value });
}

// ---- Claude Code accounts ------------------------------------------------------

export type ClaudeAccountInfo = gen.ClaudeAccountInfo;

export interface ClaudeAuthStatus {
  mode: "api_key" | "oauth" | "none";
  hasOAuth: boolean;
  hasApiKey: boolean;
  currentBaseUrl: string | null;
}

export type PrepareNewLoginResult = gen.PrepareNewLoginResult;

/** Every profile of every tool and workspace (the accounts page keeps Claude Code's logins). */
export function listAllProfiles(): Promise<ApiProfile[]> {
  return call("list_all_api_profiles_across_tools");
}

export function getClaudeAccountInfo(profileId?: string): Promise<ClaudeAccountInfo | null> {
  return call("get_claude_account_info", profileId ? { profileId } : {});
}

export function getClaudeAuthStatus(): Promise<ClaudeAuthStatus> {
  return call("get_claude_auth_status") as Promise<ClaudeAuthStatus>;
}

/** Switches to a login profile; `force` writes a login whose refresh token is recorded as expired. */
export function switchToLogin(id: string, force = false): Promise<void> {
  return callVoid("switch_api_profile", force ? { id, force } : { id });
}

export function clearClaudeLogin(): Promise<void> {
  return callVoid("clear_claude_oauth_login_state");
}

export function importClaudeLogin(name: string): Promise<ApiProfile> {
  return call("import_claude_oauth_as_profile", { name });
}

export function prepareNewAccountLogin(): Promise<PrepareNewLoginResult> {
  return call("prepare_new_account_login");
}

export function finalizeNewAccountLogin(name?: string): Promise<ApiProfile> {
  return call("finalize_new_account_login", name ? { name } : {});
}

export function abortNewAccountLogin(): Promise<void> {
  return callVoid("abort_new_account_login");
}

export function testOAuthCredentials(profileId?: string): Promise<TestResult> {
  return call("test_oauth_credentials", profileId ? { toolId: "claude-code", profileId } : { toolId: "claude-code" });
}

// ---- Rotation --------------------------------------------------------------------

export type RotationConfig = gen.RotationConfig;

export interface RotationProfileMeta {
  profile_id: string;
  rotation_order: number;
  rotation_enrolled: boolean;
  state: "available" | "cooling" | "unreachable" | string;
  cooled_until: string | null;
  last_error: string | null;
  last_used_at: string | null;
}

export type RotationLogEntry = gen.RotationLogEntry;

export function getRotationConfig(toolId: string, workspaceId = "local"): Promise<RotationConfig> {
  return call("get_rotation_config", { workspaceId, toolId });
}

export function setRotationConfig(config: RotationConfig): Promise<void> {
  return callVoid("set_rotation_config", { config });
}

export function listRotationMeta(toolId: string, workspaceId = "local"): Promise<RotationProfileMeta[]> {
  return call("list_rotation_meta", { workspaceId, toolId }) as Promise<RotationProfileMeta[]>;
}

/** [profile id, order, enrolled] for every profile whose place changed. */
export function setRotationOrder(entries: [string, number, boolean][]): Promise<void> {
  return callVoid("set_rotation_order", { entries });
}

export function markProfileAvailable(profileId: string): Promise<void> {
  return callVoid("mark_profile_available", { profileId });
}

export function listRotationLog(toolId: string, workspaceId = "local", limit = 50): Promise<RotationLogEntry[]> {
  return call("list_rotation_log", { workspaceId, toolId, limit });
}

export function getDefaultResumePrompt(): Promise<string> {
  return call("get_default_resume_prompt");
}

export interface RotationPickResult {
  profileId: string | null;
  profileName: string | null;
  reason: "ok" | "disabled" | "throttled" | "exhausted" | string;
  switchesLastHour: number;
}

export function pickNextRotationProfile(toolId: string, currentProfileId: string | null, workspaceId = "local"): Promise<RotationPickResult> {
  return (call("pick_next_rotation_profile", {
    workspaceId,
    toolId,
    ...(currentProfileId !== null ? { currentProfileId } : {}),
  }) as Promise<RotationPickResult>);
}

export function preflightRotationProfile(profileId: string): Promise<boolean> {
  return call("preflight_rotation_profile", { profileId });
}

export function markProfileCooling(profileId: string, reason: string | null): Promise<void> {
  return callVoid("mark_profile_cooling", { profileId, ...(reason !== null ? { reason } : {}) });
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
  return callVoid("log_rotation", { workspaceId, ...r });
}

export type ProfileQuotaUsage = gen.ProfileQuotaUsage;

export function getProfileQuotaUsage(toolId: string, profileId: string): Promise<ProfileQuotaUsage | null> {
  return call("get_profile_quota_usage", { toolId, profileId });
}
