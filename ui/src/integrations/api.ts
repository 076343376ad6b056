// Connecting the workbench's MCP entry to agents and editors, the state of
// each connection, and the companion executable the entries start.
import { call, callRow } from "../api/call";
import type { CommandName } from "../api/generated";
import type * as gen from "../api/generated";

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
export const CLIENT_COMMAND = {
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
} as const satisfies Record<ClientKind, string>;

export type TokenState = "ok" | "missing" | "invalid" | "unknown";

export type ClientCheck = gen.ClientCheck;

export type IntegrationStatus = gen.IntegrationStatus;

export type IntegrationResult = gen.IntegrationResult;

export type DisconnectResult = gen.DisconnectResult;

export interface SidecarInfo {
  path: string;
  exists: boolean;
  flavor: "dev" | "prod";
  entryName: string;
  claudeConfigDir: string;
  codexHome: string;
}

export function integrationStatus(): Promise<IntegrationStatus> {
  return call("integration_status");
}

export function sidecarInfo(): Promise<SidecarInfo> {
  return call("resolve_sidecar_info") as Promise<SidecarInfo>;
}

export function integrateCommand(kind: ClientKind): CommandName {
  return `integrate_${CLIENT_COMMAND[kind]}` as const;
}

export function disconnectCommand(kind: ClientKind): CommandName {
  return `disconnect_${CLIENT_COMMAND[kind]}` as const;
}

/** Claude Code is connected at the user level; the others take no scope. */
export function integrate(kind: ClientKind): Promise<IntegrationResult> {
  const input = kind === "claude_code" ? { scope: "user" } : {};
  return (callRow(integrateCommand(kind), { input }) as Promise<IntegrationResult>);
}

export function disconnect(kind: ClientKind): Promise<DisconnectResult> {
  const input = kind === "claude_code" ? { scope: "user" } : {};
  return (callRow(disconnectCommand(kind), { input }) as Promise<DisconnectResult>);
}
