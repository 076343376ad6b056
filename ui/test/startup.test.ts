import { describe, expect, it, vi } from "vitest";
import { askStartViewAnswers, START_ANSWERS_WAIT_MS, startMainWindowDuties } from "../src/app/startup";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { sessionsAskedAtStart } from "../src/sessions/startList";

// `shown` is what the shell answers to the start-up show: whether the window
// has been shown (a list: one answer a request, the last one repeated).
function setup(label: string, failing = false, shown: boolean | boolean[] = false) {
  const answers = Array.isArray(shown) ? [...shown] : [shown];
  vi.useFakeTimers();
  const fake = createFakeBridge(label, {
    window_show_at_start: () => {
      if (failing) throw "window not ready";
      return answers.length > 1 ? answers.shift()! : answers[0];
    },
    frontend_heartbeat: () => {
      if (failing) throw "window not ready";
      return null;
    },
  });
  setFallbackBridge(fake);
  const count = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;
  return { fake, count };
}

describe("main window start-up duties", () => {
  // The shell shows only a window never shown (its own test holds that); the page never asks for a
  // plain show, which would bring back a window the user hid through the tray before the page loaded.
  it.each([
    ["never shown: at once, after 500 ms and after 5 s", false, [0, 499, 1, 4499, 1, 60_000], [1, 1, 2, 2, 3, 3]],
    ["shown after the 500 ms try", [false, false, true], [0, 500, 5000, 60_000], [1, 2, 3, 3]],
    ["shown at the first request", true, [0, 10_000], [1, 1]],
  ] as const)("asks the shell for the start-up show until the window has been shown (%s)", async (_what, shown, steps, counts) => {
    const { fake, count } = setup("main", false, shown as boolean | boolean[]);
    const stop = startMainWindowDuties("main");
    for (const [i, ms] of steps.entries()) {
      await vi.advanceTimersByTimeAsync(ms);
      expect(count("window_show_at_start")).toBe(counts[i]);
    }
    expect(fake.calls.filter((c) => c.cmd.startsWith("plugin:window|"))).toEqual([]);
    stop();
  });

  it("beats the heartbeat at once and every 5 s until stopped", async () => {
    const { count } = setup("main");
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(0);
    expect(count("frontend_heartbeat")).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(count("frontend_heartbeat")).toBe(4);
    stop();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(count("frontend_heartbeat")).toBe(4);
  });

  it("keeps going when every call fails", async () => {
    const { count } = setup("main", true);
    const stop = startMainWindowDuties("main");
    await vi.advanceTimersByTimeAsync(10_000);
    // A failed request counts as a window not shown: the later tries still come.
    expect(count("window_show_at_start")).toBe(3);
    expect(count("frontend_heartbeat")).toBe(3);
    stop();
  });

  it("does nothing in other windows", async () => {
    const { fake } = setup("voice-overlay");
    startMainWindowDuties("voice-overlay");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.calls).toEqual([]);
  });
});

describe("the start view's answers, asked beside the language", () => {
  const consent = { state: "unasked", changes: [{ agent: "claude-code", file: "/h/.claude.json", change: "onboarding" }] };
  const rows = [{ id: "a", title: "Parser fix" }];
  const commands = (names: string[]) => names.map((name) => ({ name, kind: "inline", args: [] }));

  function backEnd(label: string, handlers: Record<string, FakeHandler>) {
    const fake = createFakeBridge(label, handlers);
    setFallbackBridge(fake);
    return (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;
  }

  it("asks the consent and the session list in the main window and ends when both have come", async () => {
    const count = backEnd("main", {
      list_commands: () => commands(["get_agent_changes_consent", "set_agent_changes_consent", "list_sessions"]),
      get_agent_changes_consent: () => consent,
      list_sessions: () => rows,
    });
    await askStartViewAnswers("main");
    expect([count("get_agent_changes_consent"), count("list_sessions")]).toEqual([1, 1]);
    expect(sessionsAskedAtStart()).toEqual(rows);
  });

  it("asks the consent beside the command list, not after its answer", async () => {
    let answerList: (rows: unknown) => void = () => {};
    const count = backEnd("main", {
      list_commands: () => new Promise((resolve) => (answerList = resolve)),
      get_agent_changes_consent: () => consent,
      list_sessions: () => rows,
    });
    let done = false;
    const asked = askStartViewAnswers("main").then(() => (done = true));
    await Promise.resolve();
    expect([count("list_commands"), count("get_agent_changes_consent")]).toEqual([1, 1]);
    await new Promise((r) => setTimeout(r, 0));
    expect(done).toBe(false);
    answerList(commands(["get_agent_changes_consent", "set_agent_changes_consent", "list_sessions"]));
    await asked;
    expect(done).toBe(true);
  });

  it("ends for a back end that does not keep the consent, and a failed list is none", async () => {
    const count = backEnd("main", {
      list_commands: () => commands(["list_sessions"]),
      list_sessions: () => {
        throw "store locked";
      },
    });
    await askStartViewAnswers("main");
    expect(count("get_agent_changes_consent")).toBe(1);
    expect(sessionsAskedAtStart()).toBeNull();
  });

  it("stops waiting for a silent back end at its limit", async () => {
    vi.useFakeTimers();
    backEnd("main", { list_commands: () => new Promise(() => {}), list_sessions: () => new Promise(() => {}) });
    let done = false;
    void askStartViewAnswers("main").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(START_ANSWERS_WAIT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it("asks nothing in another window", async () => {
    const count = backEnd("voice-overlay", { list_sessions: () => rows });
    await askStartViewAnswers("voice-overlay");
    expect(count("list_sessions") + count("list_commands")).toBe(0);
  });
});
