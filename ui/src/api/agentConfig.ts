// The settings of Gemini CLI, OpenCode and Pi: their profiles, how each is
// signed in, and the raw text of OpenCode's auth.json.
import { invoke } from "../ipc/invoke";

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

export interface PiAuthStatus {
  credentials: { provider: string; authType: string }[];
  authPath: string;
}

export type AgentId = "gemini" | "opencode" | "pi";

/** The rows each agent's tab needs. */
export const AGENT_SETTINGS_COMMANDS: Record<AgentId, readonly string[]> = {
  gemini: ["list_gemini_api_profiles", "get_gemini_auth_status", "switch_gemini_api_profile"],
  opencode: ["list_opencode_api_profiles", "get_opencode_auth_status", "switch_opencode_api_profile"],
  pi: ["list_pi_api_profiles", "get_pi_auth_status", "switch_pi_api_profile"],
};

// ---- Gemini
export const listGeminiProfiles = () => invoke<AgentProfile[]>("list_gemini_api_profiles", {});
export const getGeminiAuthStatus = () => invoke<GeminiAuthStatus>("get_gemini_auth_status", {});
export const createGeminiProfile = (d: ProfileDraft) =>
  invoke<AgentProfile>("create_gemini_api_profile", { ...d, useProxy: false });
export const deleteGeminiProfile = (id: string) => invoke<null>("delete_gemini_api_profile", { id });
export const switchGeminiProfile = (id: string | null) =>
  invoke<null>("switch_gemini_api_profile", id === null ? {} : { id });
export const readGeminiSettings = () => invoke<string>("read_gemini_settings", {});
export const writeGeminiSettings = (content: string) => invoke<null>("write_gemini_settings", { content });

// ---- OpenCode
export const listOpenCodeProfiles = () => invoke<AgentProfile[]>("list_opencode_api_profiles", {});
export const getOpenCodeAuthStatus = () => invoke<OpenCodeAuthStatus>("get_opencode_auth_status", {});
export const createOpenCodeProfile = (d: ProfileDraft) =>
  invoke<AgentProfile>("create_opencode_api_profile", { ...d, useProxy: false });
export const deleteOpenCodeProfile = (id: string) => invoke<null>("delete_opencode_api_profile", { id });
export const switchOpenCodeProfile = (id: string | null) =>
  invoke<null>("switch_opencode_api_profile", id === null ? {} : { id });
export const readOpenCodeAuth = () => invoke<string>("read_opencode_auth", {});
export const writeOpenCodeAuth = (content: string) => invoke<null>("write_opencode_auth", { content });

// ---- Pi
export const listPiProfiles = () => invoke<AgentProfile[]>("list_pi_api_profiles", {});
export const getPiAuthStatus = () => invoke<PiAuthStatus>("get_pi_auth_status", {});
export const createPiProfile = (d: ProfileDraft) => invoke<string>("create_pi_api_profile", { ...d });
export const deletePiProfile = (id: string) => invoke<null>("delete_pi_api_profile", { id });
export const switchPiProfile = (id: string | null) => invoke<null>("switch_pi_api_profile", id === null ? {} : { id });
export const importPiCredential = (provider: string, name: string) =>
  invoke<string>("import_pi_credential_as_profile", { provider, name });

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
