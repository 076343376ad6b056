// The chat with Claude Code: its processes, the messages sent to them, their
// control requests (interrupt, model, permission mode, MCP servers), the
// dangerous-command guard's answers, and the events the chats emit.
import { call } from "./call";
import { listenEvent, type Unlisten } from "../ipc/events";
import type * as gen from "./generated";

export type PermissionMode = "default" | "bypassPermissions";

export interface ChatStartRequest {
  sessionKey: string;
  cwd: string;
  resumeSessionId?: string;
  model?: string;
  permissionMode?: PermissionMode;
  /** Always given: the back end's own default for a missing value is not the view's. */
  skipPermissions: boolean;
  /** Further command-line arguments of the agent, after the ones the back end puts. */
  extraArgs?: string[];
}

/** A chat's status as the back end's status event and rows carry it; its phase is one of the chat's phases. */
export type ChatStatus = Omit<gen.EventPayloads["claude-stream:status"], "phase"> & {
  phase: "starting" | "ready" | "responding" | "hibernated" | "exited" | "failed";
};

/** One item of a batch: a line of the agent's output, or what became of one. */
export type StreamItem =
  | { kind: "event"; event: Record<string, unknown> }
  | { kind: "raw"; line: string }
  | { kind: "stderr"; line: string }
  | { kind: "oversized"; bytes: number }
  | { kind: "ioError"; message: string };

/** The items a chat streamed since its last batch, each read as one of the items above. */
export type ChatBatch = Omit<gen.EventPayloads["claude-stream:batch"], "items"> & { items: StreamItem[] };

export type DangerRequest = gen.EventPayloads["danger-command-request"];

export type ContentPart = { kind: "text"; text: string } | { kind: "imagePath"; path: string };

export interface McpServer {
  name: string;
  status: string;
  enabled: boolean;
}

/** True when Claude Code would refuse every permission-skipping flag (it runs as root). */
export function chatSkipRefused(): Promise<boolean> {
  return call("claude_chat_skip_refused").then((r) => r === true);
}

export function startChat(req: ChatStartRequest): Promise<ChatStatus> {
  return call("claude_chat_start", { req }) as Promise<ChatStatus>;
}

export function sendChatContent(sessionKey: string, parts: ContentPart[]): Promise<void> {
  return call("claude_chat_send_content", { sessionKey, parts }).then(() => undefined);
}

export function interruptChat(sessionKey: string): Promise<void> {
  return call("claude_chat_interrupt", { sessionKey }).then(() => undefined);
}

export function setChatModel(sessionKey: string, model: string | null): Promise<void> {
  return call("claude_chat_set_model", { sessionKey, model }).then(() => undefined);
}

export function setChatPermissionMode(sessionKey: string, mode: PermissionMode): Promise<void> {
  return call("claude_chat_set_permission_mode", { sessionKey, mode }).then(() => undefined);
}

export function closeChat(sessionKey: string): Promise<void> {
  return call("claude_chat_close", { sessionKey, forget: false }).then(() => undefined);
}

/** The MCP servers the chat's process knows, in a shape the view can list. */
export async function chatMcpStatus(sessionKey: string): Promise<McpServer[]> {
  const answer = await call("claude_chat_mcp_status", { sessionKey });
  const list = (answer as { mcpServers?: unknown } | null)?.mcpServers;
  if (!Array.isArray(list)) return [];
  return list
    .filter((s): s is Record<string, unknown> => typeof s === "object" && s !== null && typeof s.name === "string")
    .map((s) => ({
      name: s.name as string,
      status: typeof s.status === "string" ? s.status : "unknown",
      enabled: s.status !== "disabled",
    }));
}

/** True when the process acknowledged the change in time. */
export async function toggleChatMcp(sessionKey: string, serverName: string, enabled: boolean): Promise<boolean> {
  const answer = await (call("claude_chat_mcp_toggle", { sessionKey, serverName, enabled }) as Promise<{ acknowledged?: boolean }>);
  return answer?.acknowledged === true;
}

export function respondDangerCommand(id: string, approved: boolean): Promise<void> {
  return call("respond_danger_command", { id, approved }).then(() => undefined);
}

export function onChatBatch(cb: (b: ChatBatch) => void): Unlisten {
  return listenEvent("claude-stream:batch", (b) => cb(b as ChatBatch));
}

export function onChatStatus(cb: (s: ChatStatus) => void): Unlisten {
  return listenEvent("claude-stream:status", (s) => cb(s as ChatStatus));
}

export function onDangerRequest(cb: (r: DangerRequest) => void): Unlisten {
  return listenEvent("danger-command-request", cb);
}

/** The rows the chat view cannot work without. */
export const CHAT_COMMANDS = [
  "claude_chat_start",
  "claude_chat_send_content",
  "claude_chat_interrupt",
  "claude_chat_set_model",
  "claude_chat_set_permission_mode",
  "claude_chat_close",
  "respond_danger_command",
] as const;

/** Claude Code's reply language as its user settings hold it. */
export type ReplyLanguage = gen.ReplyLanguage;

export function getReplyLanguage(): Promise<ReplyLanguage> {
  return call("get_claude_reply_language");
}

/** Null clears the language. */
export function setReplyLanguage(value: string | null): Promise<ReplyLanguage> {
  return call("set_claude_reply_language", { value });
}

/** Lets the back end settle the default once from the interface language ("zh-CN", "en"). */
export function applyReplyLanguageDefault(uiLanguage: string): Promise<void> {
  return call("apply_claude_reply_language_default", { uiLanguage }).then(() => undefined);
}

/** The `hooks` member of Claude Code's settings.json, whatever JSON it holds. */
export function getClaudeHooks(workspaceId: string): Promise<unknown> {
  return call("get_claude_hooks", { workspaceId });
}

/** Replaces the `hooks` member whole. */
export function setClaudeHooks(workspaceId: string, hooks: unknown): Promise<void> {
  return call("set_claude_hooks", { workspaceId, hooks }).then(() => undefined);
}

/** An instruction file's text; the empty text when it does not exist. */
export function readClaudeMd(projectPath: string, filename: string): Promise<string> {
  return call("read_claude_md", { projectPath, filename });
}

export function writeClaudeMd(projectPath: string, filename: string, content: string): Promise<void> {
  return call("write_claude_md", { projectPath, content, filename }).then(() => undefined);
}

/** The rows the Claude Code settings view cannot work without. */
export const CLAUDE_SETTINGS_COMMANDS = [
  "get_claude_reply_language",
  "set_claude_reply_language",
  "get_claude_hooks",
  "set_claude_hooks",
  "read_claude_md",
  "write_claude_md",
] as const;

/** Every chat of this run with its phase; a chat's process is live while starting, ready or responding. */
export function listChatStatuses(): Promise<ChatStatus[]> {
  return call("claude_chat_status", {}) as Promise<ChatStatus[]>;
}
