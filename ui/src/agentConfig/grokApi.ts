// The Grok CLI's settings: key and login profiles, how the CLI is signed in,
// adding a further account, and the account's quota.
import { call } from "../api/call";
import type { AgentProfile } from "./api";
import type * as gen from "../api/generated";

export interface KeyProfileDraft {
  name: string;
  baseUrl: string;
  apiKey: string;
  model: string;
}

export interface PrepareLogin {
  silentImported: boolean;
  hadPrevious: boolean;
}

export interface GrokAuthStatus {
  mode: "custom_model" | "oauth" | "env_api_key" | "none";
  hasValidAuth: boolean;
  authFileExists: boolean;
  authFilePath: string;
  hasCustomModel: boolean;
  hasEnvApiKey: boolean;
}

export type GrokAccountInfo = gen.GrokAccountInfo;

export type GrokQuota = gen.GrokQuota;

/** The rows the Grok tab needs. */
export const GROK_SETTINGS_COMMANDS = ["list_grok_api_profiles", "get_grok_auth_status", "switch_grok_api_profile"] as const;

export const listGrokProfiles = () => (call("list_grok_api_profiles", {}) as Promise<AgentProfile[]>);
export const createGrokProfile = (d: KeyProfileDraft) => call("create_grok_api_profile", { ...d });
export const updateGrokProfile = (id: string, d: KeyProfileDraft) => call("update_grok_api_profile", { id, ...d });
export const deleteGrokProfile = (id: string) => call("delete_grok_api_profile", { id });
export const switchGrokProfile = (id: string | null) => call("switch_grok_api_profile", id === null ? {} : { id });
export const getGrokAuthStatus = () => (call("get_grok_auth_status", {}) as Promise<GrokAuthStatus>);
export const getGrokAccountInfo = (profileId?: string) =>
  call("get_grok_account_info", profileId === undefined ? {} : { profileId });
export const getGrokQuota = () => call("get_grok_quota", {});
export const importGrokLogin = (name: string) => (call("import_grok_oauth_as_profile", { name }) as Promise<AgentProfile>);
export const prepareGrokNewLogin = () => (call("prepare_grok_new_login", {}) as Promise<PrepareLogin>);
export const finalizeGrokNewLogin = (name?: string) =>
  (call("finalize_grok_new_login", name ? { name } : {}) as Promise<AgentProfile>);
export const abortGrokNewLogin = () => call("abort_grok_new_login", {});
