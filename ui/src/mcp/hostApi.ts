// The workbench's own MCP endpoint: its address and health, the self-check,
// and the audit log of the tool calls agents made.
import { call } from "../api/call";
import type * as gen from "../api/generated";

export type McpEndpointInfo = gen.McpEndpointInfo;

export type SelfCheckItem = gen.SelfCheckItem;

export type RecentSource = gen.RecentSource;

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

export type McpAuditRow = gen.AuditRow;

export const MCP_HOST_COMMANDS = ["mcp_endpoint_info", "mcp_probe", "list_mcp_audit_log"];

export const mcpEndpointInfo = () => call("mcp_endpoint_info", {});
export const mcpProbe = () => (call("mcp_probe", {}) as Promise<McpSelfCheck>);
export const listMcpAuditLog = (limit: number) => call("list_mcp_audit_log", { limit });
