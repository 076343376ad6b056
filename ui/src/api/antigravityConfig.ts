// Antigravity's settings: its Google logins kept as profiles (the CLI reads
// the current one from the desktop keyring), adding a further account, and
// the raw text of the CLI's settings.json.
import { invoke } from "../ipc/invoke";
import type { AgentProfile } from "./agentConfig";
import type { PrepareLogin } from "./grokConfig";

export interface AntigravityAuthStatus {
  mode: "oauth" | "none";
  hasCredential: boolean;
  expiresAt: string;
  authMode: string;
  expired: boolean;
}

export interface AntigravityAccountInfo {
  email: string;
  expiresAt: string;
  authMode: string;
  expired: boolean;
}

/** The rows the Antigravity tab needs. */
export const ANTIGRAVITY_SETTINGS_COMMANDS = [
  "list_antigravity_api_profiles",
  "get_antigravity_auth_status",
  "switch_antigravity_api_profile",
] as const;

export const listAntigravityProfiles = () => invoke<AgentProfile[]>("list_antigravity_api_profiles", {});
export const updateAntigravityProfile = (id: string, name: string, useProxy: boolean) =>
  invoke<null>("update_antigravity_api_profile", { id, name, useProxy });
export const deleteAntigravityProfile = (id: string) => invoke<null>("delete_antigravity_api_profile", { id });
export const switchAntigravityProfile = (id: string | null) =>
  invoke<null>("switch_antigravity_api_profile", id === null ? {} : { id });
export const getAntigravityAuthStatus = () => invoke<AntigravityAuthStatus>("get_antigravity_auth_status", {});
export const getAntigravityAccountInfo = (profileId?: string) =>
  invoke<AntigravityAccountInfo | null>("get_antigravity_account_info", profileId === undefined ? {} : { profileId });
export const importAntigravityLogin = (name: string) =>
  invoke<AgentProfile>("import_antigravity_oauth_as_profile", { name });
export const prepareAntigravityNewLogin = () => invoke<PrepareLogin>("prepare_antigravity_new_login", {});
export const finalizeAntigravityNewLogin = (name?: string) =>
  invoke<AgentProfile>("finalize_antigravity_new_login", name ? { name } : {});
export const abortAntigravityNewLogin = () => invoke<null>("abort_antigravity_new_login", {});
export const readAntigravitySettings = () => invoke<string>("read_antigravity_config", {});
export const writeAntigravitySettings = (content: string) => invoke<null>("write_antigravity_config", { content });
