import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ChatBatch, StreamItem } from "../src/api/claudeChat";
import { ChatView } from "../src/chat/ChatView";
import { answered, enqueue } from "../src/chat/dangerQueue";
import { applyBatch, EMPTY_CHAT, withInterrupt, withUserMessage, type ChatView as ChatState } from "../src/chat/stream";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { commandList } from "./helpers/commands";

const flush = () => act(async () => {});

const ev = (event: Record<string, unknown>): StreamItem => ({ kind: "event", event });
const delta = (text: string) => ev({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } } });
const start = ev({ type: "stream_event", event: { type: "message_start", message: {} } });
const assistant = (id: string, content: unknown[]) => ev({ type: "assistant", message: { id, content } });
const result = (extra: Record<string, unknown> = {}) =>
  ev({ type: "result", subtype: "success", is_error: false, result: "", session_id: "s-1", ...extra });
const batch = (seq: number, items: StreamItem[], generation = 1): ChatBatch => ({ sessionKey: "k", generation, seq, items });

const run = (batches: ChatBatch[], from: ChatState = withUserMessage(EMPTY_CHAT, "hi", [])) => batches.reduce(applyBatch, from);
const texts = (c: ChatState) => c.messages.map((m) => `${m.role}:${m.blocks.map((b) => ("text" in b ? b.text : b.type)).join("|")}`);

describe("stream assembly from batched events", () => {
  it.each([
    {
      name: "deltas grow the draft until the whole message replaces it",
      batches: [batch(1, [start, delta("Hel")]), batch(2, [delta("lo"), delta(" there")])],
      draft: "Hello there",
      messages: ["human:hi"],
      busy: true,
    },
    {
      name: "the message and the result end the turn",
      batches: [batch(1, [start, delta("Hello")]), batch(2, [assistant("m1", [{ type: "text", text: "Hello" }]), result()])],
      draft: null,
      messages: ["human:hi", "assistant:Hello"],
      busy: false,
    },
    {
      name: "a batch taken twice or late changes nothing",
      batches: [batch(1, [start, delta("a")]), batch(2, [delta("b")]), batch(2, [delta("b")]), batch(1, [delta("x")])],
      draft: "ab",
      messages: ["human:hi"],
      busy: true,
    },
    {
      name: "a new process of the chat starts its numbering again",
      batches: [batch(5, [start, delta("old")]), batch(1, [start, delta("new")], 2)],
      draft: "new",
      messages: ["human:hi"],
      busy: true,
    },
    {
      name: "blocks of one message and the tool's result join it",
      batches: [
        batch(1, [assistant("m1", [{ type: "text", text: "Running" }])]),
        batch(2, [assistant("m1", [{ type: "tool_use", id: "t1", name: "Bash", input: { command: "ls" } }])]),
        batch(3, [ev({ type: "user", message: { content: [{ type: "tool_result", tool_use_id: "t1", content: "a.txt" }] } })]),
      ],
      draft: null,
      messages: ["human:hi", "assistant:Running|toolUse|a.txt"],
      busy: true,
    },
    {
      name: "an interrupted answer keeps what was written",
      batches: [batch(1, [start, delta("w1 w2")]), batch(2, [result({ subtype: "error_during_execution", is_error: true })])],
      draft: null,
      messages: ["human:hi", "assistant:w1 w2"],
      busy: false,
    },
  ])("$name", ({ batches, draft, messages, busy }) => {
    const c = run(batches);
    expect(c.draft).toBe(draft);
    expect(texts(c)).toEqual(messages);
    expect(c.busy).toBe(busy);
  });

  it.each([
    { name: "an answer the user stopped ends without a failure", stop: true, failure: null },
    { name: "the same end without a stop asked for is a failure", stop: false, failure: "[ede_diagnostic] stop_reason=null" },
  ])("$name", ({ stop, failure }) => {
    const running = run([batch(1, [start, delta("w1")])]);
    const end = result({ subtype: "error_during_execution", is_error: false, result: undefined, errors: ["[ede_diagnostic] stop_reason=null"] });
    const c = run([batch(2, [end])], stop ? withInterrupt(running) : running);
    expect(c.failure).toBe(failure);
    expect(texts(c)).toEqual(["human:hi", "assistant:w1"]);
    // The stop is spent on that answer: the next one's failure shows again.
    const next = run([batch(3, [end])], withUserMessage(c, "again", []));
    expect(next.failure).toBe("[ede_diagnostic] stop_reason=null");
  });

  it("a failed answer says why in the agent's words; stderr lines are kept, the oldest dropped", () => {
    const lines: StreamItem[] = Array.from({ length: 25 }, (_, i) => ({ kind: "stderr", line: `e${i}` }));
    const c = run([batch(1, [...lines, result({ subtype: "error_during_execution", is_error: true, result: "API Error: 500" })])]);
    expect(c.failure).toBe("API Error: 500");
    expect(c.stderr[0]).toBe("e5");
    expect(c.stderr).toHaveLength(20);
    expect(c.claudeSessionId).toBe("s-1");
  });
});

