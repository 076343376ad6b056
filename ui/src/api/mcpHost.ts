// The workbench's own MCP endpoint: its address and health, the self-check,
// and the audit log of the tool calls agents made.
import { invoke } from "../ipc/invoke";

export interface McpEndpointInfo {
  endpointPath: string;
  rpcUrl: string | null;
  mcpUrl: string | null;
  port: number | null;
  sidecarBin: string;
  flavor: string;
  instanceId: number | null;
  serving: boolean;
  restarts: number;
  lastError: string | null;
  probeOkAgeSecs: number | null;
  probeFailures: number;
  lastProbeError: string | null;
}

export interface SelfCheckItem {
  id: string;
  label: string;
  ok: boolean;
  detail: string;
  latencyMs: number | null;
}

export interface RecentSource {
  source: string;
  lastTs: string;
  count24h: number;
}

export interface McpSelfCheck {
  verdict: "ok" | "degraded" | "down";
  items: SelfCheckItem[];
  httpSessionsOnline: number;
  recentSources: RecentSource[];
  orphanEndpointFiles: { path: string; instanceId: number; ageSecs: number }[];
  orphanEndpointFilesDeleted: string[];
  endpointFileRewritten: boolean;
  totalMs: number;
}

export interface McpAuditRow {
  id: number;
  ts: string;
  source: string;
  tool: string;
  params: string;
  result: string;
  verdict: string | null;
  error: string | null;
  durationMs: number | null;
}

export const MCP_HOST_COMMANDS = ["mcp_endpoint_info", "mcp_probe", "list_mcp_audit_log"];

export const mcpEndpointInfo = () => invoke<McpEndpointInfo>("mcp_endpoint_info", {});
export const mcpProbe = () => invoke<McpSelfCheck>("mcp_probe", {});
export const listMcpAuditLog = (limit: number) => invoke<McpAuditRow[]>("list_mcp_audit_log", { limit });
