import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import {
  MISSING_FIELDS,
  NO_CHAT_VIEW,
  NO_CHAT_VIEW_SHORT,
  phoneNotice,
  useChatBridge,
  useChatBridgeClaims,
} from "../src/phones/chatBridge";
import type { TerminalStore } from "../src/terminals/store";

const flush = () => act(async () => {});
afterEach(cleanup);

const sessions = [
  { id: "s-chat", claude_session_id: "cc-1", provider_id: "claude-code", project_path: "/p", workspace_id: "local" },
  { id: "s-term", claude_session_id: "cc-2", provider_id: "claude-code", project_path: "/p", workspace_id: "local" },
];

/** The main window's bridge beside one chat view driving conversation "cc-1". */
function setup(notices: string[], done: { sent: string[]; filled: string[]; stopped: number }) {
  const fake = createFakeBridge("main", {
    list_sessions: () => sessions,
    remote_chat_bridge_result: () => true,
  });
  setFallbackBridge(fake);
  const terminals = {} as TerminalStore;
  function Window() {
    useChatBridge(terminals, (n) => notices.push(n));
    useChatBridgeClaims("cc-1", {
      send: (t) => done.sent.push(t),
      fill: (t) => done.filled.push(t),
      interrupt: () => done.stopped++,
    });
    return null;
  }
  render(<Window />);
  return fake;
}

describe("chat bridge", () => {
  it("hands a phone's prompt to the chat that drives the session and answers the gateway once per request", async () => {
    const notices: string[] = [];
    const done = { sent: [] as string[], filled: [] as string[], stopped: 0 };
    const fake = setup(notices, done);
    const answers = () => fake.calls.filter((c) => c.cmd === "remote_chat_bridge_result").map((c) => c.args);
    const cases: Array<[string, Record<string, unknown>, Record<string, unknown> | null]> = [
      ["remote:chat-bridge-send", { reqId: "r1", sessionId: "s-chat", submit: true, text: "  run the tests  " }, { reqId: "r1", ok: true, detail: null }],
      ["remote:chat-bridge-send", { reqId: "r2", sessionId: "s-chat", submit: false, text: "draft" }, { reqId: "r2", ok: true, detail: null }],
      ["remote:chat-bridge-send", { reqId: "r3", sessionId: "s-term", submit: true, text: "x" }, { reqId: "r3", ok: false, detail: NO_CHAT_VIEW }],
      ["remote:chat-bridge-send", { reqId: "r4", submit: true, text: "x" }, { reqId: "r4", ok: false, detail: MISSING_FIELDS }],
      ["remote:chat-bridge-send", { sessionId: "s-chat", text: "no id" }, null],
      ["remote:chat-bridge-interrupt", { reqId: "r5", sessionId: "s-chat" }, { reqId: "r5", ok: true, detail: null }],
      ["remote:chat-bridge-interrupt", { reqId: "r6", sessionId: "s-term" }, { reqId: "r6", ok: false, detail: NO_CHAT_VIEW_SHORT }],
    ];
    for (const [event, payload, expected] of cases) {
      const before = answers().length;
      act(() => fake.emit(event, payload));
      await flush();
      await flush();
      if (expected === null) expect(answers().length).toBe(before);
      else expect(answers().slice(before)).toEqual([expected]);
    }
    expect(done.sent).toEqual(["  run the tests  "]);
    expect(done.filled).toEqual(["draft"]);
    expect(done.stopped).toBe(1);
    expect(notices).toEqual([phoneNotice("  run the tests  "), phoneNotice("draft")]);
  });

  it("cuts the notice after forty characters", () => {
    expect(phoneNotice("短")).toBe("📲 移动端发送：短");
    expect(phoneNotice("字".repeat(41))).toBe(`📲 移动端发送：${"字".repeat(40)}…`);
    expect(phoneNotice("a".repeat(40))).toBe(`📲 移动端发送：${"a".repeat(40)}`);
  });
});
