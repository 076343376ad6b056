// The settings of Gemini CLI, OpenCode and Pi: their profiles, how each is
// signed in, and the raw text of OpenCode's auth.json.
import { call } from "../api/call";
import type * as gen from "../api/generated";

export interface AgentProfile {
  id: string;
  name: string;
  provider: string;
  api_key: string;
  base_url: string;
  is_active: boolean;
  model: string;
  auth_type: string;
  workspace_id: string;
  use_proxy?: boolean;
}

export interface ProfileDraft {
  name: string;
  provider: string;
  apiKey: string;
  baseUrl: string;
  model: string;
}

export interface GeminiAuthStatus {
  hasOAuth: boolean;
  hasApiKey: boolean;
  hasEnvApiKey: boolean;
  hasProfileApiKey: boolean;
  activeProfileName: string | null;
  mode: "api_key" | "env_api_key" | "oauth" | "none";
}

export interface OpenCodeAuthStatus {
  hasApiKey: boolean;
  hasEnvApiKey: boolean;
  hasProfileApiKey: boolean;
  activeProfileName: string | null;
  activeProvider: string | null;
  mode: "api_key" | "env_api_key" | "none";
}

export type PiAuthStatus = gen.PiAuthStatus;

export type AgentId = "gemini" | "opencode" | "pi";

/** The rows each agent's tab needs. */
export const AGENT_SETTINGS_COMMANDS: Record<AgentId, readonly string[]> = {
  gemini: ["list_gemini_api_profiles", "get_gemini_auth_status", "switch_gemini_api_profile"],
  opencode: ["list_opencode_api_profiles", "get_opencode_auth_status", "switch_opencode_api_profile"],
  pi: ["list_pi_api_profiles", "get_pi_auth_status", "switch_pi_api_profile"],
};

// ---- Gemini
export const listGeminiProfiles = () => (call("list_gemini_api_profiles", {}) as Promise<AgentProfile[]>);
export const getGeminiAuthStatus = () => (call("get_gemini_auth_status", {}) as Promise<GeminiAuthStatus>);
export const createGeminiProfile = (d: ProfileDraft) =>
  (call("create_gemini_api_profile", { ...d, useProxy: false }) as Promise<AgentProfile>);
export const deleteGeminiProfile = (id: string) => call("delete_gemini_api_profile", { id });
export const switchGeminiProfile = (id: string | null) =>
  call("switch_gemini_api_profile", id === null ? {} : { id });
export const readGeminiSettings = () => call("read_gemini_settings", {});
export const writeGeminiSettings = (content: string) => call("write_gemini_settings", { content });

// ---- OpenCode
export const listOpenCodeProfiles = () => (call("list_opencode_api_profiles", {}) as Promise<AgentProfile[]>);
export const getOpenCodeAuthStatus = () => (call("get_opencode_auth_status", {}) as Promise<OpenCodeAuthStatus>);
export const createOpenCodeProfile = (d: ProfileDraft) =>
  (call("create_opencode_api_profile", { ...d, useProxy: false }) as Promise<AgentProfile>);
export const deleteOpenCodeProfile = (id: string) => call("delete_opencode_api_profile", { id });
export const switchOpenCodeProfile = (id: string | null) =>
  call("switch_opencode_api_profile", id === null ? {} : { id });
export const readOpenCodeAuth = () => call("read_opencode_auth", {});
export const writeOpenCodeAuth = (content: string) => call("write_opencode_auth", { content });

// ---- Pi
export const listPiProfiles = () => (call("list_pi_api_profiles", {}) as Promise<AgentProfile[]>);
export const getPiAuthStatus = () => call("get_pi_auth_status", {});
export const createPiProfile = (d: ProfileDraft) => call("create_pi_api_profile", { ...d });
export const deletePiProfile = (id: string) => call("delete_pi_api_profile", { id });
export const switchPiProfile = (id: string | null) => call("switch_pi_api_profile", id === null ? {} : { id });
export const importPiCredential = (provider: string, name: string) =>
  call("import_pi_credential_as_profile", { provider, name });

/** The calls of one agent's tab, so the view treats the three alike. */
export interface AgentApi {
  list: () => Promise<AgentProfile[]>;
  create: (d: ProfileDraft) => Promise<unknown>;
  remove: (id: string) => Promise<null>;
  switchTo: (id: string | null) => Promise<null>;
  readFile?: () => Promise<string>;
  writeFile?: (content: string) => Promise<null>;
}

export const AGENT_APIS: Record<AgentId, AgentApi> = {
  gemini: {
    list: listGeminiProfiles,
    create: createGeminiProfile,
    remove: deleteGeminiProfile,
    switchTo: switchGeminiProfile,
    readFile: readGeminiSettings,
    writeFile: writeGeminiSettings,
  },
  opencode: {
    list: listOpenCodeProfiles,
    create: createOpenCodeProfile,
    remove: deleteOpenCodeProfile,
    switchTo: switchOpenCodeProfile,
    readFile: readOpenCodeAuth,
    writeFile: writeOpenCodeAuth,
  },
  pi: { list: listPiProfiles, create: createPiProfile, remove: deletePiProfile, switchTo: switchPiProfile },
};
