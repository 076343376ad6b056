// The agents' MCP server lists and the workbench's MCP access tokens. Each
// agent has its own rows; the table below names them and says which of the
// optional arguments (scope, project) an agent's rows take.
import { call, callRow } from "../api/call";
import type { CommandName } from "../api/generated";
import type * as gen from "../api/generated";

export type McpAgent = "claude-code" | "gemini" | "kimi-code" | "grok" | "codebuddy" | "antigravity" | "pi";

export interface McpServer {
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  disabled: boolean;
  scope: string;
  serverType: string;
  url: string;
  headers: Record<string, string>;
}

interface AgentRows {
  list: CommandName;
  add: CommandName;
  addHttp: CommandName;
  update: CommandName;
  updateHttp: CommandName;
  toggle: CommandName;
  remove: CommandName;
  /** Which rows take `scope`: the adds only, or every change but remove and toggle. */
  scope: "none" | "adds" | "adds-and-updates" | "all";
  project: boolean;
  /** The record names its kind in snake case. */
  snakeKind: boolean;
  /** Adds and updates send the whole record as `server` (Pi), not separate arguments. */
  record?: boolean;
}

export const MCP_AGENTS: Record<McpAgent, AgentRows> = {
  "claude-code": {
    list: "list_mcp_servers", add: "add_mcp_server", addHttp: "add_http_mcp_server", update: "update_mcp_server",
    updateHttp: "update_http_mcp_server", toggle: "toggle_mcp_server", remove: "remove_mcp_server",
    scope: "all", project: true, snakeKind: true,
  },
  gemini: {
    list: "list_gemini_mcp_servers", add: "add_gemini_mcp_server", addHttp: "add_http_gemini_mcp_server",
    update: "update_gemini_mcp_server", updateHttp: "update_http_gemini_mcp_server",
    toggle: "toggle_gemini_mcp_server", remove: "remove_gemini_mcp_server", scope: "none", project: false, snakeKind: true,
  },
  "kimi-code": {
    list: "list_kimi_mcp_servers", add: "add_kimi_mcp_server", addHttp: "add_kimi_http_mcp_server",
    update: "update_kimi_mcp_server", updateHttp: "update_kimi_http_mcp_server", toggle: "toggle_kimi_mcp_server",
    remove: "remove_kimi_mcp_server", scope: "adds", project: true, snakeKind: false,
  },
  grok: {
    list: "list_grok_mcp_servers", add: "add_grok_mcp_server", addHttp: "add_grok_http_mcp_server",
    update: "update_grok_mcp_server", updateHttp: "update_grok_http_mcp_server", toggle: "toggle_grok_mcp_server",
    remove: "remove_grok_mcp_server", scope: "adds-and-updates", project: true, snakeKind: true,
  },
  codebuddy: {
    list: "list_codebuddy_mcp_servers", add: "add_codebuddy_mcp_server", addHttp: "add_codebuddy_http_mcp_server",
    update: "update_codebuddy_mcp_server", updateHttp: "update_codebuddy_http_mcp_server",
    toggle: "toggle_codebuddy_mcp_server", remove: "remove_codebuddy_mcp_server", scope: "adds", project: true, snakeKind: false,
  },
  antigravity: {
    list: "list_antigravity_mcp_servers", add: "add_antigravity_mcp_server", addHttp: "add_antigravity_http_mcp_server",
    update: "update_antigravity_mcp_server", updateHttp: "update_antigravity_http_mcp_server",
    toggle: "toggle_antigravity_mcp_server", remove: "remove_antigravity_mcp_server", scope: "adds", project: true, snakeKind: false,
  },
  pi: {
    list: "list_pi_mcp_servers", add: "add_pi_mcp_server", addHttp: "add_pi_mcp_server", update: "update_pi_mcp_server",
    updateHttp: "update_pi_mcp_server", toggle: "toggle_pi_mcp_server", remove: "remove_pi_mcp_server",
    scope: "none", project: false, snakeKind: false, record: true,
  },
};

/** Where the list lives: "local" or "remote:<host id>", and the project when the agent has one. */
export interface McpPlace {
  workspaceId: string;
  projectPath?: string;
}

export interface StdioServer {
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  scope: string;
}

export interface HttpServer {
  name: string;
  serverType: string;
  url: string;
  headers: Record<string, string>;
  scope: string;
}

function placeArgs(rows: AgentRows, place: McpPlace): Record<string, unknown> {
  const out: Record<string, unknown> = { workspaceId: place.workspaceId };
  if (rows.project && place.projectPath) out.projectPath = place.projectPath;
  return out;
}

