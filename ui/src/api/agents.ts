// The coding agents: detection, custom paths, installs, and what a launch runs.
import { invoke } from "../ipc/invoke";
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
  return invoke<ToolDetectionResult[]>("detect_all_tools_cached");
}

/** Detects every agent again. */
export function detectAllTools(): Promise<ToolDetectionResult[]> {
  return invoke<ToolDetectionResult[]>("detect_all_tools");
}

export function detectTool(providerId: string): Promise<ToolDetectionResult> {
  return invoke<ToolDetectionResult>("detect_tool", { providerId });
}

/** Where each agent's executable is on PATH. */
export function getPathDiagnostics(): Promise<PathDiagnostics> {
  return invoke<PathDiagnostics>("get_path_diagnostics");
}

export function getToolCustomPath(toolId: string): Promise<string | null> {
  return invoke<string | null>("get_tool_custom_path", { toolId });
}

/** Stores the executable path the user chose; null goes back to searching PATH. */
export function setToolCustomPath(toolId: string, customPath: string | null): Promise<unknown> {
  return invoke("set_tool_custom_path", { toolId, customPath });
}

export function listToolVersions(toolId: string): Promise<string[]> {
  return invoke<string[]>("list_tool_versions", { toolId });
}

export function getInstallHistory(toolId: string, limit: number): Promise<ToolInstallRecord[]> {
  return invoke<ToolInstallRecord[]>("get_install_history", { toolId, limit });
}

/** Whether the agent's installer can run now, and why not. */
export function getToolInstallerInfo(toolId: string): Promise<ToolInstallerInfo> {
  return invoke<ToolInstallerInfo>("get_tool_installer_info", { toolId });
}

/** Agents installed by their vendor's script instead of npm: no version choice. */
const SCRIPT_INSTALLERS: Readonly<Record<string, string>> = {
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
  if (script) return invoke<string>(script, {});
  return invoke<string>("install_tool_version", { toolId, version });
}

/** The agent's own sessions recorded for a project. */
export function listProviderSessions(providerId: string, projectPath: string): Promise<CliSession[]> {
  return invoke<CliSession[]>("list_provider_sessions", { providerId, projectPath });
}

export interface SpawnOptions {
  project_path: string;
  mode: "new" | "resume";
  resume_session_id?: string;
  model?: string;
}

/** The command line, variables and directory that start the agent. */
export function getSpawnConfig(providerId: string, opts: SpawnOptions): Promise<SpawnConfig> {
  return invoke<SpawnConfig>("get_spawn_config", { providerId, opts });
}
