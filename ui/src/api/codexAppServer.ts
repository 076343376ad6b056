// The Codex app-server chat: threads, turns, approvals and approval rules.
import { invoke } from "../ipc/invoke";

export type RequestId = number | string;
export type Decision = "allow" | "allowForSession" | "deny" | "cancel";
export type Visibility = "foreground" | "backgroundTab" | "minimized" | "detached";

export interface PendingReverse {
  id: RequestId;
  method: string;
  threadId: string | null;
  ageMs: number;
  approvalKind: string | null;
  params: Record<string, unknown>;
}

export interface AppServerStatus {
  running: boolean;
  degraded: boolean;
  degradedReason: string | null;
  pid: number | null;
  userAgent: string | null;
  versionNote: string | null;
  versionAlert: boolean;
  lastError: string | null;
  threads: { threadId: string; visibility: Visibility }[];
  pendingReverse: PendingReverse[];
  visibility: string;
}

export interface ApprovalAck {
  status: "sent" | "gone";
  method: string | null;
}

export interface CodexApprovalRule {
  id: number;
  commandPrefix: string;
  cwd: string;
  decision: string;
  sample: string;
  enabled: boolean;
  hitCount: number;
  lastHitAt: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ThreadSummary {
  id: string;
  preview?: string;
  cwd?: string;
  updatedAt?: number;
  name?: string | null;
}

export const appServerStatus = () => invoke<AppServerStatus>("codex_appserver_status");
export const restartAppServer = () => invoke<AppServerStatus>("codex_appserver_restart");
export const listThreads = (params?: Record<string, unknown>) =>
  invoke<{ data?: ThreadSummary[] }>("codex_thread_list", { params: params ?? null });
export const startThread = (params: Record<string, unknown>, sessionId?: string) =>
  invoke<{ thread: ThreadSummary }>("codex_thread_start", { params, sessionId: sessionId ?? null });
export const resumeThread = (threadId: string, params?: Record<string, unknown>) =>
  invoke<{ thread: ThreadSummary & { turns?: unknown[] } }>("codex_thread_resume", { threadId, params: params ?? null });
export const sendTurn = (threadId: string, text: string) =>
  invoke<{ turn: { id: string } }>("codex_thread_send", {
    threadId,
    params: { input: [{ type: "text", text }] },
  });
export const interruptTurn = (threadId: string, turnId: string) =>
  invoke<unknown>("codex_thread_interrupt", { threadId, turnId });
export const setThreadVisibility = (threadId: string, visibility: Visibility) =>
  invoke<null>("codex_thread_set_visibility", { threadId, visibility });
export const decideApproval = (id: RequestId, decision: Decision, rejection?: string) =>
  invoke<ApprovalAck>("codex_approval_decide", { id, decision, rejection: rejection ?? null });
export const listApprovalRules = () => invoke<CodexApprovalRule[]>("codex_approval_rules_list");
export const createApprovalRule = (id: RequestId, decision: Decision, commandPrefix?: string, anyDirectory?: boolean) =>
  invoke<CodexApprovalRule>("codex_approval_rule_create", {
    id,
    decision,
    commandPrefix: commandPrefix ?? null,
    anyDirectory: anyDirectory ?? false,
  });
export const deleteApprovalRule = (id: number) => invoke<boolean>("codex_approval_rule_delete", { id });
export const setApprovalRuleEnabled = (id: number, enabled: boolean) =>
  invoke<boolean>("codex_approval_rule_set_enabled", { id, enabled });

export const BATCH_EVENT = "codex-appserver:batch";
export const STATUS_EVENT = "codex-appserver:status";
