// Turns the chat's batches into the conversation a person reads: the text
// being written grows with every delta, and gives way to the whole message
// when the agent sends it; tool calls and their results join the message
// that made them. Batches may come late or twice (a new process of the same
// chat restarts the numbering), so each is taken once and in order.
import type { ChatBatch, StreamItem } from "../api/claudeChat";
import type { ChatBlock, ChatMessage } from "../sessions/types";

export interface ChatView {
  messages: ChatMessage[];
  /** The answer as written so far, before its whole message arrives. */
  draft: string | null;
  /** Waiting for the agent's answer to end. */
  busy: boolean;
  claudeSessionId: string | null;
  /** The failure the last answer ended with, as the agent put it. */
  failure: string | null;
  /** That failure came before the agent took any turn or asked its model: it never started (a resume id it does not know). */
  failedAtStart: boolean;
  stderr: string[];
  generation: number;
  seq: number;
  /** The message id of the last assistant message, so later blocks of it join it. */
  lastMessageId: string | null;
  /** The user asked the running answer to stop: its end is no failure. */
  interrupted: boolean;
}

export const EMPTY_CHAT: ChatView = {
  messages: [],
  draft: null,
  busy: false,
  claudeSessionId: null,
  failure: null,
  failedAtStart: false,
  stderr: [],
  generation: 0,
  seq: 0,
  lastMessageId: null,
  interrupted: false,
};

const STDERR_KEPT = 20;

type Json = Record<string, unknown>;
const obj = (v: unknown): Json | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : null);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function toolResultText(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content.map((b) => str(obj(b)?.text)).join("\n");
}

/** The blocks of one message's content in the reader's shape. */
export function blocksOf(content: unknown): ChatBlock[] {
  if (typeof content === "string") return content === "" ? [] : [{ type: "text", text: content }];
  if (!Array.isArray(content)) return [];
  const out: ChatBlock[] = [];
  for (const raw of content) {
    const b = obj(raw);
    if (!b) continue;
    if (b.type === "text" && str(b.text) !== "") out.push({ type: "text", text: str(b.text) });
    else if (b.type === "thinking") out.push({ type: "thinking", text: str(b.thinking) || str(b.text) });
    else if (b.type === "tool_use") out.push({ type: "toolUse", id: str(b.id), name: str(b.name), input: b.input });
    else if (b.type === "tool_result")
      out.push({ type: "toolResult", toolUseId: str(b.tool_use_id), text: toolResultText(b.content), isError: b.is_error === true });
  }
  return out;
}

/** The words the user sent, shown at once: the agent does not echo them. */
export function withUserMessage(view: ChatView, text: string, images: string[]): ChatView {
  const message: ChatMessage = {
    role: "human",
    timestamp: null,
    blocks: text === "" ? [] : [{ type: "text", text }],
    parts: images.map((path) => ({ kind: "image" as const, path })),
  };
  return { ...view, messages: [...view.messages, message], busy: true, failure: null, failedAtStart: false, draft: null, interrupted: false };
}

/** The user stopped the running answer; the agent ends it as an error of its own. */
export function withInterrupt(view: ChatView): ChatView {
  return view.busy ? { ...view, interrupted: true } : view;
}

function applyEvent(view: ChatView, e: Json): ChatView {
  switch (e.type) {
    case "system":
      if (e.subtype === "init" && typeof e.session_id === "string") return { ...view, claudeSessionId: e.session_id };
      return view;
    case "stream_event": {
      const inner = obj(e.event);
      if (inner?.type === "message_start") return { ...view, draft: "" };
      const delta = obj(inner?.delta);
      if (inner?.type === "content_block_delta" && delta?.type === "text_delta")
        return { ...view, draft: (view.draft ?? "") + str(delta.text) };
      return view;
    }
    case "assistant": {
      const message = obj(e.message);
      const blocks = blocksOf(message?.content);
      const id = str(message?.id) || null;
      const last = view.messages[view.messages.length - 1];
      // The agent sends a long message block by block, each with the message's id.
      if (id !== null && id === view.lastMessageId && last?.role === "assistant") {
        const merged = { ...last, blocks: [...last.blocks, ...blocks] };
        return { ...view, messages: [...view.messages.slice(0, -1), merged], draft: null };
      }
      return {
        ...view,
        messages: [...view.messages, { role: "assistant", timestamp: null, blocks }],
        draft: null,
        lastMessageId: id,
      };
    }
    case "user": {
      // Only tool results come back as user lines; they belong to the call's message.
      const results = blocksOf(obj(e.message)?.content).filter((b) => b.type === "toolResult");
      if (results.length === 0) return view;
      const last = view.messages[view.messages.length - 1];
      if (last?.role === "assistant") {
        const merged = { ...last, blocks: [...last.blocks, ...results] };
        return { ...view, messages: [...view.messages.slice(0, -1), merged] };
      }
      return { ...view, messages: [...view.messages, { role: "assistant", timestamp: null, blocks: results }] };
    }
    case "result": {
      let messages = view.messages;
      // An interrupted answer keeps what was written of it.
      if (view.draft) messages = [...messages, { role: "assistant", timestamp: null, blocks: [{ type: "text", text: view.draft }] }];
      // An answer the user stopped ends as "error_during_execution" with the
      // agent's diagnostics: that is what was asked for, not a failure.
      const stopped = view.interrupted && e.subtype === "error_during_execution";
      const failed = !stopped && (e.is_error === true || (typeof e.subtype === "string" && e.subtype !== "success"));
      const failure = failed ? str(e.result) || (Array.isArray(e.errors) ? e.errors.map(str).join("\n") : "") || str(e.subtype) : null;
      const failedAtStart = failure !== null && e.num_turns === 0 && e.duration_api_ms === 0;
      const sid = typeof e.session_id === "string" ? e.session_id : view.claudeSessionId;
      return { ...view, messages, draft: null, busy: false, failure, failedAtStart, claudeSessionId: sid, lastMessageId: null, interrupted: false };
    }
    default:
      return view;
  }
}

function applyItem(view: ChatView, item: StreamItem): ChatView {
  switch (item.kind) {
    case "event":
      return applyEvent(view, item.event);
    case "stderr":
      return { ...view, stderr: [...view.stderr, item.line].slice(-STDERR_KEPT) };
    default:
      return view;
  }
}

/** The view after one batch of the chat; a batch already taken, or of an older process, changes nothing. */
export function applyBatch(view: ChatView, batch: ChatBatch): ChatView {
  if (batch.generation < view.generation) return view;
  if (batch.generation === view.generation && batch.seq <= view.seq) return view;
  let next: ChatView = { ...view, generation: batch.generation, seq: batch.seq };
  for (const item of batch.items) next = applyItem(next, item);
  return next;
}
