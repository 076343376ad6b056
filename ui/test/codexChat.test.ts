import { describe, expect, it } from "vitest";
import { addUserMessage, applyBatch, canMakeRule, dropApproval, emptyChat } from "../src/codex/chatState";

const delta = (threadId: string, itemId: string, text: string, kind = "agentMessage", index: number | null = null) => ({
  type: "delta",
  chunk: { threadId, itemId, turnId: "tu", kind, index, text, droppedChars: 0, droppedLines: 0 },
});

describe("codex chat state", () => {
  it("joins the chunks of one item and keeps items and other kinds apart", () => {
    let s = applyBatch(emptyChat, "th", [delta("th", "m1", "Hel"), delta("th", "r1", "think", "reasoningText", 0)]);
    s = applyBatch(s, "th", [delta("th", "m1", "lo"), delta("other", "m1", "nope"), delta("th", "r1", "!", "reasoningText", 1)]);
    expect(s.entries.map((e) => [e.kind, e.text])).toEqual([
      ["agentMessage", "Hello"],
      ["reasoningText", "think"],
      ["reasoningText", "!"],
    ]);
  });

  it("tracks the turn from start to completion", () => {
    let s = addUserMessage(emptyChat, "hi");
    expect(s.running).toBe(true);
    s = applyBatch(s, "th", [{ type: "notification", method: "turn/started", params: { threadId: "th", turn: { id: "tu-9" } } }]);
    expect(s.turnId).toBe("tu-9");
    s = applyBatch(s, "th", [{ type: "notification", method: "turn/completed", params: { threadId: "th" } }]);
    expect([s.running, s.turnId]).toEqual([false, null]);
  });

  const note = (method: string, params: Record<string, unknown>) => ({ type: "notification", method, params: { threadId: "th", ...params } });
  it.each([
    {
      name: "an error the agent gives up on, then the failed turn: its words",
      items: [note("error", { error: { message: "Missing environment variable: `STAND_IN_KEY`." }, willRetry: false }),
        note("turn/completed", { turn: { id: "tu", status: "failed", error: null } })],
      error: "Missing environment variable: `STAND_IN_KEY`.",
    },
    {
      name: "a failed turn that carries its error, with details",
      items: [note("turn/completed", { turn: { id: "tu", status: "failed", error: { message: "unexpected status 401", additionalDetails: "bad key" } } })],
      error: "unexpected status 401\nbad key",
    },
    { name: "a failed turn with no words", items: [note("turn/completed", { turn: { status: "failed" } })], error: "" },
    { name: "a completed turn", items: [note("turn/completed", { turn: { status: "completed" } })], error: null },
    { name: "the app-server ending mid-turn", items: [{ type: "exited", code: 1 }], error: "exited" },
    { name: "another thread's error", items: [{ type: "notification", method: "error", params: { threadId: "x", error: { message: "no" } } }], error: null, running: true },
  ])("a turn ends in words: $name", ({ items, error, running = false }) => {
    const s = applyBatch(addUserMessage(emptyChat, "hi"), "th", items);
    expect([s.running, s.turnError]).toEqual([running, error]);
  });

  it("says a retry while it lasts, and a new message clears the last error", () => {
    let s = applyBatch(addUserMessage(emptyChat, "hi"), "th", [note("error", { error: { message: "stream disconnected" }, willRetry: true })]);
    expect([s.running, s.retrying, s.turnError]).toEqual([true, "stream disconnected", null]);
    s = applyBatch(s, "th", [note("error", { error: { message: "gave up" }, willRetry: false }), note("turn/completed", { turn: { status: "failed" } })]);
    expect([s.running, s.retrying, s.turnError]).toEqual([false, null, "gave up"]);
    s = addUserMessage(s, "again");
    expect([s.running, s.turnError]).toEqual([true, null]);
  });

  it("keeps approvals for the thread until answered, timed out or the child exits", () => {
    const request = (id: number | string, method: string, params: Record<string, unknown>) => ({
      type: "request",
      id,
      method,
      approvalKind: "x",
      params: { threadId: "th", ...params },
    });
    let s = applyBatch(emptyChat, "th", [
      request(1, "execCommandApproval", { command: ["git", "push"], cwd: "/w" }),
      request("r2", "item/fileChange/requestApproval", {}),
      { ...request(3, "item/commandExecution/requestApproval", { command: "ls" }), params: { threadId: "other", command: "ls" } },
    ]);
    expect(s.approvals.map((a) => [a.id, a.command])).toEqual([
      [1, "git push"],
      ["r2", null],
    ]);
    expect(s.approvals.map(canMakeRule)).toEqual([true, false]);
    s = applyBatch(s, "th", [{ type: "reverseTimedOut", id: "r2", method: "item/fileChange/requestApproval" }]);
    expect(s.approvals.map((a) => a.id)).toEqual([1]);
    expect(dropApproval(s, 1).approvals).toEqual([]);
    expect(applyBatch(s, "th", [{ type: "exited", code: 1 }]).approvals).toEqual([]);
  });
});
