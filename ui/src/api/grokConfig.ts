// The Grok CLI's settings: key and login profiles, how the CLI is signed in,
// adding a further account, and the account's quota.
import { invoke } from "../ipc/invoke";
import type { AgentProfile } from "./agentConfig";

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

export interface GrokAccountInfo {
  email: string;
  expiresAt: string;
  authMode: string;
}

export interface GrokQuota {
  weeklyUsagePercent: number | null;
  weeklyPeriodEnd: string | null;
  monthlyLimitUsd: number | null;
  monthlyUsedUsd: number | null;
  monthlyPeriodEnd: string | null;
  plan: string;
  statusCode: number;
  fetchedAt: string;
  hasData: boolean;
}

/** The rows the Grok tab needs. */
export const GROK_SETTINGS_COMMANDS = ["list_grok_api_profiles", "get_grok_auth_status", "switch_grok_api_profile"] as const;

export const listGrokProfiles = () => invoke<AgentProfile[]>("list_grok_api_profiles", {});
export const createGrokProfile = (d: KeyProfileDraft) => invoke<string>("create_grok_api_profile", { ...d });
export const updateGrokProfile = (id: string, d: KeyProfileDraft) => invoke<null>("update_grok_api_profile", { id, ...d });
export const deleteGrokProfile = (id: string) => invoke<null>("delete_grok_api_profile", { id });
export const switchGrokProfile = (id: string | null) => invoke<null>("switch_grok_api_profile", id === null ? {} : { id });
export const getGrokAuthStatus = () => invoke<GrokAuthStatus>("get_grok_auth_status", {});
export const getGrokAccountInfo = (profileId?: string) =>
  invoke<GrokAccountInfo | null>("get_grok_account_info", profileId === undefined ? {} : { profileId });
export const getGrokQuota = () => invoke<GrokQuota | null>("get_grok_quota", {});
export const importGrokLogin = (name: string) => invoke<AgentProfile>("import_grok_oauth_as_profile", { name });
export const prepareGrokNewLogin = () => invoke<PrepareLogin>("prepare_grok_new_login", {});
export const finalizeGrokNewLogin = (name?: string) =>
  invoke<AgentProfile>("finalize_grok_new_login", name ? { name } : {});
export const abortGrokNewLogin = () => invoke<null>("abort_grok_new_login", {});
