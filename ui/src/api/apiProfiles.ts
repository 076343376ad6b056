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
