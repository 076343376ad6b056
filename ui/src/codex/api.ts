// The Codex app-server chat: threads, turns, approvals and approval rules.
import { call } from "../api/call";
import type * as gen from "../api/generated";

export type RequestId = number | string;
export type Decision = "allow" | "allowForSession" | "deny" | "cancel";
export type Visibility = gen.ThreadVisibilityEntry["visibility"];
export type PendingReverse = gen.PendingReverseRequest;
/** The service's state, as the status row and restart answer it and the status event carries it. */
export type AppServerStatus = gen.AppServerStatus;

export interface ApprovalAck {
  status: "sent" | "gone";
  method: string | null;
}

export type CodexApprovalRule = gen.CodexApprovalRule;

export interface ThreadSummary {
  id: string;
  preview?: string;
  cwd?: string;
  updatedAt?: number;
  name?: string | null;
}

export type UserInput = { type: "text"; text: string; text_elements: unknown[] } | ({ type: string } & Record<string, unknown>);

export interface QueuedSubmission {
  id: string;
  input: UserInput[];
  clientUserMessageId?: string;
}

export interface ReasoningEffortOption {
  reasoningEffort: string;
  description?: string;
}

export interface CodexModel {
  id: string;
  model: string;
  displayName: string;
  description?: string;
  hidden?: boolean;
  isDefault?: boolean;
  defaultReasoningEffort?: string;
  supportedReasoningEfforts?: ReasoningEffortOption[];
}

export interface SkillMetadata {
  name: string;
  description: string;
  shortDescription?: string;
  path: string;
  scope: string;
  enabled: boolean;
}

export interface SkillsListEntry {
  cwd: string;
  skills: SkillMetadata[];
  errors: { path: string; message: string }[];
}

export type McpConnection = "notStarted" | "starting" | "connected" | "authenticationRequired" | "failed" | "cancelled" | "disabled";

export interface McpServerStatus {
  name: string;
  runtimeStatus: McpConnection | null;
  tools?: Record<string, unknown>;
  toolsError?: string | null;
  authStatus?: string;
}

/** One rate-limit window; `resetsAt` is in seconds since the epoch. */
export interface RateLimitWindow {
  usedPercent: number;
  windowDurationMins: number | null;
  resetsAt: number | null;
}

export type CreditsSnapshot = gen.CodexCredits;

export interface RateLimitSnapshot {
  limitId?: string | null;
  limitName?: string | null;
  primary: RateLimitWindow | null;
  secondary: RateLimitWindow | null;
  credits?: CreditsSnapshot | null;
  planType?: string | null;
  rateLimitReachedType?: string | null;
}

export interface RateLimitsRead {
  rateLimits: RateLimitSnapshot;
  rateLimitsByLimitId?: Record<string, RateLimitSnapshot> | null;
}

export interface TokenUsageBreakdown {
  totalTokens: number;
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningOutputTokens: number;
}

export interface ThreadTokenUsage {
  total: TokenUsageBreakdown;
  last: TokenUsageBreakdown;
  modelContextWindow: number | null;
}

export interface AccountUsageRead {
  summary: {
    lifetimeTokens: number | null;
    peakDailyTokens: number | null;
    currentStreakDays: number | null;
    longestStreakDays?: number | null;
  };
  dailyUsageBuckets?: { startDate: string; tokens: number }[] | null;
}

export const appServerStatus = (): Promise<AppServerStatus> => call("codex_appserver_status");
export const restartAppServer = (): Promise<AppServerStatus> => call("codex_appserver_restart");
export const listThreads = (params?: Record<string, unknown>) =>
  (call("codex_thread_list", { params: params ?? null }) as Promise<{ data?: ThreadSummary[] }>);
export const startThread = (params: Record<string, unknown>, sessionId?: string) =>
  (call("codex_thread_start", { params, sessionId: sessionId ?? null }) as Promise<{ thread: ThreadSummary }>);
export const resumeThread = (threadId: string, params?: Record<string, unknown>) =>
  (call("codex_thread_resume", { threadId, params: params ?? null }) as Promise<{ thread: ThreadSummary & { turns?: unknown[] } }>);
