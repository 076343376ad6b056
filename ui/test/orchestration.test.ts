import { describe, expect, it } from "vitest";
import { classifyStop, contextUse } from "../src/orchestration/orchestrator";
import {
  formatElapsed,
  STALL_MS,
  WATCHERS_KEY,
  WatcherEngine,
  wakeUpMessage,
  type WatcherHost,
} from "../src/orchestration/watchers";

interface FakeSession {
  open: boolean;
  responding: boolean;
  queued: boolean;
  completed: boolean;
  reason: string | null;
  detail: string | null;
  lastOutput: number | null;
}

/** A window of sessions, a clock and timers the test moves by hand. */
function fakeWindow() {
  let now = 1_000_000;
  let nextTimer = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const sessions = new Map<string, FakeSession>();
  const delivered: Array<{ to: string; text: string }> = [];
  const store = new Map<string, string>();
  const storage = {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  };
  const s = (id: string) => sessions.get(id);
  const host: WatcherHost = {
    now: () => now,
    setTimer: (fn, ms) => {
      const id = nextTimer++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer: (h) => void timers.delete(h as number),
    isOpen: (id) => s(id)?.open ?? false,
    isResponding: (id) => s(id)?.responding ?? false,
    hasQueuedWork: (id) => s(id)?.queued ?? false,
    completedOnce: (id) => s(id)?.completed ?? false,
    stop: (id) => ({ reason: s(id)?.reason ?? null, detail: s(id)?.detail ?? null }),
    lastOutputAt: (id) => s(id)?.lastOutput ?? null,
    describe: (id) => (s(id) ? { title: `T-${id}`, provider: "claude-code", model: "" } : null),
    deliver: (id, text) => {
      if (!s(id)?.open) return { delivered: false, blocked: false };
      delivered.push({ to: id, text });
      return { delivered: true, blocked: false };
    },
    lockTab: () => undefined,
    changed: () => undefined,
    storage,
  };
  const add = (id: string, over: Partial<FakeSession> = {}) =>
    sessions.set(id, { open: true, responding: false, queued: false, completed: false, reason: null, detail: null, lastOutput: null, ...over });
  const advance = (ms: number) => {
    const until = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = until;
  };
  return { host, sessions, delivered, store, add, advance, statuses: () => delivered.map((d) => d.text.split("\n")[0]) };
}

const watch = (engine: WatcherEngine, id: string, ids: string[], extra: Record<string, unknown> = {}) =>
  engine.register({ watcherId: id, notifySessionId: "boss", watchSessionIds: ids, timeoutMin: 60, label: "", ...extra });

describe("watchers", () => {
  it("wakes at once for a session that finished before the registration and watches it no longer", () => {
    const w = fakeWindow();
    w.add("boss");
    w.add("done", { completed: true });
    w.add("busy", { responding: true });
    const engine = new WatcherEngine(w.host);
    watch(engine, "w1", ["done", "busy", "gone"]);
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=idle session=done", "[AGENT-EVENT] status=dead session=gone"]);
    expect(engine.views()[0]!.watching).toEqual(["busy"]);
    const events = engine.report().watcherEvents;
    expect(events.map((e) => [e.status, e.sessionId, e.delivered, e.blocked])).toEqual([
      ["dead", "gone", true, false],
      ["idle", "done", true, false],
    ]);
  });

  it("keeps a shared id only in the newer registration, so the agent is woken once", () => {
    const w = fakeWindow();
    for (const id of ["boss", "a", "b"]) w.add(id, { responding: id !== "boss" });
    const engine = new WatcherEngine(w.host);
    watch(engine, "w1", ["a", "b"]);
    watch(engine, "w2", ["a"]);
    expect(engine.views().map((v) => [v.id, v.watching])).toEqual([
      ["w1", ["b"]],
      ["w2", ["a"]],
    ]);
    w.sessions.get("a")!.responding = false;
    engine.sessionStopped("a");
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=idle session=a"]);
    expect(engine.views().map((v) => v.id)).toEqual(["w1"]);
    watch(engine, "w3", ["b"], { replaceExisting: true });
    expect(engine.views().map((v) => v.id)).toEqual(["w3"]);
  });

  it("holds a rate-limited stop without waking anyone and wakes on the next real finish", () => {
    const w = fakeWindow();
    w.add("boss");
    w.add("a", { responding: true });
    const engine = new WatcherEngine(w.host);
    watch(engine, "w1", ["a"]);
    Object.assign(w.sessions.get("a")!, { responding: false, reason: "rate-limited", detail: "usage limit reached" });
    engine.sessionStopped("a");
    expect(w.delivered).toEqual([]);
    const held = engine.report().watcherEvents[0]!;
    expect([held.status, held.delivered, held.stopReason, "blocked" in held]).toEqual(["held", false, "rate-limited", false]);
    Object.assign(w.sessions.get("a")!, { reason: "finished", detail: null });
    engine.sessionStarted("a");
    engine.sessionStopped("a");
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=idle session=a stopReason=finished"]);
    expect(engine.views()).toEqual([]);
  });

  it("holds the wake-up while the session's profile is switched after a quota hit", () => {
    const w = fakeWindow();
    w.add("boss");
    w.add("a", { responding: true });
    const engine = new WatcherEngine(w.host);
    watch(engine, "w1", ["a"]);
    engine.rotationStarted("a");
    w.sessions.get("a")!.responding = false;
    engine.sessionStopped("a");
    expect(w.delivered).toEqual([]);
    expect(engine.report().watcherEvents[0]).toMatchObject({ status: "held", delivered: false, stopReason: null });
    // Switched: the session goes on under the new profile and wakes the agent when that turn ends.
    engine.rotationEnded("a", true);
    expect(w.delivered).toEqual([]);
    engine.sessionStarted("a");
    engine.sessionStopped("a");
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=idle session=a"]);

    // Not switched: a stopped session is treated as finished; one still answering waits for its stop.
    w.add("b", { responding: true });
    w.add("c", { responding: true });
    watch(engine, "w2", ["b", "c"]);
    for (const id of ["b", "c"]) engine.rotationStarted(id);
    w.sessions.get("b")!.responding = false;
    engine.sessionStopped("b");
    engine.rotationEnded("b", false);
    engine.rotationEnded("c", false);
    expect(w.statuses().slice(1)).toEqual(["[AGENT-EVENT] status=idle session=b"]);
    w.sessions.get("c")!.responding = false;
    engine.sessionStopped("c");
    expect(w.statuses().slice(1)).toEqual(["[AGENT-EVENT] status=idle session=b", "[AGENT-EVENT] status=idle session=c"]);
  });

  it("warns of a stall at 90 seconds and still wakes when the session later finishes", () => {
    const w = fakeWindow();
    w.add("boss");
    w.add("slow");
    const engine = new WatcherEngine(w.host);
    watch(engine, "w1", ["slow"]);
    w.advance(STALL_MS);
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=stalled session=slow"]);
    expect(w.delivered[0]!.text).toContain("elapsed=1m30s remaining=1");
    w.advance(10_000);
    engine.sessionStarted("slow");
    engine.sessionStopped("slow");
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=stalled session=slow", "[AGENT-EVENT] status=idle session=slow"]);
    w.advance(60 * 60_000);
    expect(w.delivered).toHaveLength(2);
  });

  it("times out after one minute when the timeout is 0, and ends a watcher whose idle wake-up cannot be delivered", () => {
    const w = fakeWindow();
    w.add("boss");
    w.add("a", { responding: true });
    w.add("b", { responding: true });
    const engine = new WatcherEngine(w.host);
    watch(engine, "w1", ["a"], { timeoutMin: 0 });
    w.advance(59_999);
    expect(w.delivered).toEqual([]);
    w.advance(1);
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=timeout session=a"]);
    expect(engine.views()).toEqual([]);

    watch(engine, "w2", ["a", "b"]);
    w.sessions.get("boss")!.open = false;
    engine.sessionStopped("a");
    expect(engine.views()).toEqual([]);
    expect(engine.report().watcherEvents[0]).toMatchObject({ status: "idle", delivered: false });
  });

  it("survives a reload through local storage and accounts for the sessions 20 seconds later", () => {
    const w = fakeWindow();
    for (const id of ["boss", "a", "b", "c"]) w.add(id, { responding: true });
    const first = new WatcherEngine(w.host);
    watch(first, "w1", ["a", "b", "c"], { label: "round 1" });
    first.dispose();
    const saved = JSON.parse(w.store.get(WATCHERS_KEY)!);
    expect(saved.watchers[0]).toMatchObject({ id: "w1", watchIds: ["a", "b", "c"], label: "round 1", everRan: ["a", "b", "c"] });

    Object.assign(w.sessions.get("a")!, { responding: false });
    w.sessions.get("b")!.open = false;
    Object.assign(w.sessions.get("b")!, { responding: false });
    const second = new WatcherEngine(w.host);
    second.restore();
    expect(second.views()[0]!.watching).toEqual(["a", "b", "c"]);
    w.advance(20_000);
    expect(w.statuses()).toEqual(["[AGENT-EVENT] status=resumed session=a", "[AGENT-EVENT] status=dead session=b"]);
    expect(w.delivered[0]!.text).toContain("label=round 1");
    expect(second.views()[0]!.watching).toEqual(["c"]);

    w.store.set(WATCHERS_KEY, "{broken");
    const third = new WatcherEngine(w.host);
    third.restore();
    expect(third.views()).toEqual([]);
  });
});

describe("wake-up messages", () => {
  it("writes elapsed times in the largest two units", () => {
    const cases: Array<[number, string]> = [
      [0, "0s"],
      [59_400, "59s"],
      [59_600, "1m00s"],
      [125_000, "2m05s"],
      [3_600_000, "1h00m"],
      [3_600_000 + 7 * 60_000 + 59_000, "1h07m"],
    ];
    for (const [ms, text] of cases) expect(formatElapsed(ms)).toBe(text);
  });

  it("tells an abnormal stop apart from a finished turn and ends with the one-shot reminder", () => {
    const base = { sessionId: "s1", label: "", elapsedMs: 5000, remaining: 2, session: null };
    const crashed = wakeUpMessage({ ...base, status: "idle", stopReason: "crashed", stopDetail: "$ " }).split("\n");
    expect(crashed.slice(0, 6)).toEqual([
      "[AGENT-EVENT] status=idle session=s1 stopReason=crashed",
      "title=(未知) provider=? model=default",
      "elapsed=5s remaining=2",
      "屏幕上的线索：$ ",
      "",
      "这是 Brinvel 编排系统的自动通知，不是用户输入。",
    ]);
    expect(crashed[6]).toBe("该会话已停止输出，但**不是正常跑完** —— 停止原因：crashed。请按顺序做：");
    expect(crashed[7]!.startsWith("1. 该会话的 CLI 已经退出")).toBe(true);
    expect(crashed[8]).toContain('send_to_session(session_id="s1"');
    expect(crashed[9]!.startsWith("3. 重要：watcher 是一次性的")).toBe(true);
    expect(crashed[10]).toBe("另外：登记完就停下，不要轮询问「好了吗」——那样纯烧 token。");

    const idle = wakeUpMessage({
      ...base,
      status: "idle",
      stopReason: "finished",
      stopDetail: null,
      label: "impl",
      session: { title: "", provider: "", model: "" },
    }).split("\n");
    expect(idle.slice(1, 3)).toEqual(["label=impl", "title=会话 provider=? model=default"]);
    expect(idle).toContain("该会话已回到空闲（这一轮跑完了）。请按顺序做：");
    expect(idle.filter((l) => /^\d\. /.test(l))).toHaveLength(4);

    const dead = wakeUpMessage({ ...base, status: "dead", stopReason: null, stopDetail: null }).split("\n");
    expect(dead[dead.length - 4]).toBe("这是 Brinvel 编排系统的自动通知，不是用户输入。");
    expect(dead.filter((l) => /^\d\. /.test(l))).toHaveLength(2);
  });
});

describe("stop reasons read from the screen", () => {
  it("names the line a stop rests on, and a plain finish has none", () => {
    const cases: Array<[string, string, string | null]> = [
      ["Working...\n> ", "finished", null],
      ["⎿ API Error: 401 · Please run /login\n> ", "auth-expired", "⎿ API Error: 401 · Please run /login"],
      ["Claude usage limit reached. Your limit will reset at 5pm\n", "rate-limited", "Claude usage limit reached. Your limit will reset at 5pm"],
      ["Do you want to make this edit to a.txt?\n❯ 1. Yes\n  2. No", "awaiting-input", "❯ 1. Yes"],
      ["API Error: Connection error.\n> ", "failed", "API Error: Connection error."],
      ["Done.\nContext left until auto-compact: 9%\n> ", "finished", null],
      ["Context low (2% remaining) · Run /compact to compact & continue", "context-full", "Context low (2% remaining) · Run /compact to compact & continue"],
    ];
    for (const [screen, reason, detail] of cases) expect(classifyStop(screen)).toEqual({ reason, detail });
  });
});

describe("context use read from the screen", () => {
  it("takes the last statement of the context left", () => {
    const cases: Array<[string, number | null]> = [
      ["> ", null],
      ["Context left until auto-compact: 12%", 88],
      ["  58% context left · ? for shortcuts ... 41% context left", 59],
      ["900% context left", null],
    ];
    for (const [screen, used] of cases) expect(contextUse(screen)).toBe(used);
  });
});
