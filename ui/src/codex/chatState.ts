// What the chat shows, built from the app-server's batches: streamed text
// per item, the turn in progress, and the approvals waiting for the user.
import type { RequestId, ThreadTokenUsage } from "./api";

export interface ChatEntry {
  key: string;
  kind: string;
  text: string;
}

export interface ApprovalRequest {
  id: RequestId;
  method: string;
  approvalKind: string | null;
  command: string | null;
  cwd: string | null;
}

export interface ChatState {
  entries: ChatEntry[];
  turnId: string | null;
  running: boolean;
  approvals: ApprovalRequest[];
  /** The thread's token counts as last reported. */
  tokenUsage: ThreadTokenUsage | null;
  /** Goes up whenever the app-server says the queue changed, so the view reads it again. */
  queueVersion: number;
  /** Why the last turn ended without an answer, in the agent's words. */
  turnError: string | null;
  /** The agent's words while it tries again (a dropped stream, a busy model). */
  retrying: string | null;
}

export const emptyChat: ChatState = {
  entries: [],
  turnId: null,
  running: false,
  approvals: [],
  tokenUsage: null,
  queueVersion: 0,
  turnError: null,
  retrying: null,
};

/** The message of a turn error as the app-server sends it ({ message } or a bare text). */
function errorMessage(error: unknown): string | null {
  if (typeof error === "string" && error.trim() !== "") return error;
  if (error && typeof error === "object") {
    const e = error as Record<string, unknown>;
    const message = typeof e.message === "string" ? e.message : null;
    const details = typeof e.additionalDetails === "string" && e.additionalDetails.trim() !== "" ? e.additionalDetails : null;
    if (message && details) return `${message}\n${details}`;
    return message ?? details;
  }
  return null;
}

type Item = Record<string, unknown> & { type: string };

function commandOf(params: Record<string, unknown>): string | null {
  const c = params.command;
  if (typeof c === "string") return c;
  if (Array.isArray(c)) return c.filter((x) => typeof x === "string").join(" ");
  return null;
}

function threadOf(params: unknown): string | null {
  if (!params || typeof params !== "object") return null;
  const p = params as Record<string, unknown>;
  const t = p.threadId ?? p.conversationId;
  return typeof t === "string" ? t : null;
}

/** Applies one batch's items for the thread shown; items of other threads are skipped. */
export function applyBatch(state: ChatState, threadId: string, items: Item[]): ChatState {
  let next = state;
  for (const item of items) next = applyItem(next, threadId, item);
  return next;
}

function applyItem(s: ChatState, threadId: string, item: Item): ChatState {
  switch (item.type) {
    case "delta": {
      const c = item.chunk as { threadId: string; itemId: string; kind: string; index: number | null; text: string };
      if (c.threadId !== threadId) return s;
      const key = `${c.itemId}:${c.kind}:${c.index ?? ""}`;
      const at = s.entries.findIndex((e) => e.key === key);
      if (at < 0) return { ...s, entries: [...s.entries, { key, kind: c.kind, text: c.text }] };
      const entries = s.entries.slice();
      const prev = s.entries[at] as ChatEntry;
      entries[at] = { ...prev, text: prev.text + c.text };
      return { ...s, entries };
    }
    case "notification": {
      const params = (item.params ?? {}) as Record<string, unknown>;
      if (threadOf(params) !== threadId) return s;
      if (item.method === "turn/started") {
        const turn = params.turn as { id?: string } | undefined;
        return { ...s, running: true, turnId: turn?.id ?? s.turnId, turnError: null, retrying: null };
      }
      if (item.method === "turn/completed") {
        // A failed turn ends with its error; an earlier "error" notification may have said it already.
        const turn = (params.turn ?? {}) as { status?: string; error?: unknown };
        const turnError = turn.status === "failed" ? (errorMessage(turn.error) ?? s.turnError ?? "") : s.turnError;
        return { ...s, running: false, turnId: null, retrying: null, turnError };
      }
      if (item.method === "error") {
        const message = errorMessage(params.error) ?? "";
        if (params.willRetry === true) return { ...s, retrying: message };
        return { ...s, turnError: message, retrying: null };
      }
      if (item.method === "thread/tokenUsage/updated" && params.tokenUsage && typeof params.tokenUsage === "object")
        return { ...s, tokenUsage: params.tokenUsage as ThreadTokenUsage };
      // A turn that starts from the queue takes its entry out too.
      if (item.method === "thread/queue/changed") return { ...s, queueVersion: s.queueVersion + 1 };
      return s;
    }
    case "request": {
      const params = (item.params ?? {}) as Record<string, unknown>;
      if (threadOf(params) !== null && threadOf(params) !== threadId) return s;
      const request: ApprovalRequest = {
        id: item.id as RequestId,
        method: item.method as string,
        approvalKind: (item.approvalKind as string | null) ?? null,
        command: commandOf(params),
        cwd: typeof params.cwd === "string" ? params.cwd : null,
      };
      return { ...s, approvals: [...s.approvals.filter((a) => a.id !== request.id), request] };
    }
    case "reverseTimedOut":
      return { ...s, approvals: s.approvals.filter((a) => a.id !== item.id) };
    case "exited":
      // The app-server went away: a turn still waiting will never answer.
      return { ...s, running: false, approvals: [], retrying: null, turnError: s.running ? (s.turnError ?? "exited") : s.turnError };
    default:
      return s;
  }
}

