// Antigravity's settings: its Google logins kept as profiles (the CLI reads
// the current one from the desktop keyring), adding a further account, and
// the raw text of the CLI's settings.json.
import { call } from "../api/call";
import type { AgentProfile } from "./api";
import type { PrepareLogin } from "./grokApi";
import type * as gen from "../api/generated";

export interface AntigravityAuthStatus {
  mode: "oauth" | "none";
  hasCredential: boolean;
  expiresAt: string;
  authMode: string;
  expired: boolean;
}

export type AntigravityAccountInfo = gen.AntigravityAccountInfo;

/** The rows the Antigravity tab needs. */
export const ANTIGRAVITY_SETTINGS_COMMANDS = [
  "list_antigravity_api_profiles",
  "get_antigravity_auth_status",
  "switch_antigravity_api_profile",
] as const;

export const listAntigravityProfiles = () => (call("list_antigravity_api_profiles", {}) as Promise<AgentProfile[]>);
export const updateAntigravityProfile = (id: string, name: string, useProxy: boolean) =>
  call("update_antigravity_api_profile", { id, name, useProxy });
export const deleteAntigravityProfile = (id: string) => call("delete_antigravity_api_profile", { id });
export const switchAntigravityProfile = (id: string | null) =>
  call("switch_antigravity_api_profile", id === null ? {} : { id });
export const getAntigravityAuthStatus = () => (call("get_antigravity_auth_status", {}) as Promise<AntigravityAuthStatus>);
export const getAntigravityAccountInfo = (profileId?: string) =>
  call("get_antigravity_account_info", profileId === undefined ? {} : { profileId });
export const importAntigravityLogin = (name: string) =>
  (call("import_antigravity_oauth_as_profile", { name }) as Promise<AgentProfile>);
export const prepareAntigravityNewLogin = () => (call("prepare_antigravity_new_login", {}) as Promise<PrepareLogin>);
export const finalizeAntigravityNewLogin = (name?: string) =>
  (call("finalize_antigravity_new_login", name ? { name } : {}) as Promise<AgentProfile>);
export const abortAntigravityNewLogin = () => call("abort_antigravity_new_login", {});
export const readAntigravitySettings = () => call("read_antigravity_config", {});
export const writeAntigravitySettings = (content: string) => call("write_antigravity_config", { content });
