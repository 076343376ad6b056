import { act, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetCapabilities } from "../src/api/capabilities";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeBridge } from "../src/ipc/bridge";
import { OrchestrationStrip } from "../src/orchestration/OrchestrationStrip";
import { INTERRUPT_GUARD_MS, OPEN_WAIT_MS, Orchestrator, READY_QUIET_MS, SILENT_READY_MS, SUBMIT_GAP_MS, TICK_MS, TURN_QUIET_MS, TURN_STALL_MS } from "../src/orchestration/orchestrator";
import type { TerminalWatch } from "../src/terminals/session";
import type { TerminalStore } from "../src/terminals/store";
import { commandList } from "./helpers/commands";

// The terminal tabs the orchestration drives: what each was started with, what was typed into it,
// and a hand on its output.
function stubTerminals() {
  const tabs = new Map<
    string,
    { request: { file: string; args: string[]; cwd?: string }; typed: string[]; watches: TerminalWatch[]; status: string }
  >();
  let n = 0;
  const store = {
    open: (request: { file: string; args: string[]; cwd?: string }) => {
      const key = `t${++n}`;
      tabs.set(key, { request, typed: [], watches: [], status: "running" });
      return key;
    },
    note: () => undefined,
    markAgent: () => undefined,
    close: async (key: string) => void tabs.delete(key),
    session: (key: string) => {
      const tab = tabs.get(key);
      if (!tab) return undefined;
      return {
        state: { status: tab.status },
        send: (data: string) => {
          for (const w of tab.watches) w.input(data);
          tab.typed.push(data);
        },
        addWatch: (w: TerminalWatch) => {
          tab.watches.push(w);
          return () => undefined;
        },
      };
    },
  };
  const output = (key: string, text: string) => {
    for (const w of tabs.get(key)!.watches) w.output(new TextEncoder().encode(text));
  };
  return { store: store as unknown as TerminalStore, tabs, output };
}

const reports = (fake: FakeBridge) =>
  fake.calls
    .filter((c) => c.cmd === "report_session_runtime")
    .map((c) => (c.args as { report: { sessions: Array<Record<string, unknown>>; watcherEvents: Array<Record<string, unknown>> } }).report);

let fake: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  resetCapabilities();
  localStorage.clear();
  const created: unknown[] = [];
  fake = createFakeBridge("main", {
    list_commands: () => commandList(["create_session", "get_spawn_config", "get_pty_env", "report_session_runtime"]),
    list_sessions: () => [],
    create_session: ({ input }) => {
      created.push(input);
      const i = input as Record<string, string>;
      return { ...i, model: i.model ?? "", status: "closed", is_favorite: false, workspace_id: "local" };
    },
    get_spawn_config: ({ providerId }) => ({ command: String(providerId), args: ["--base"], env: {}, cwd: "" }),
    get_pty_env: () => ({ TERM: "xterm-256color" }),
    report_session_runtime: () => true,
    set_session_lock: () => null,
    // The back end's typed form of a text of the window's own, marked so that the typed text shows it came from there.
    typed_agent_prompt: ({ providerId, text }) => `${String(text)}\n<typed for ${String(providerId)}>`,
  });
  setFallbackBridge(fake);
});
afterEach(() => {
  vi.useRealTimers();
  setFallbackBridge(createFakeBridge());
});

