// The chat bridge on the desktop side. A phone's prompt or interrupt for a
// session reaches the main window as an event; the window asks its open chat
// views through window events whether one of them drives that session, and
// answers the gateway, which waits for that answer before it replies to the
// phone. The chat view that drives the session claims the event by setting
// `handled`.
import { useEffect, useRef } from "react";
import { chatBridgeResult } from "../api/gateway";
import { listSessions } from "../api/sessions";
import { listenEvent } from "../ipc/events";
import type { TerminalStore } from "../terminals/store";
import { openLibrarySession } from "../mcp/openSessionRequests";

export const CHAT_EXTERNAL_SEND = "chat:external-send";
export const CHAT_FILL_DRAFT = "chat:fill-draft";
export const CHAT_INTERRUPT = "chat:interrupt";

/** What a chat view is asked: the program's session id and the agent's own conversation id of that session. */
export interface ChatBridgeRequest {
  sessionId: string;
  claudeSessionId: string | null;
  text?: string;
  probe?: boolean;
  handled: boolean;
}

export const NO_CHAT_VIEW = "这条会话当前没有聊天视图在驱动（可能是终端模式，或标签还没打开）";
export const NO_CHAT_VIEW_SHORT = "这条会话当前没有聊天视图在驱动";
export const MISSING_FIELDS = "请求缺少 sessionId 或正文";
export const MISSING_SESSION = "请求缺少 sessionId";

/** Asks the open chat views; true when one of them took the request. */
export function askChatViews(event: string, request: Omit<ChatBridgeRequest, "handled">): boolean {
  const detail: ChatBridgeRequest = { ...request, handled: false };
  window.dispatchEvent(new CustomEvent(event, { detail }));
  return detail.handled;
}

/** The notice shown when a phone's prompt went into a chat: its first 40 characters. */
export function phoneNotice(text: string): string {
  const chars = Array.from(text);
  return `📲 移动端发送：${chars.length > 40 ? chars.slice(0, 40).join("") + "…" : text}`;
}

/** A request as a page or a test may hand it: each member checked before it is used. */
interface SendPayload {
  reqId?: unknown;
  sessionId?: unknown;
  submit?: unknown;
  text?: unknown;
}

async function agentSessionOf(sessionId: string): Promise<string | null> {
  const session = (await listSessions()).find((s) => s.id === sessionId);
  return session?.claude_session_id ?? null;
}

/** Handles one "remote:chat-bridge-send"; the answer's ok and detail. */
export async function bridgeSend(p: SendPayload, notify: (text: string) => void): Promise<[boolean, string | null]> {
  if (typeof p.sessionId !== "string" || p.sessionId === "" || typeof p.text !== "string") return [false, MISSING_FIELDS];
  const claudeSessionId = await agentSessionOf(p.sessionId);
  const event = p.submit === false ? CHAT_FILL_DRAFT : CHAT_EXTERNAL_SEND;
  if (!askChatViews(event, { sessionId: p.sessionId, claudeSessionId, text: p.text })) return [false, NO_CHAT_VIEW];
  notify(phoneNotice(p.text));
  return [true, null];
}

/** Handles one "remote:chat-bridge-interrupt". */
export async function bridgeInterrupt(p: SendPayload): Promise<[boolean, string | null]> {
  if (typeof p.sessionId !== "string" || p.sessionId === "") return [false, MISSING_SESSION];
  const claudeSessionId = await agentSessionOf(p.sessionId);
  if (!askChatViews(CHAT_INTERRUPT, { sessionId: p.sessionId, claudeSessionId })) return [false, NO_CHAT_VIEW_SHORT];
  return [true, null];
}

/** The main window's side, for as long as it lives. */
export function useChatBridge(terminals: TerminalStore, notify: (text: string) => void) {
  useEffect(() => {
    // A request without its id cannot be answered, so it is not acted on either.
    const answer = (reqId: unknown, work: () => Promise<[boolean, string | null]>) => {
      if (typeof reqId !== "string") return;
      work()
        .catch((e: unknown) => [false, String(e)] as [boolean, string | null])
        .then(([ok, detail]) => chatBridgeResult(reqId, ok, detail))
        .catch(() => undefined);
    };
    const tabs = new Map<string, string>();
    const offs = [
      listenEvent("remote:chat-bridge-send", (p) => answer(p.reqId, () => bridgeSend(p, notify))),
      listenEvent("remote:chat-bridge-interrupt", (p) => answer(p.reqId, () => bridgeInterrupt(p))),
      listenEvent("remote:activate-session", (id) => {
        openLibrarySession(terminals, tabs, id).catch(() => undefined);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [terminals, notify]);
}

/** A chat view's side: it takes the requests for the conversation it drives. */
export function useChatBridgeClaims(
  conversationId: string | null,
  on: { send(text: string): void; fill(text: string): void; interrupt(): void },
) {
  // The latest handlers: a chat's send closes over its current session key.
  const handlers = useRef(on);
  handlers.current = on;
  useEffect(() => {
    if (!conversationId) return;
    const mine = (r: ChatBridgeRequest) => r.claudeSessionId === conversationId || r.sessionId === conversationId;
    const handler = (kind: "send" | "fill" | "interrupt") => (e: Event) => {
      const r = (e as CustomEvent<ChatBridgeRequest>).detail;
      if (!r || r.handled || !mine(r)) return;
      r.handled = true;
      if (r.probe) return;
      if (kind === "interrupt") handlers.current.interrupt();
      else if (kind === "send") handlers.current.send(r.text ?? "");
      else handlers.current.fill(r.text ?? "");
    };
    const pairs: [string, EventListener][] = [
      [CHAT_EXTERNAL_SEND, handler("send")],
      [CHAT_FILL_DRAFT, handler("fill")],
      [CHAT_INTERRUPT, handler("interrupt")],
    ];
    pairs.forEach(([name, h]) => window.addEventListener(name, h));
    return () => pairs.forEach(([name, h]) => window.removeEventListener(name, h));
  }, [conversationId]);
}
