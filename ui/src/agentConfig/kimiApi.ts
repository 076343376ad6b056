// Kimi Code's settings: key and account profiles, the sign-in and default
// model read from its config.toml, and adding a further account.
import { call } from "../api/call";
import type { AgentProfile } from "./api";
import type { KeyProfileDraft, PrepareLogin } from "./grokApi";
import type * as gen from "../api/generated";

export interface KimiAuthStatus {
  mode: "api_key" | "oauth" | "none";
  hasValidAuth: boolean;
  hasOauthCredentials: boolean;
  credentialsDir: string;
  hasApiKey: boolean;
  configPath: string;
  defaultModel: string;
  modelAliases: string[];
  needsDefaultModel: boolean;
  oauthProviderConfigured: boolean;
}

export type KimiAccountInfo = gen.KimiAccountInfo;

/** The rows the Kimi Code tab needs. */
export const KIMI_SETTINGS_COMMANDS = ["list_kimi_api_profiles", "get_kimi_auth_status", "switch_kimi_api_profile"] as const;

export const listKimiProfiles = () => (call("list_kimi_api_profiles", {}) as Promise<AgentProfile[]>);
export const createKimiProfile = (d: KeyProfileDraft) => call("create_kimi_api_profile", { ...d });
export const updateKimiProfile = (id: string, d: KeyProfileDraft) => call("update_kimi_api_profile", { id, ...d });
export const deleteKimiProfile = (id: string) => call("delete_kimi_api_profile", { id });
export const switchKimiProfile = (id: string | null) => call("switch_kimi_api_profile", id === null ? {} : { id });
export const getKimiAuthStatus = () => (call("get_kimi_auth_status", {}) as Promise<KimiAuthStatus>);
export const setKimiDefaultModel = (alias: string) => call("set_kimi_default_model", { alias });
export const getKimiAccountInfo = (profileId?: string) =>
  call("get_kimi_account_info", profileId === undefined ? {} : { profileId });
export const importKimiLogin = (name: string) => (call("import_kimi_oauth_as_profile", { name }) as Promise<AgentProfile>);
export const prepareKimiNewLogin = () => (call("prepare_kimi_new_login", {}) as Promise<PrepareLogin>);
export const finalizeKimiNewLogin = (name?: string) =>
  (call("finalize_kimi_new_login", name ? { name } : {}) as Promise<AgentProfile>);
export const abortKimiNewLogin = () => call("abort_kimi_new_login", {});
