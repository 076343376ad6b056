// Connecting the workbench's MCP entry to agents and editors, the state of
// each connection, and the companion executable the entries start.
import { invoke } from "../ipc/invoke";

/** The clients, in the order the status reports them. */
export const CLIENT_KINDS = [
  "claude_code",
  "codex",
  "cursor",
  "cline",
  "zed",
  "opencode",
  "grok",
  "kimi",
  "codebuddy",
  "pi",
] as const;
export type ClientKind = (typeof CLIENT_KINDS)[number];

/** The command suffix of each client's integrate_/disconnect_ pair. */
export const CLIENT_COMMAND: Record<ClientKind, string> = {
  claude_code: "claude_code",
  codex: "codex",
  cursor: "cursor",
  cline: "cline",
  zed: "zed",
  opencode: "opencode",
  grok: "grok",
  kimi: "kimi",
  codebuddy: "codebuddy",
  pi: "pi",
};

export type TokenState = "ok" | "missing" | "invalid" | "unknown";

export interface ClientCheck {
  kind: ClientKind;
  connected: boolean;
  transport: string | null;
  problems: string[];
  tokenState: TokenState;
}

export interface IntegrationStatus {
  claudeCode: boolean;
  codex: boolean;
  cursor: boolean;
  cline: boolean;
  zed: boolean;
  opencode: boolean;
  grok: boolean;
  kimi: boolean;
  codebuddy: boolean;
  pi: boolean;
  checks: ClientCheck[];
}

export interface IntegrationResult {
  configPath: string;
  tokenId: string;
  tokenName: string;
  entryName: string;
  replacedCount: number;
}

export interface DisconnectResult {
  configPath: string;
  removedEntry: boolean;
  deletedToken: boolean;
}

export interface SidecarInfo {
  path: string;
  exists: boolean;
  flavor: "dev" | "prod";
  entryName: string;
  claudeConfigDir: string;
  codexHome: string;
}

export function integrationStatus(): Promise<IntegrationStatus> {
  return invoke<IntegrationStatus>("integration_status");
}

export function sidecarInfo(): Promise<SidecarInfo> {
  return invoke<SidecarInfo>("resolve_sidecar_info");
}

export function integrateCommand(kind: ClientKind): string {
  return `integrate_${CLIENT_COMMAND[kind]}`;
}

export function disconnectCommand(kind: ClientKind): string {
  return `disconnect_${CLIENT_COMMAND[kind]}`;
}

/** Claude Code is connected at the user level; the others take no scope. */
export function integrate(kind: ClientKind): Promise<IntegrationResult> {
  const input = kind === "claude_code" ? { scope: "user" } : {};
  return invoke<IntegrationResult>(integrateCommand(kind), { input });
}

export function disconnect(kind: ClientKind): Promise<DisconnectResult> {
  const input = kind === "claude_code" ? { scope: "user" } : {};
  return invoke<DisconnectResult>(disconnectCommand(kind), { input });
}
