// The coding agents: detection, custom paths, installs, and what a launch runs.
import { call, callRow } from "./call";
import type { CommandName } from "./generated";
import type {
  CliSession,
  PathDiagnostics,
  SpawnConfig,
  ToolDetectionResult,
  ToolInstallerInfo,
  ToolInstallRecord,
} from "../agents/types";

/** The list detection last found (answered at once). */
export function detectAllToolsCached(): Promise<ToolDetectionResult[]> {
  return call("detect_all_tools_cached") as Promise<ToolDetectionResult[]>;
}

/** Detects every agent again. */
export function detectAllTools(): Promise<ToolDetectionResult[]> {
  return call("detect_all_tools") as Promise<ToolDetectionResult[]>;
}

export function detectTool(providerId: string): Promise<ToolDetectionResult> {
  return call("detect_tool", { providerId }) as Promise<ToolDetectionResult>;
}

/** Where each agent's executable is on PATH. */
export function getPathDiagnostics(): Promise<PathDiagnostics> {
  return call("get_path_diagnostics") as Promise<PathDiagnostics>;
}

export function getToolCustomPath(toolId: string): Promise<string | null> {
  return call("get_tool_custom_path", { toolId });
}

/** Stores the executable path the user chose; null goes back to searching PATH. */
export function setToolCustomPath(toolId: string, customPath: string | null): Promise<unknown> {
  return call("set_tool_custom_path", { toolId, customPath });
}

export function listToolVersions(toolId: string): Promise<string[]> {
  return call("list_tool_versions", { toolId });
}

export function getInstallHistory(toolId: string, limit: number): Promise<ToolInstallRecord[]> {
  return call("get_install_history", { toolId, limit }) as Promise<ToolInstallRecord[]>;
}

/** Whether the agent's installer can run now, and why not. */
export function getToolInstallerInfo(toolId: string): Promise<ToolInstallerInfo> {
  return call("get_tool_installer_info", { toolId }) as Promise<ToolInstallerInfo>;
}

/** Agents installed by their vendor's script instead of npm: no version choice. */
const SCRIPT_INSTALLERS: Readonly<Record<string, CommandName>> = {
  grok: "install_grok_cli",
  antigravity: "install_antigravity_cli",
};

export function hasVersionChoice(toolId: string): boolean {
  return !(toolId in SCRIPT_INSTALLERS);
}

/**
 * Installs or upgrades an agent ("" is the latest version); answers the
 * installer's closing text. Progress comes as "tool-install-progress" events.
 */
export function installTool(toolId: string, version: string): Promise<string> {
  const script = SCRIPT_INSTALLERS[toolId];
  if (script) return callRow(script, {}) as Promise<string>;
  return call("install_tool_version", { toolId, version });
}

/** The agent's own sessions recorded for a project. */
export function listProviderSessions(providerId: string, projectPath: string): Promise<CliSession[]> {
  return call("list_provider_sessions", { providerId, projectPath }) as Promise<CliSession[]>;
}

export interface SpawnOptions {
  project_path: string;
  mode: "new" | "resume";
  resume_session_id?: string;
  model?: string;
  /** The first message; the back end writes it as a prompt the agent cannot read as an option or a shell line. */
  initial_prompt?: string;
}

/** The command line, variables and directory that start the agent. */
export function getSpawnConfig(providerId: string, opts: SpawnOptions): Promise<SpawnConfig> {
  return call("get_spawn_config", { providerId, opts }) as Promise<SpawnConfig>;
}