function withScope(rows: AgentRows, kind: "add" | "update" | "other", scope: string, args: Record<string, unknown>) {
  const takes =
    rows.scope === "all" ? true : rows.scope === "adds" ? kind === "add" : rows.scope === "adds-and-updates" ? kind !== "other" : false;
  return takes ? { ...args, scope } : args;
}

/** Pi's record: one shape for both kinds, every member present. */
function piRecord(s: Partial<StdioServer & HttpServer>, kind: string) {
  return {
    name: s.name ?? "", command: s.command ?? "", args: s.args ?? [], env: s.env ?? {}, disabled: false,
    serverType: kind, url: s.url ?? "", headers: s.headers ?? {},
  };
}

type RawServer = Omit<McpServer, "serverType"> & { serverType?: string; server_type?: string };

export async function listMcpServers(agent: McpAgent, place: McpPlace): Promise<McpServer[]> {
  const rows = MCP_AGENTS[agent];
  const raw = await (callRow(rows.list, placeArgs(rows, place)) as Promise<RawServer[]>);
  return raw.map(({ server_type, serverType, ...rest }) => ({ ...rest, serverType: (rows.snakeKind ? server_type : serverType) ?? "" }));
}

export const addMcpServer = (agent: McpAgent, place: McpPlace, s: StdioServer) => {
  const rows = MCP_AGENTS[agent];
  if (rows.record) return (callRow(rows.add, { ...placeArgs(rows, place), server: piRecord(s, "stdio") }) as Promise<null>);
  const { scope, ...rest } = s;
  return (callRow(rows.add, withScope(rows, "add", scope, { ...placeArgs(rows, place), ...rest })) as Promise<null>);
};

export const addHttpMcpServer = (agent: McpAgent, place: McpPlace, s: HttpServer) => {
  const rows = MCP_AGENTS[agent];
  if (rows.record) return (callRow(rows.addHttp, { ...placeArgs(rows, place), server: piRecord(s, s.serverType) }) as Promise<null>);
  const { scope, ...rest } = s;
  return (callRow(rows.addHttp, withScope(rows, "add", scope, { ...placeArgs(rows, place), ...rest })) as Promise<null>);
};

export const updateMcpServer = (agent: McpAgent, place: McpPlace, originalName: string, s: StdioServer) => {
  const rows = MCP_AGENTS[agent];
  if (rows.record)
    return (callRow(rows.update, { ...placeArgs(rows, place), originalName, server: piRecord(s, "stdio") }) as Promise<null>);
  const { scope, ...rest } = s;
  return (callRow(rows.update, withScope(rows, "update", scope, { ...placeArgs(rows, place), originalName, ...rest })) as Promise<null>);
};

export const updateHttpMcpServer = (agent: McpAgent, place: McpPlace, originalName: string, s: HttpServer) => {
  const rows = MCP_AGENTS[agent];
  if (rows.record)
    return (callRow(rows.updateHttp, { ...placeArgs(rows, place), originalName, server: piRecord(s, s.serverType) }) as Promise<null>);
  const { scope, ...rest } = s;
  return (callRow(rows.updateHttp, withScope(rows, "update", scope, { ...placeArgs(rows, place), originalName, ...rest })) as Promise<null>);
};

export const toggleMcpServer = (agent: McpAgent, place: McpPlace, name: string, disabled: boolean, scope: string) => {
  const rows = MCP_AGENTS[agent];
  return (callRow(rows.toggle, withScope(rows, "other", scope, { ...placeArgs(rows, place), name, disabled })) as Promise<null>);
};

export const removeMcpServer = (agent: McpAgent, place: McpPlace, name: string, scope: string) => {
  const rows = MCP_AGENTS[agent];
  return (callRow(rows.remove, withScope(rows, "other", scope, { ...placeArgs(rows, place), name })) as Promise<null>);
};

export type McpToken = gen.McpTokenInfo;

/** The new token's plain text is in `token`, and only in this answer. */
export type CreatedMcpToken = McpToken & { token: string };

export const listMcpTokens = () => call("list_mcp_tokens", {});
// A scope limits the token to those workspaces ("local" is this machine's
// session library); an allow-list to those caller addresses. null: no limit.
export const createMcpToken = (name: string, scopeWorkspaceIds: string[] | null, ipAllowlist: string[] | null = null) =>
  (call("create_mcp_token", { name, scopeWorkspaceIds, ipAllowlist }) as Promise<CreatedMcpToken>);
export const deleteMcpToken = (id: string) => call("delete_mcp_token", { id });