/** The user's message shown at once, before the app-server echoes anything. */
export function addUserMessage(s: ChatState, text: string): ChatState {
  return { ...s, running: true, turnError: null, retrying: null, entries: [...s.entries, { key: `user:${s.entries.length}`, kind: "user", text }] };
}

export function dropApproval(s: ChatState, id: RequestId): ChatState {
  return { ...s, approvals: s.approvals.filter((a) => a.id !== id) };
}

/** Only command approvals can become standing rules. */
export function canMakeRule(a: ApprovalRequest): boolean {
  return a.command !== null && (a.method === "execCommandApproval" || a.method === "item/commandExecution/requestApproval");
}

type Recorded = Record<string, unknown>;
const textOf = (v: unknown) => (typeof v === "string" ? v : "");

/** One recorded item as the entry its streamed deltas would have built (same key), or null. */
function recordedEntry(item: Recorded): ChatEntry | null {
  const id = textOf(item.id);
  const entry = (kind: string, text: string, index: number | null = null): ChatEntry | null =>
    text.trim() === "" ? null : { key: kind === "user" ? `user:${id}` : `${id}:${kind}:${index ?? ""}`, kind, text };
  switch (item.type) {
    case "userMessage": {
      const parts = Array.isArray(item.content) ? (item.content as Recorded[]) : [];
      const text = parts
        .map((p) => (p.type === "text" ? textOf(p.text) : p.type === "localImage" || p.type === "mention" ? textOf(p.path) : ""))
        .filter((s) => s !== "")
        .join("\n");
      return entry("user", text);
    }
    case "agentMessage":
      return entry("agentMessage", textOf(item.text));
    case "plan":
      return entry("plan", textOf(item.text));
    case "reasoning": {
      const summary = Array.isArray(item.summary) ? item.summary.map(textOf) : [];
      return entry("reasoningSummaryText", summary.join("\n"), 0);
    }
    case "commandExecution": {
      const output = textOf(item.aggregatedOutput);
      return entry("commandOutput", `$ ${textOf(item.command)}${output ? `\n${output}` : ""}`);
    }
    case "fileChange": {
      const changes = Array.isArray(item.changes) ? (item.changes as Recorded[]) : [];
      return entry("fileChangeOutput", changes.map((c) => `${textOf(c.kind && typeof c.kind === "object" ? (c.kind as Recorded).type : c.kind)} ${textOf(c.path)}`.trim()).join("\n"));
    }
    default:
      return null;
  }
}

/**
 * The chat of a thread opened again: its recorded turns (as the app-server's
 * resume answers them) become the entries, so resuming is not blind.
 */
export function withHistory(s: ChatState, turns: unknown): ChatState {
  if (!Array.isArray(turns)) return s;
  const entries: ChatEntry[] = [];
  for (const turn of turns as Recorded[]) {
    const items = Array.isArray(turn?.items) ? (turn.items as Recorded[]) : [];
    for (const item of items) {
      const e = item && typeof item === "object" ? recordedEntry(item) : null;
      if (e) entries.push(e);
    }
  }
  return { ...s, entries: [...entries, ...s.entries] };
}