describe("the guard's queue", () => {
  const r = (id: string) => ({ id, command: `rm -rf ${id}`, label: "rm", sessionId: "", ts: 0 });
  it("takes a request once, answers in order", () => {
    let q = enqueue(enqueue(enqueue([], r("a")), r("b")), r("a"));
    expect(q.map((x) => x.id)).toEqual(["a", "b"]);
    q = answered(q, "a");
    expect(q.map((x) => x.id)).toEqual(["b"]);
  });
});

function setup(extra: Record<string, FakeHandler> = {}) {
  const fake = createFakeBridge("main", {
    ...extra,
    claude_chat_start: ({ req }) => ({ ...(req as object), phase: "ready", generation: 1, pid: 7, claudeSessionId: null, model: null, permissionMode: "default", lastError: null, lastExit: null }),
    claude_chat_send_content: () => null,
    claude_chat_interrupt: () => null,
    claude_chat_set_permission_mode: ({ mode }) => {
      if (mode === "bypassPermissions") throw "控制请求 set_permission_mode 超时未响应";
      return null;
    },
    respond_danger_command: () => null,
    save_clipboard_image: ({ mimeType }) => `/tmp/clipboard_img_1.${String(mimeType).split("/")[1]}`,
    cleanup_clipboard_images: ({ filePaths }) => (filePaths as string[]).length,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <ChatView />
    </I18nProvider>,
  );
  return fake;
}

async function started(fake: ReturnType<typeof setup>) {
  fireEvent.change(document.getElementById("chat-project")!, { target: { value: " /work/app " } });
  fireEvent.click(screen.getByTestId("chat-start"));
  await flush();
  const call = fake.calls.find((c) => c.cmd === "claude_chat_start")!;
  return (call.args.req as { sessionKey: string }).sessionKey;
}

describe("the chat view", () => {
  it("a chat started here enters the session list once, when Claude Code has named it", async () => {
    const fake = setup({ create_session: ({ input }) => ({ id: "row-1", ...(input as object) }) });
    const creates = () => fake.calls.filter((c) => c.cmd === "create_session").map((c) => c.args);
    const key = await started(fake);
    for (const [n, text] of [[1, "add a health check\nwith details"], [2, "and tests"]] as const) {
      fireEvent.change(screen.getByTestId("chat-input"), { target: { value: text } });
      fireEvent.keyDown(screen.getByTestId("chat-input"), { key: "Enter" });
      await flush();
      // Before the agent has told its id there is nothing to list.
      if (n === 1) expect(creates()).toEqual([]);
      act(() => fake.emit("claude-stream:batch", { ...batch(n, [assistant(`m${n}`, [{ type: "text", text: "ok" }]), result()]), sessionKey: key }));
      await flush();
    }
    expect(creates()).toEqual([
      { input: { title: "add a health check", project_path: "/work/app", claude_session_id: "s-1", provider_id: "claude-code", model: null } },
    ]);
  });

  it("a chat resumed by id is Claude Code's own record: nothing is entered for it", async () => {
    const fake = setup({ create_session: ({ input }) => ({ id: "row-1", ...(input as object) }) });
    fireEvent.change(screen.getByTestId("chat-resume"), { target: { value: "s-old" } });
    const key = await started(fake);
    fireEvent.change(screen.getByTestId("chat-input"), { target: { value: "go on" } });
    fireEvent.keyDown(screen.getByTestId("chat-input"), { key: "Enter" });
    await flush();
    act(() => fake.emit("claude-stream:batch", { ...batch(1, [result({ session_id: "s-old" })]), sessionKey: key }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "create_session")).toEqual([]);
  });

  it("a resume id Claude Code does not know is said once, in the view's words, not again as the agent's last words", async () => {
    const fake = setup();
    fireEvent.change(screen.getByTestId("chat-resume"), { target: { value: "bogus" } });
    const key = await started(fake);
    const words = "No conversation found with session ID: bogus";
    act(() => {
      fake.emit("claude-stream:batch", {
        ...batch(1, [result({ subtype: "error_during_execution", is_error: true, num_turns: 0, duration_api_ms: 0, errors: [words] })]),
        sessionKey: key,
      });
      fake.emit("claude-stream:status", {
        sessionKey: key, phase: "exited", generation: 1, pid: null, claudeSessionId: null, model: null, permissionMode: "default",
        lastError: null, lastExit: { code: 1, signal: null, expected: false, stderrTail: [words] },
      });
    });
    await flush();
    const alerts = screen.getAllByRole("alert").map((a) => a.textContent ?? "");
    expect(alerts).toHaveLength(1);
    expect(alerts[0]).toContain("「bogus」");
    expect(alerts[0]).not.toContain(words);
  });

  it.each([
    ["as root: skipping is neither offered nor prepared for, and the view says why", true],
    ["as another user: the later switch to skipping is prepared for", false],
  ])("%s", async (_case, root) => {
    const fake = setup({
      list_commands: () => commandList(["claude_chat_skip_refused"]),
      claude_chat_skip_refused: () => root,
      "plugin:path|resolve_directory": () => "/home/ana",
    });
    await flush();
    await flush();
    const options = [...screen.getByTestId("chat-mode").querySelectorAll("option")].map((o) => o.value);
    expect(options).toEqual(root ? ["default"] : ["default", "bypassPermissions"]);
    expect(screen.queryByTestId("chat-skip-refused") !== null).toBe(root);
    // "~" in the project field stands for the home directory.
    fireEvent.change(document.getElementById("chat-project")!, { target: { value: "~/app" } });
    fireEvent.click(screen.getByTestId("chat-start"));
    await flush();
    const req = fake.calls.find((c) => c.cmd === "claude_chat_start")!.args.req as Record<string, unknown>;
    expect(req.cwd).toBe("/home/ana/app");
    expect(req.skipPermissions).toBe(false);
    // The agent's own flags are the back end's to write.
    expect(req.extraArgs).toBeUndefined();
  });

  it("starts without skipping permissions unless asked, sends on Enter, keeps Shift+Enter, interrupts on Escape", async () => {
    const fake = setup();
    const key = await started(fake);
    const req = fake.calls.find((c) => c.cmd === "claude_chat_start")!.args.req as Record<string, unknown>;
    expect(req).toMatchObject({ cwd: "/work/app", skipPermissions: false, permissionMode: "default" });

    const input = screen.getByTestId("chat-input");
    fireEvent.change(input, { target: { value: "line one\nline two" } });
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_send_content")).toEqual([]);
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_send_content").map((c) => c.args)).toEqual([
      { sessionKey: key, parts: [{ kind: "text", text: "line one\nline two" }] },
    ]);

    act(() => fake.emit("claude-stream:batch", { ...batch(1, [start, delta("Hel"), delta("lo")]), sessionKey: key }));
    expect(screen.getByTestId("chat-draft").textContent).toBe("Hello");
    // Another chat's batches are not this one's.
    act(() => fake.emit("claude-stream:batch", { ...batch(2, [delta("XX")]), sessionKey: "other" }));
    expect(screen.getByTestId("chat-draft").textContent).toBe("Hello");

    fireEvent.keyDown(screen.getByTestId("chat-input"), { key: "Escape" });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_interrupt").map((c) => c.args)).toEqual([{ sessionKey: key }]);
    // The stopped answer ends as the agent's own error with its diagnostics: kept, not shown as a failure.
    const stoppedEnd = result({ subtype: "error_during_execution", is_error: false, result: undefined,
      errors: ["[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null"] });
    act(() => fake.emit("claude-stream:batch", { ...batch(3, [stoppedEnd]), sessionKey: key }));
    expect(screen.queryByTestId("chat-failure")).toBeNull();
    expect([...document.querySelectorAll(".chat-assistant .chat-text")].map((m) => m.textContent)).toEqual(["Hello"]);
    expect(screen.getByTestId("chat-send")).toBeTruthy();
  });

  it("an image pasted or dropped becomes a temporary file that is attached, sent by path and then removed", async () => {
    const fake = setup();
    const key = await started(fake);
    const png = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "shot.png", { type: "image/png" });
    const text = new File(["plain"], "notes.txt", { type: "text/plain" });
    fireEvent.paste(screen.getByTestId("chat-input"), { clipboardData: { files: [text, png] } });
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(fake.calls.filter((c) => c.cmd === "save_clipboard_image").map((c) => c.args)).toEqual([
      { imageBase64: "iVBORw==", mimeType: "image/png" },
    ]);
    const jpeg = new File([new Uint8Array([0xff, 0xd8, 0xff])], "drop.jpeg", { type: "image/jpeg" });
    fireEvent.drop(screen.getByTestId("chat-compose"), { dataTransfer: { files: [jpeg], types: ["Files"] } });
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(fake.calls.filter((c) => c.cmd === "save_clipboard_image")).toHaveLength(2);

    // Taking one back off removes its file; the other is sent by path and then removed.
    fireEvent.click(screen.getByText((t) => t.includes("/tmp/clipboard_img_1.jpeg")));
    await flush();
    fireEvent.keyDown(screen.getByTestId("chat-input"), { key: "Enter" });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_send_content").map((c) => c.args)).toEqual([
      { sessionKey: key, parts: [{ kind: "imagePath", path: "/tmp/clipboard_img_1.png" }] },
    ]);
    expect(fake.calls.filter((c) => c.cmd === "cleanup_clipboard_images").map((c) => c.args)).toEqual([
      { filePaths: ["/tmp/clipboard_img_1.jpeg"] },
      { filePaths: ["/tmp/clipboard_img_1.png"] },
    ]);
  });

  it("a paste without data or text takes the picture from the desktop's clipboard; a text paste does not ask", async () => {
    const fake = setup();
    await started(fake);
    let answer: unknown = { status: "data", path: "/run/user/1/brinvel-clipboard-1/clipboard_img_2.png" };
    fake.handle("read_clipboard_image", () => answer);
    const input = screen.getByTestId("chat-input");
    fireEvent.paste(input, { clipboardData: { files: [], getData: () => "some words" } });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "read_clipboard_image")).toHaveLength(0);
    fireEvent.paste(input, { clipboardData: { files: [], getData: () => "" } });
    await flush();
    expect(screen.getByText((t) => t.includes("clipboard_img_2.png"))).toBeTruthy();
    answer = { status: "format_unavailable" };
    fireEvent.paste(input, { clipboardData: { files: [], getData: () => "" } });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "read_clipboard_image")).toHaveLength(2);
    expect(screen.queryByTestId("chat-error")).toBeNull();
  });

  it("a refused mode change is shown in the back end's words and the picker goes back", async () => {
    const fake = setup();
    await started(fake);
    const picker = screen.getByTestId("chat-mode") as HTMLSelectElement;
    fireEvent.change(picker, { target: { value: "bypassPermissions" } });
    await flush();
    expect(screen.getByTestId("chat-error").textContent).toBe("控制请求 set_permission_mode 超时未响应");
    expect(picker.value).toBe("default");
  });

  it.each([
    ["allow", "danger-allow", true],
    ["refuse", "danger-refuse", false],
  ])("a guarded command waits for the user's %s, one dialog at a time", async (_name, button, approved) => {
    const fake = setup();
    await started(fake);
    act(() => {
      fake.emit("danger-command-request", { id: "r1", command: "rm -rf build", label: "recursive delete", sessionId: "", ts: 1 });
      fake.emit("danger-command-request", { id: "r2", command: "git reset --hard", label: "discard", sessionId: "", ts: 2 });
      fake.emit("danger-command-request", { id: "r1", command: "rm -rf build", label: "recursive delete", sessionId: "", ts: 1 });
    });
    expect(screen.getAllByTestId("danger-dialog")).toHaveLength(1);
    expect(screen.getByTestId("danger-command").textContent).toBe("rm -rf build");
    fireEvent.click(screen.getByTestId(button));
    await flush();
    expect(screen.getByTestId("danger-command").textContent).toBe("git reset --hard");
    // Escape on the dialog refuses: closing it must not let the command through.
    fireEvent.keyDown(screen.getByTestId("danger-command"), { key: "Escape" });
    await flush();
    expect(screen.queryByTestId("danger-dialog")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "respond_danger_command").map((c) => c.args)).toEqual([
      { id: "r1", approved },
      { id: "r2", approved: false },
    ]);
  });
});
