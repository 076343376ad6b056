// What the chat shows, built from the app-server's batches: streamed text
// per item, the turn in progress, and the approvals waiting for the user.
import type { RequestId, ThreadTokenUsage } from "../api/codexAppServer";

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
}

export const emptyChat: ChatState = { entries: [], turnId: null, running: false, approvals: [], tokenUsage: null, queueVersion: 0 };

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
        return { ...s, running: true, turnId: turn?.id ?? s.turnId };
      }
      if (item.method === "turn/completed") return { ...s, running: false, turnId: null };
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
      return { ...s, running: false, approvals: [] };
    default:
      return s;
  }
}

/** The user's message shown at once, before the app-server echoes anything. */
export function addUserMessage(s: ChatState, text: string): ChatState {
  return { ...s, running: true, entries: [...s.entries, { key: `user:${s.entries.length}`, kind: "user", text }] };
}

export function dropApproval(s: ChatState, id: RequestId): ChatState {
  return { ...s, approvals: s.approvals.filter((a) => a.id !== id) };
}

/** Only command approvals can become standing rules. */
export function canMakeRule(a: ApprovalRequest): boolean {
  return a.command !== null && (a.method === "execCommandApproval" || a.method === "item/commandExecution/requestApproval");
}
