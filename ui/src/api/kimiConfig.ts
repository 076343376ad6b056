// Kimi Code's settings: key and account profiles, the sign-in and default
// model read from its config.toml, and adding a further account.
import { invoke } from "../ipc/invoke";
import type { AgentProfile } from "./agentConfig";
import type { KeyProfileDraft, PrepareLogin } from "./grokConfig";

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

export interface KimiAccountInfo {
  userId: string;
  nickname: string;
  phone: string;
  levelName: string;
  region: string;
}

/** The rows the Kimi Code tab needs. */
export const KIMI_SETTINGS_COMMANDS = ["list_kimi_api_profiles", "get_kimi_auth_status", "switch_kimi_api_profile"] as const;

export const listKimiProfiles = () => invoke<AgentProfile[]>("list_kimi_api_profiles", {});
export const createKimiProfile = (d: KeyProfileDraft) => invoke<string>("create_kimi_api_profile", { ...d });
export const updateKimiProfile = (id: string, d: KeyProfileDraft) => invoke<null>("update_kimi_api_profile", { id, ...d });
export const deleteKimiProfile = (id: string) => invoke<null>("delete_kimi_api_profile", { id });
export const switchKimiProfile = (id: string | null) => invoke<null>("switch_kimi_api_profile", id === null ? {} : { id });
export const getKimiAuthStatus = () => invoke<KimiAuthStatus>("get_kimi_auth_status", {});
export const setKimiDefaultModel = (alias: string) => invoke<null>("set_kimi_default_model", { alias });
export const getKimiAccountInfo = (profileId?: string) =>
  invoke<KimiAccountInfo | null>("get_kimi_account_info", profileId === undefined ? {} : { profileId });
export const importKimiLogin = (name: string) => invoke<AgentProfile>("import_kimi_oauth_as_profile", { name });
export const prepareKimiNewLogin = () => invoke<PrepareLogin>("prepare_kimi_new_login", {});
export const finalizeKimiNewLogin = (name?: string) =>
  invoke<AgentProfile>("finalize_kimi_new_login", name ? { name } : {});
export const abortKimiNewLogin = () => invoke<null>("abort_kimi_new_login", {});