const step = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe("orchestrated sessions in the main window", () => {
  it("starts an agent with its arguments as words, submits the prompt once ready, watches it and wakes the caller", async () => {
    const t = stubTerminals();
    const o = new Orchestrator(t.store, { storage: localStorage });
    o.start();
    render(
      <I18nProvider>
        <OrchestrationStrip orchestrator={o} />
      </I18nProvider>,
    );
    // The caller's own tab, opened for it through open_session; its shell drew its prompt before it was adopted.
    const boss = t.store.open({ file: "sh", args: [] } as never);
    act(() => o.adopt("boss", boss, { title: "Boss", provider: "gemini" }));

    act(() =>
      fake.emit("workspace:create-agent-session", {
        sessionId: "child",
        title: "Fix it",
        projectPath: "/p",
        prompt: "Fix the build",
        providerId: "gemini",
        model: null,
        cliArgs: "--yolo --note 'a b; rm -rf ~'",
        cliArgv: ["--yolo", "--note", "a b; rm -rf ~"],
        autoSubmit: true,
      }),
    );
    await step(0);
    expect(fake.calls.find((c) => c.cmd === "create_session")!.args).toMatchObject({
      input: { id: "child", title: "Fix it", project_path: "/p", provider_id: "gemini", cli_args: "--yolo --note 'a b; rm -rf ~'" },
    });
    const child = [...t.tabs.keys()].find((k) => k !== boss)!;
    expect(t.tabs.get(child)!.request).toMatchObject({ file: "gemini", args: ["--base", "--yolo", "--note", "a b; rm -rf ~"] });

    // Nothing is typed while the agent still draws its start screen.
    t.output(child, "Welcome\x1b[?2004h\r\n> ");
    await step(READY_QUIET_MS - TICK_MS);
    expect(t.tabs.get(child)!.typed).toEqual([]);
    await step(TICK_MS * 2);
    // The agent takes a paste: the prompt is pasted, so none of its characters is read as a key.
    expect(t.tabs.get(child)!.typed).toEqual(["\x1b[200~Fix the build\x1b[201~"]);
    await step(SUBMIT_GAP_MS);
    expect(t.tabs.get(child)!.typed).toEqual(["\x1b[200~Fix the build\x1b[201~", "\r"]);
    expect(reports(fake).at(-1)!.sessions.find((s) => s.sessionId === "child")).toMatchObject({ responding: true, everCompleted: false });

    act(() =>
      fake.emit("workspace:watch-sessions", {
        watcherId: "w1",
        watchSessionIds: ["child"],
        notifySessionId: "boss",
        timeoutMin: 60,
        label: "build",
        replaceExisting: false,
      }),
    );
    await step(0);
    const row = screen.getByTestId("watched-session");
    expect(row.getAttribute("data-session-id")).toBe("child");
    expect(row.getAttribute("data-state")).toBe("running");
    expect(within(screen.getByTestId("orchestration-strip")).getByText(/build/)).toBeTruthy();

    // The agent works (its busy line keeps coming), then falls quiet: the turn is over.
    for (let i = 0; i < 4; i++) {
      t.output(child, "\x1b[2K⠋ Thinking (esc to cancel, 3s)");
      await step(1000);
    }
    t.output(child, "\r\nDone.\r\n> ");
    await step(TURN_QUIET_MS + TICK_MS);
    t.output(child, "Context left until auto-compact: 30%");
    await step(TURN_QUIET_MS + TICK_MS);
    const last = reports(fake).at(-1)!;
    expect(last.sessions.find((s) => s.sessionId === "child")).toMatchObject({
      responding: false,
      everCompleted: true,
      stopReason: "finished",
      contextPercent: 70,
    });
    expect(last.watcherEvents[0]).toMatchObject({ status: "idle", sessionId: "child", notifySessionId: "boss", delivered: true });
    expect(screen.queryByTestId("watched-session")).toBeNull();
    expect(screen.getByTestId("orchestration-last-event").getAttribute("data-delivered")).toBe("true");
    expect(screen.getByTestId("orchestration-last-event").textContent).toMatch(/finished a turn · Fix it|跑完一轮 · Fix it/);

    // The wake-up goes into the caller's queue and is typed once the caller is idle.
    await step(READY_QUIET_MS);
    const typed = t.tabs.get(boss)!.typed;
    expect(typed[0]!.split("\n")[0]).toBe("[AGENT-EVENT] status=idle session=child stopReason=finished");
    expect(typed[0]).toContain("label=build");
    await step(SUBMIT_GAP_MS);
    expect(typed.at(-1)).toBe("\r");
    o.stop();
  });

  it("keeps a message for a tab being opened, holds confirm-mode messages and interrupts only a working agent", async () => {
    const t = stubTerminals();
    const o = new Orchestrator(t.store, { storage: null });
    o.start();
    // A message for a session without a tab and none being opened is dropped.
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "s", message: "lost", delaySec: 0, mode: "auto", interruptFirst: false }));
    act(() => fake.emit("workspace:open-session-in-main", { sessionId: "s" }));
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "s", message: "first", delaySec: 2, mode: "auto", interruptFirst: true }));
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "s", message: "checked", delaySec: 0, mode: "confirm", interruptFirst: false }));
    const key = t.store.open({ file: "sh", args: [] } as never);
    act(() => o.adopt("s", key, { title: "S", provider: "codex" }));
    t.output(key, "> ");
    await step(READY_QUIET_MS + TICK_MS);
    expect(t.tabs.get(key)!.typed).toEqual([]);
    // Ready, but the message waits out its two seconds; a program that never asked for pastes gets keys.
    await step(2000 - READY_QUIET_MS);
    expect(t.tabs.get(key)!.typed).toEqual(["first"]);
    await step(SUBMIT_GAP_MS + TURN_QUIET_MS + TICK_MS * 2);
    expect(t.tabs.get(key)!.typed).toEqual(["first", "\r"]);
    expect(o.getSnapshot().sessions[0]!.queued.map((q) => q.text)).toEqual(["checked"]);
    act(() => o.release("s", o.getSnapshot().sessions[0]!.queued[0]!.id));
    await step(TICK_MS);
    expect(t.tabs.get(key)!.typed.at(-1)).toBe("checked");

    // Interrupt-first sends Escape only while the agent answers.
    await step(SUBMIT_GAP_MS);
    t.output(key, "Working (esc to interrupt)");
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "s", message: "stop", delaySec: 0, mode: "auto", interruptFirst: true }));
    expect(t.tabs.get(key)!.typed.at(-1)).toBe("\x1b");
    act(() => fake.emit("workspace:control-session", { sessionId: "s", action: "key", key: "down" }));
    expect(t.tabs.get(key)!.typed.at(-1)).toBe("\x1b[B");

    // A lost login pauses the queue until a person presses Enter there.
    t.output(key, "\r\nPlease run /login · API Error: 401\r\n> ");
    await step(TURN_QUIET_MS + INTERRUPT_GUARD_MS + TICK_MS * 2);
    expect(o.getSnapshot().sessions[0]!.state).toBe("auth-expired");
    expect(reports(fake).at(-1)!.sessions[0]).toMatchObject({ paused: true, stopReason: "auth-expired", stopDetail: "Please run /login · API Error: 401" });
    const before = t.tabs.get(key)!.typed.length;
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "s", message: "later", delaySec: 0, mode: "auto", interruptFirst: false }));
    await step(TICK_MS * 4);
    expect(t.tabs.get(key)!.typed.length).toBe(before);
    act(() => t.store.session(key)!.send("\r"));
    await step(TICK_MS * 2);
    // The message that waited longest goes first.
    expect(t.tabs.get(key)!.typed.slice(before)).toEqual(["\r", "stop"]);
    expect(o.getSnapshot().sessions[0]!.queued.map((q) => q.text)).toEqual(["later"]);
    o.stop();
  });

  it("ends the turn of an agent whose title says it works when the title says it waits, however long it draws nothing", async () => {
    const t = stubTerminals();
    const o = new Orchestrator(t.store, { storage: null });
    o.start();
    const key = t.store.open({ file: "claude", args: [] } as never);
    act(() => o.adopt("w", key, { title: "Worker", provider: "claude-code" }));
    const title = (mark: string) => `\x1b]0;${mark} Claude Code\x07`;
    const session = () => reports(fake).at(-1)!.sessions.find((s) => s.sessionId === "w")!;
    t.output(key, `${title("✳")}\x1b[28;3H❯ `);
    await step(READY_QUIET_MS + TICK_MS);
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "w", message: "answer slowly", delaySec: 0, mode: "auto", interruptFirst: false }));
    await step(TICK_MS + SUBMIT_GAP_MS);
    expect(t.tabs.get(key)!.typed).toEqual(["answer slowly", "\r"]);

    // On a busy machine the agent starts, then draws nothing for far longer than a quiet turn's end;
    // its working title is split over two chunks.
    await step(TURN_QUIET_MS * 3);
    t.output(key, "\x1b[H\r\x1b[24B✽ Working… · esc to interrupt\x1b]0;◐ Clau");
    t.output(key, "de Code\x07");
    await step(TURN_STALL_MS / 2);
    expect(session()).toMatchObject({ responding: true, everCompleted: false });
    t.output(key, `${title("◑")}\x1b[H\r\x1b[12Bw1 w2`);
    await step(TURN_STALL_MS - TICK_MS);
    expect(session()).toMatchObject({ responding: true });

    // Its title says it waits: the turn is over at once, with its stop read from the screen.
    t.output(key, `\x1b[H\r\x1b[12Bw1 w2 w3\r\x1b[2B✻ Brewed for 4m${title("✳")}`);
    await step(TICK_MS);
    expect(session()).toMatchObject({ responding: false, everCompleted: true, stopReason: "finished" });

    // A turn that starts and ends within one chunk is over too; one whose input started no work
    // ends only after the long quiet.
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "w", message: "quick", delaySec: 0, mode: "auto", interruptFirst: false }));
    await step(TICK_MS + SUBMIT_GAP_MS);
    expect(session()).toMatchObject({ responding: true });
    t.output(key, `${title("◐")}done${title("✳")}`);
    await step(TICK_MS);
    expect(session()).toMatchObject({ responding: false });
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "w", message: "/clear", delaySec: 0, mode: "auto", interruptFirst: false }));
    await step(TICK_MS + SUBMIT_GAP_MS);
    t.output(key, "\x1b[H\r\x1b[28;3H❯ ");
    await step(TURN_STALL_MS - TICK_MS * 2);
    expect(session()).toMatchObject({ responding: true });
    await step(TICK_MS * 3);
    expect(session()).toMatchObject({ responding: false, stopReason: "finished" });

    // Work the person starts in the tab is a turn as well: its title says so.
    t.output(key, title("◐"));
    await step(TICK_MS);
    expect(session()).toMatchObject({ responding: true });
    t.output(key, title("✳"));
    await step(TICK_MS);
    expect(session()).toMatchObject({ responding: false });
    o.stop();
  });

  // A title (or label) holding a line the agent would run as a shell or command line: the wake-up that
  // carries it is typed only as the back end's row wrote it for the notified agent, never as composed here.
  it.each(["!rm x", "a\n!rm x", "/clear", "\r!x"])("a wake-up naming a session titled %j is typed as the row wrote it", async (title) => {
    // The library knows the worker's title after its tab is gone.
    fake.handle("list_sessions", () => [{ id: "worker", title, provider_id: "codex", model: "", project_path: "/p", status: "closed" }]);
    const t = stubTerminals();
    const errors: unknown[] = [];
    const o = new Orchestrator(t.store, { storage: null, onError: (e) => errors.push(e) });
    o.start();
    const boss = t.store.open({ file: "claude", args: [] } as never);
    act(() => o.adopt("boss", boss, { title: "Boss", provider: "claude-code" }));
    const worker = t.store.open({ file: "sh", args: [] } as never);
    act(() => o.adopt("worker", worker, { title, provider: "codex" }));
    t.output(worker, "Working (esc to interrupt)");
    act(() => fake.emit("workspace:watch-sessions", { watcherId: "w", watchSessionIds: ["worker"], notifySessionId: "boss", timeoutMin: 5, label: title }));
    await step(0);
    t.tabs.delete(worker);
    await step(SILENT_READY_MS + TICK_MS * 3);
    const asked = fake.calls.filter((c) => c.cmd === "typed_agent_prompt").map((c) => c.args as { providerId: string; text: string });
    expect(asked).toHaveLength(1);
    expect(asked[0]!.providerId).toBe("claude-code");
    expect(asked[0]!.text).toContain(`title=${title} provider=codex`);
    expect(asked[0]!.text).toContain(`label=${title}`);
    expect(t.tabs.get(boss)!.typed[0]).toBe(`${asked[0]!.text}\n<typed for claude-code>`);
    expect(errors).toEqual([]);
    o.stop();
  });

  it("a wake-up the back end cannot write as a prompt is never typed", async () => {
    fake.handle("typed_agent_prompt", () => {
      throw "no";
    });
    const t = stubTerminals();
    const errors: unknown[] = [];
    const o = new Orchestrator(t.store, { storage: null, onError: (e) => errors.push(e) });
    o.start();
    const boss = t.store.open({ file: "claude", args: [] } as never);
    act(() => o.adopt("boss", boss, { title: "Boss", provider: "claude-code" }));
    const worker = t.store.open({ file: "sh", args: [] } as never);
    act(() => o.adopt("worker", worker, { title: "!rm x", provider: "codex" }));
    t.output(worker, "Working (esc to interrupt)");
    act(() => fake.emit("workspace:watch-sessions", { watcherId: "w", watchSessionIds: ["worker"], notifySessionId: "boss", timeoutMin: 5 }));
    await step(0);
    t.tabs.delete(worker);
    await step(SILENT_READY_MS + TICK_MS * 3);
    expect(t.tabs.get(boss)!.typed).toEqual([]);
    expect(errors.map((e) => (e as Error).message)).toEqual(["no"]);
    expect(o.getSnapshot().sessions.find((x) => x.sessionId === "boss")!.queued).toEqual([]);
    o.stop();
  });

  it("types into a taken-over program that draws nothing only after a longer silence, and a closed watched tab wakes the caller", async () => {
    const t = stubTerminals();
    const o = new Orchestrator(t.store, { storage: null });
    o.start();
    const boss = t.store.open({ file: "cat", args: [] } as never);
    t.tabs.get(boss)!.status = "starting";
    act(() => o.adopt("boss", boss, { title: "Boss" }));
    const worker = t.store.open({ file: "sh", args: [] } as never);
    act(() => o.adopt("worker", worker, { title: "Worker" }));
    t.output(worker, "Working (esc to interrupt)");
    await step(TICK_MS);
    t.tabs.get(boss)!.status = "running";
    act(() => fake.emit("workspace:watch-sessions", { watcherId: "w", watchSessionIds: ["worker"], notifySessionId: "boss", timeoutMin: 5 }));
    await step(0);
    // The worker's tab goes away while it works: the caller hears of it as "dead".
    t.tabs.delete(worker);
    await step(TICK_MS);
    expect(o.getSnapshot().events[0]).toMatchObject({ status: "dead", sessionId: "worker", delivered: true });
    await step(SILENT_READY_MS - TICK_MS * 3);
    expect(t.tabs.get(boss)!.typed).toEqual([]);
    await step(TICK_MS * 3);
    expect(t.tabs.get(boss)!.typed[0]!.split("\n")[0]).toBe("[AGENT-EVENT] status=dead session=worker");

    // Messages for a tab that never comes are not kept for ever.
    act(() => fake.emit("workspace:open-session-in-main", { sessionId: "late" }));
    act(() => fake.emit("workspace:enqueue-to-session", { sessionId: "late", message: "m", delaySec: 0, mode: "auto", interruptFirst: false }));
    await step(OPEN_WAIT_MS);
    act(() => o.adopt("late", t.store.open({ file: "sh", args: [] } as never), { title: "Late" }));
    expect(o.getSnapshot().sessions.find((x) => x.sessionId === "late")!.queued).toEqual([]);
    o.stop();
  });
});
