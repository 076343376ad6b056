/** The nine agents, in the order the back end lists them. */
export const AGENT_IDS = [
  "claude-code",
  "codex",
  "grok",
  "kimi-code",
  "codebuddy",
  "pi",
  "gemini",
  "antigravity",
  "opencode",
] as const;

export interface ProviderCapabilities {
  session_history: boolean;
  token_stats: boolean;
  search: boolean;
  export_markdown: boolean;
  export_html: boolean;
  model_selection: boolean;
  project_config: boolean;
  mcp_support: boolean;
  resume_session: boolean;
}

/** One agent as detection reports it. */
export interface ToolDetectionResult {
  id: string;
  display_name: string;
  executable: string;
  /** "installed" when the executable exists but printed no version. */
  version: string | null;
  is_installed: boolean;
  install_hint?: string;
  capabilities?: ProviderCapabilities;
  default_model?: string;
  project_config_filename?: string | null;
  /** The program started but did not tell its version in time: installed, version unchecked. */
  version_timed_out?: boolean;
}

export interface ToolCheck {
  id: string;
  which_path: string | null;
}

export interface PathDiagnostics {
  tool_checks: ToolCheck[];
}

export interface SpawnConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
  cwd: string;
}

export interface CliSession {
  id: string;
  provider_id: string;
  project_path: string;
  title: string | null;
  created_at: string;
  updated_at: string;
  message_count: number;
  file_path: string;
  /** Lines of its file too long to read, passed over by every reading. */
  skipped_lines: number;
}

/** How an agent is installed; a script installer is unusable until its address is set. */
export interface ToolInstallerInfo {
  tool_id: string;
  script: boolean;
  /** The setting that holds the script's address. */
  setting_key: string | null;
  ready: boolean;
  /** The back end's explanation while not ready. */
  message: string | null;
}

export interface ToolInstallRecord {
  id: number;
  tool_id: string;
  version: string;
  previous_version: string | null;
  status: string;
  npm_package: string;
  installed_at: string;
}