/** One text message as the app-server takes user input. */
export const textInput = (text: string): UserInput[] => [{ type: "text", text, text_elements: [] }];

/** Sends a message; a chosen model applies from this turn on. */
export const sendTurn = (threadId: string, text: string, model?: string | null) =>
  (call("codex_thread_send", {
    threadId,
    params: model ? { input: textInput(text), model } : { input: textInput(text) },
  }) as Promise<{ turn: { id: string } }>);
export const interruptTurn = (threadId: string, turnId: string) =>
  call("codex_thread_interrupt", { threadId, turnId });
export const setThreadVisibility = (threadId: string, visibility: Visibility) =>
  call("codex_thread_set_visibility", { threadId, visibility });
export const decideApproval = (id: RequestId, decision: Decision, rejection?: string) =>
  (call("codex_approval_decide", { id, decision, rejection: rejection ?? null }) as Promise<ApprovalAck>);
export const listApprovalRules = () => call("codex_approval_rules_list");
export const createApprovalRule = (id: RequestId, decision: Decision, commandPrefix?: string, anyDirectory?: boolean) =>
  call("codex_approval_rule_create", {
    id,
    decision,
    commandPrefix: commandPrefix ?? null,
    anyDirectory: anyDirectory ?? false,
  });
export const deleteApprovalRule = (id: number) => call("codex_approval_rule_delete", { id });
export const setApprovalRuleEnabled = (id: number, enabled: boolean) =>
  call("codex_approval_rule_set_enabled", { id, enabled });

// The queue: messages waiting for the thread's next turn, in their order.
export const listQueue = (threadId: string) =>
  (call("codex_thread_queue_list", { threadId, params: null }) as Promise<{ data?: QueuedSubmission[] }>);
export const addToQueue = (threadId: string, text: string) =>
  (call("codex_thread_queue_add", {
    threadId,
    params: { input: textInput(text), clientUserMessageId: newMessageId() },
  }) as Promise<{ queuedSubmission: QueuedSubmission }>);
export const updateQueued = (threadId: string, queuedSubmissionId: string, text: string) =>
  (call("codex_thread_queue_update", {
    threadId,
    queuedSubmissionId,
    params: { input: textInput(text) },
  }) as Promise<{ queuedSubmission: QueuedSubmission }>);
export const deleteQueued = (threadId: string, queuedSubmissionId: string) =>
  (call("codex_thread_queue_delete", { threadId, queuedSubmissionId }) as Promise<{ deleted: boolean }>);
/** `queuedSubmissionIds` is the whole new order, not a move. */
export const reorderQueue = (threadId: string, queuedSubmissionIds: string[]) =>
  call("codex_thread_queue_reorder", { threadId, queuedSubmissionIds });
/** Starts a turn from the queue: the given entry, or the first one. */
export const startQueued = (threadId: string, queuedSubmissionId?: string) =>
  (call("codex_thread_queue_start", { threadId, queuedSubmissionId: queuedSubmissionId ?? null }) as Promise<{ turn: { id: string } }>);

export const listModels = () => (call("codex_model_list", { params: null }) as Promise<{ data?: CodexModel[]; nextCursor?: string | null }>);
export const listSkills = (cwds?: string[]) =>
  (call("codex_skills_list", { params: cwds && cwds.length ? { cwds } : null }) as Promise<{ data?: SkillsListEntry[] }>);
export const listMcpServerStatus = (threadId?: string | null) =>
  (call("codex_mcp_server_status_list", {
    // Tools and auth only: the full inventory of every server is not shown here.
    params: threadId ? { detail: "toolsAndAuthOnly", threadId } : { detail: "toolsAndAuthOnly" },
  }) as Promise<{ data?: McpServerStatus[]; nextCursor?: string | null }>);
export const readRateLimits = () => (call("codex_account_rate_limits_read", { params: null }) as Promise<RateLimitsRead>);
export const readUsage = (threadId?: string | null) =>
  (call("codex_account_usage_read", { params: threadId ? { threadId } : null }) as Promise<AccountUsageRead>);

/** An id the app-server keeps with a queued message; it only has to be unique. */
function newMessageId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export const BATCH_EVENT = "codex-appserver:batch";
