// The main window's side of agent orchestration. Agents ask, through the MCP
// host's events, for a session to be started, fed, watched or controlled;
// this keeps, per library session with a tab here, its message queue and what
// its agent is doing (answering or not, why it stopped), runs the watchers
// and reports all of it back to the host, which answers agents from it.
//
// Whether an agent is answering is read from its terminal: a submitted
// message starts a turn, and so do the agents' busy line ("esc to
// interrupt") and a working mark in their title. An agent that says in its
// terminal title whether it works (Claude Code, Gemini CLI) ends its turn
// when the title says it waits again, however long it draws nothing on a
// busy machine; for a program that says nothing there, a few seconds of quiet
// end the turn.
import { listen, type Unlisten } from "../ipc/events";
import { createLibrarySession, reportSessionRuntime, setSessionLock, typedAgentPrompt, type RuntimeReport } from "./api";
import { listSessions } from "../api/sessions";
import { agentName } from "../agents/names";
import { startAgent, type RotationObserver } from "../agents/launch";
import type { TerminalStore } from "../terminals/store";
import type { Session } from "../sessions/types";
import { WatcherEngine, type WatcherHost, type WatchRequest, type WatcherView } from "./watchers";

export const CREATE_EVENT = "workspace:create-agent-session";
export const ENQUEUE_EVENT = "workspace:enqueue-to-session";
export const WATCH_EVENT = "workspace:watch-sessions";
export const CONTROL_EVENT = "workspace:control-session";
export const OPEN_EVENT = "workspace:open-session-in-main";

/** Quiet after the program's first output before it counts as ready for typing. */
export const READY_QUIET_MS = 1500;
/** Silence of a taken-over tab's program, from its start, after which it counts as ready though it drew nothing. */
export const SILENT_READY_MS = 5000;
/** Quiet that ends a turn of a program whose title does not say whether it works. */
export const TURN_QUIET_MS = 3000;
/**
 * Quiet that ends a turn of a program whose title says whether it works, when the title has not ended
 * it: the input started no work (a command answered at once) or the program hung. Far beyond any pause
 * of a busy machine, whose agents redraw their titles every second or so while they work.
 */
export const TURN_STALL_MS = 120_000;
/** Pause between typing a message and pressing Enter, so the agent takes it as one input. */
export const SUBMIT_GAP_MS = 400;
/** After an interrupt, the queue waits this much longer once the agent stopped. */
export const INTERRUPT_GUARD_MS = 1000;
export const TICK_MS = 250;
/** How long messages for a tab being opened wait for it. */
export const OPEN_WAIT_MS = 120_000;

const BUSY = /esc to (interrupt|cancel)/i;
// eslint-disable-next-line no-control-regex
const TITLE = /\x1b\][02];([^\x07\x1b]*)(?:\x07|\x1b\\)/g;
// The first mark of an agent's title: Claude Code turns a half-filled circle (a braille spinner in
// earlier versions) while it works and shows a six-pointed star when it waits; Gemini CLI shows a
// four-pointed star or a timer while it works, a diamond when ready and a hand when it asks.
const WORKING_TITLE = /^\s*[\u25d0-\u25d3\u2801-\u28ff\u2726\u23f2]/u;
const WAITING_TITLE = /^\s*[\u2733\u25c7\u270b]/u;
/** Of an unterminated title sequence at the end of a chunk, what is kept for the next one. */
const TITLE_CARRY = 1024;

/** What each title set in `raw` says, in order: "working", "waiting", or null when it says neither. */
function titleStates(raw: string): Array<"working" | "waiting" | null> {
  return [...raw.matchAll(TITLE)].map(([, title]) => (WORKING_TITLE.test(title!) ? "working" : WAITING_TITLE.test(title!) ? "waiting" : null));
}

const KEYS: Readonly<Record<string, string>> = {
  enter: "\r",
  esc: "\x1b",
  up: "\x1b[A",
  down: "\x1b[B",
  right: "\x1b[C",
  left: "\x1b[D",
  y: "y",
  n: "n",
  tab: "\t",
  space: " ",
};
// eslint-disable-next-line no-control-regex
const ANSI = /\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[@-Z\\-_=>]/g;
const TAIL_CHARS = 4000;
// What the agents print of the context left: Claude Code near its limit, Codex in its status line.
const CONTEXT_LEFT = /context left until auto-compact:\s*(\d{1,3})%|(\d{1,3})% context left/gi;

/** The share of the context in use from the last statement of what is left in `text`, if any. */
export function contextUse(text: string): number | null {
  let last: number | null = null;
  for (const m of text.matchAll(CONTEXT_LEFT)) {
    const left = Number(m[1] ?? m[2]);
    if (left <= 100) last = 100 - left;
  }
  return last;
}

/**
 * What the screen of a stopped agent says about why it stopped, and the line that says it.
 * Characters past ASCII are written as escapes: the first script stays ASCII (vite.config.ts).
 */
const STOP_RULES: ReadonlyArray<[string, RegExp]> = [
  ["auth-expired", /please run \/login|oauth token (has )?expired|invalid api key/i],
  ["rate-limited", /usage limit|rate limit|limit reached|too many requests/i],
  ["awaiting-input", /do you want to|\u276f\s*1\.|\(y\/n\)|press enter to continue/i],
  // Not the plain "context left" figure, which the agents show long before they stop for it.
  ["context-full", /context low|context (window )?(is )?full|run \/compact/i],
  ["failed", /api error|request failed|connection (error|refused)/i],
];

export function classifyStop(turnText: string): { reason: string; detail: string | null } {
  const lines = turnText
    .split(/\r?\n|\r/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
  const recent = lines.slice(-40);
  for (const [reason, rule] of STOP_RULES) {
    for (let i = recent.length - 1; i >= 0; i--) if (rule.test(recent[i]!)) return { reason, detail: recent[i]! };
  }
  return { reason: "finished", detail: null };
}

export interface QueuedMessage {
  id: number;
  text: string;
  dueAt: number;
  mode: "auto" | "confirm";
  released: boolean;
  /** A text of the window's own whose typed form the back end is still writing: nothing is typed before. */
  held?: boolean;
}

interface Tab {
  sessionId: string;
  key: string;
  title: string;
  provider: string;
  model: string;
  extraArgs: readonly string[];
  projectPath: string;
  started: number;
  firstOutput: boolean;
  /** An agent this window started: it is ready only after it drew its start screen. */
  awaitOutput: boolean;
  runningSince: number | null;
  /** Its profile is being switched: the tab may be replaced by a new one. */
  rotating: boolean;
  contextPercent: number | null;
  ready: boolean;
  responding: boolean;
  turnStarted: number;
  /** What its terminal title says last; `titled` once it has said either. */
  titleSays: "working" | "waiting" | null;
  titled: boolean;
  /** Its title said it works since this turn began. */
  turnWorked: boolean;
  /** The start of a title sequence the last chunk ended inside. */
  titleCarry: string;
  everCompleted: boolean;
  lastOutputAt: number | null;
  tail: string;
  turnText: string;
  bracketedPaste: boolean;
  queue: QueuedMessage[];
  paused: boolean;
  guardUntil: number;
  stopReason: string | null;
  stopDetail: string | null;
  pendingPrompt: { text: string; submit: boolean } | null;
  removeWatch: (() => void) | null;
  decoder: TextDecoder;
}

export interface OrchestratedView {
  sessionId: string;
  title: string;
  provider: string;
  state: "starting" | "running" | "idle" | string;
  queued: QueuedMessage[];
}

export interface OrchestratorSnapshot {
  sessions: OrchestratedView[];
  watchers: WatcherView[];
  events: ReturnType<WatcherEngine["report"]>["watcherEvents"];
}

export interface OrchestratorOptions {
  now?: () => number;
  storage?: WatcherHost["storage"];
  onError?: (e: unknown) => void;
}

export class Orchestrator {
  /** Library session id -> the key of its terminal tab; shared with the open-session requests. */
  readonly tabKeys = new Map<string, string>();
  private readonly tabs = new Map<string, Tab>();
  private readonly preQueue = new Map<string, QueuedMessage[]>();
  private readonly library = new Map<string, Session>();
  private readonly engine: WatcherEngine;
  private readonly listeners = new Set<() => void>();
  private stops: Unlisten[] = [];
  private ticker: ReturnType<typeof setInterval> | null = null;
  private lastReport = "";
  private nextMessage = 1;
  private snapshot: OrchestratorSnapshot = { sessions: [], watchers: [], events: [] };
  private readonly now: () => number;

  constructor(
    private readonly terminals: TerminalStore,
    private readonly options: OrchestratorOptions = {},
  ) {
    this.now = options.now ?? (() => Date.now());
    const storage = options.storage !== undefined ? options.storage : typeof localStorage !== "undefined" ? localStorage : null;
    this.engine = new WatcherEngine({
      now: this.now,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      isOpen: (id) => this.tabs.has(id),
      isResponding: (id) => this.tabs.get(id)?.responding ?? false,
      hasQueuedWork: (id) => (this.tabs.get(id)?.queue.length ?? 0) > 0,
      completedOnce: (id) => this.tabs.get(id)?.everCompleted ?? false,
      stop: (id) => ({ reason: this.tabs.get(id)?.stopReason ?? null, detail: this.tabs.get(id)?.stopDetail ?? null }),
      lastOutputAt: (id) => this.tabs.get(id)?.lastOutputAt ?? null,
      describe: (id) => {
        const tab = this.tabs.get(id);
        if (tab) return { title: tab.title, provider: tab.provider, model: tab.model };
        const s = this.library.get(id);
        return s ? { title: s.title, provider: s.provider_id, model: s.model } : null;
      },
      deliver: (id, text) => {
        const tab = this.tabs.get(id);
        if (!tab) return { delivered: false, blocked: false };
        this.enqueueTyped(tab, text);
        return { delivered: true, blocked: tab.paused };
      },
      lockTab: (id) => void setSessionLock(id, true).catch(() => undefined),
      changed: () => this.changed(),
      storage,
    });
  }

  start(): void {
    if (this.stops.length > 0) return;
    this.stops.push(
      listen<Record<string, unknown>>(CREATE_EVENT, (p) => void this.create(p).catch((e) => this.options.onError?.(e))),
      listen<Record<string, unknown>>(ENQUEUE_EVENT, (p) => this.onEnqueue(p)),
      listen<WatchRequest>(WATCH_EVENT, (p) => void this.onWatch(p)),
      listen<Record<string, unknown>>(CONTROL_EVENT, (p) => this.onControl(p)),
      listen<{ sessionId?: unknown }>(OPEN_EVENT, (p) => {
        if (typeof p?.sessionId !== "string" || this.tabs.has(p.sessionId) || this.preQueue.has(p.sessionId)) return;
        const sessionId = p.sessionId;
        const waiting: QueuedMessage[] = [];
        this.preQueue.set(sessionId, waiting);
        // A tab that never comes (the session cannot run here) takes its messages with it.
        setTimeout(() => {
          if (this.preQueue.get(sessionId) === waiting) this.preQueue.delete(sessionId);
        }, OPEN_WAIT_MS);
      }),
    );
    this.ticker = setInterval(() => this.tick(), TICK_MS);
    void this.refreshLibrary().finally(() => this.engine.restore());
    this.changed();
  }

  stop(): void {
    for (const s of this.stops) s();
    this.stops = [];
    if (this.ticker !== null) clearInterval(this.ticker);
    this.ticker = null;
    this.engine.dispose();
    for (const tab of this.tabs.values()) tab.removeWatch?.();
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getSnapshot = (): OrchestratorSnapshot => this.snapshot;

  /** Takes a tab opened for a library session into the orchestration (an agent's open_session). */
  adopt(
    sessionId: string,
    key: string,
    facts: Partial<Pick<Tab, "title" | "provider" | "model" | "projectPath" | "awaitOutput">> = {},
  ): void {
    const existing = this.tabs.get(sessionId);
    if (existing?.key === key) return;
    existing?.removeWatch?.();
    const s = this.library.get(sessionId);
    const tab: Tab = {
      sessionId,
      key,
      title: facts.title ?? s?.title ?? "",
      provider: facts.provider ?? s?.provider_id ?? "",
      model: facts.model ?? s?.model ?? "",
      extraArgs: existing?.extraArgs ?? [],
      projectPath: facts.projectPath ?? s?.project_path ?? "",
      started: this.now(),
      firstOutput: false,
      awaitOutput: facts.awaitOutput ?? false,
      runningSince: null,
      rotating: false,
      contextPercent: existing?.contextPercent ?? null,
      ready: false,
      responding: false,
      turnStarted: 0,
      titleSays: null,
      titled: false,
      turnWorked: false,
      titleCarry: "",
      everCompleted: false,
      lastOutputAt: null,
      tail: "",
      turnText: "",
      bracketedPaste: false,
      queue: [...(existing?.queue ?? []), ...(this.preQueue.get(sessionId) ?? [])],
      paused: false,
      guardUntil: 0,
      stopReason: null,
      stopDetail: null,
      pendingPrompt: existing?.pendingPrompt ?? null,
      removeWatch: null,
      decoder: new TextDecoder(),
    };
    this.preQueue.delete(sessionId);
    // A tab that already runs may have drawn its prompt before this watch: its quiet counts from now.
    if (!tab.awaitOutput && this.terminals.session(key)?.state.status === "running") {
      tab.firstOutput = true;
      tab.lastOutputAt = this.now();
    }
    if (!s && !facts.title) void this.refreshLibrary().then(() => this.learnTitle(sessionId));
    tab.removeWatch =
      this.terminals.session(key)?.addWatch({ output: (chunk) => this.onOutput(tab, chunk), input: (data) => this.onInput(tab, data) }) ??
      null;
    this.tabs.set(sessionId, tab);
    this.tabKeys.set(sessionId, key);
    this.changed();
  }

  /** A person lets the next confirm-mode message of the session go. */
  release(sessionId: string, messageId: number): void {
    const m = this.tabs.get(sessionId)?.queue.find((q) => q.id === messageId);
    if (!m) return;
    m.released = true;
    this.changed();
  }

  private learnTitle(sessionId: string): void {
    const tab = this.tabs.get(sessionId);
    const s = this.library.get(sessionId);
    if (!tab || !s || tab.title !== "") return;
    tab.title = s.title;
    tab.provider ||= s.provider_id;
    tab.model ||= s.model;
    tab.projectPath ||= s.project_path ?? "";
    this.changed();
  }

  private async refreshLibrary(): Promise<void> {
    try {
      for (const s of await listSessions()) this.library.set(s.id, s);
    } catch {
      // Titles then come from the tabs alone.
    }
  }

  private async create(p: Record<string, unknown>): Promise<void> {
    const projectPath = typeof p.projectPath === "string" ? p.projectPath : "";
    const sessionId = typeof p.sessionId === "string" ? p.sessionId : "";
    if (projectPath === "" || sessionId === "") return;
    const prompt = typeof p.prompt === "string" ? p.prompt : null;
    const provider = typeof p.providerId === "string" && p.providerId !== "" ? p.providerId : "claude-code";
    const model = typeof p.model === "string" ? p.model : null;
    const cliArgs = typeof p.cliArgs === "string" ? p.cliArgs : "";
    const argv = Array.isArray(p.cliArgv) ? p.cliArgv.filter((a): a is string => typeof a === "string") : [];
    const given = typeof p.title === "string" ? p.title.trim() : "";
    const title = given !== "" ? given : prompt ? "自主会话" : "新会话";
    const session = await createLibrarySession({
      id: sessionId,
      title,
      project_path: projectPath,
      provider_id: provider,
      model,
      cli_args: cliArgs,
    });
    this.library.set(sessionId, session);
    const key = await startAgent(this.terminals, { id: provider, name: agentName(provider) }, projectPath, undefined, {
      extraArgs: argv,
      model: model ?? undefined,
      env: { BRINVEL_SESSION_ID: sessionId },
      rotation: this.rotationOf(sessionId),
    });
    this.adopt(sessionId, key, { title, provider, model: model ?? "", projectPath, awaitOutput: true });
    const tab = this.tabs.get(sessionId)!;
    tab.extraArgs = argv;
    if (prompt) tab.pendingPrompt = { text: prompt, submit: p.autoSubmit !== false };
  }

  private onEnqueue(p: Record<string, unknown>): void {
    const sessionId = typeof p?.sessionId === "string" ? p.sessionId : null;
    const message = typeof p?.message === "string" ? p.message : null;
    if (!sessionId || !message) return;
    const delay = typeof p.delaySec === "number" && p.delaySec > 0 ? p.delaySec : 0;
    const mode = p.mode === "confirm" ? "confirm" : "auto";
    const tab = this.tabs.get(sessionId);
    if (!tab) {
      // A tab being opened for it keeps the message until the agent is ready; otherwise it is dropped.
      const waiting = this.preQueue.get(sessionId);
      if (waiting) waiting.push(this.message(message, delay, mode));
      return;
    }
    if (p.interruptFirst === true && tab.responding) {
      this.terminals.session(tab.key)?.send("\x1b");
      tab.guardUntil = Number.POSITIVE_INFINITY;
    }
    this.enqueue(tab, message, delay, mode);
  }

  private async onWatch(p: WatchRequest): Promise<void> {
    // Titles of sessions started elsewhere since the window came up.
    const ids = Array.isArray(p?.watchSessionIds) ? p.watchSessionIds : [];
    if (ids.some((id) => typeof id === "string" && !this.library.has(id))) await this.refreshLibrary();
    this.engine.register(p);
  }

  private onControl(p: Record<string, unknown>): void {
    const sessionId = typeof p?.sessionId === "string" ? p.sessionId : null;
    const action = typeof p?.action === "string" ? p.action : null;
    const tab = sessionId ? this.tabs.get(sessionId) : undefined;
    if (!tab || !action) return;
    const terminal = this.terminals.session(tab.key);
    if (action === "key" && typeof p.key === "string" && KEYS[p.key]) terminal?.send(KEYS[p.key]!);
    else if (action === "interrupt") terminal?.send("\x1b");
    else if (action === "continue") this.enqueue(tab, "继续", 0, "auto");
    else if (action === "restart") void this.restart(tab).catch((e) => this.options.onError?.(e));
  }

  private async restart(tab: Tab): Promise<void> {
    await this.terminals.close(tab.key);
    const key = await startAgent(this.terminals, { id: tab.provider, name: agentName(tab.provider) }, tab.projectPath, undefined, {
      extraArgs: tab.extraArgs,
      model: tab.model || undefined,
      env: { BRINVEL_SESSION_ID: tab.sessionId },
      rotation: this.rotationOf(tab.sessionId),
    });
    this.adopt(tab.sessionId, key, { awaitOutput: true });
  }

  /**
   * A quota hit in the session's tab switches its profile: its watchers hold their wake-up meanwhile,
   * and after a switch the session goes on in the new tab, with its queue.
   */
  private rotationOf(sessionId: string): RotationObserver {
    return {
      started: () => {
        const tab = this.tabs.get(sessionId);
        if (tab) tab.rotating = true;
        this.engine.rotationStarted(sessionId);
      },
      ended: (switched, newKey) => {
        const tab = this.tabs.get(sessionId);
        if (tab) tab.rotating = false;
        if (switched && newKey && tab) {
          const { title, provider, model, projectPath, extraArgs } = tab;
          this.adopt(sessionId, newKey, { title, provider, model, projectPath, awaitOutput: true });
          this.tabs.get(sessionId)!.extraArgs = extraArgs;
        }
        this.engine.rotationEnded(sessionId, switched);
      },
    };
  }

  private message(text: string, delaySec: number, mode: "auto" | "confirm"): QueuedMessage {
    return { id: this.nextMessage++, text, dueAt: this.now() + delaySec * 1000, mode, released: false };
  }

  private enqueue(tab: Tab, text: string, delaySec: number, mode: "auto" | "confirm"): void {
    tab.queue.push(this.message(text, delaySec, mode));
    this.changed();
  }

  /**
   * Queues a message the window wrote itself (a wake-up, which carries other sessions' titles, labels and
   * screen lines): it is typed only as the back end writes it for the agent, so that none of its lines puts
   * the agent into its shell or command mode. Without that form it is never typed.
   */
  private enqueueTyped(tab: Tab, text: string): void {
    const message = { ...this.message(text, 0, "auto"), held: true };
    tab.queue.push(message);
    this.changed();
    typedAgentPrompt(tab.provider, text).then(
      (typed) => {
        message.text = typed;
        message.held = false;
        this.changed();
      },
      (e: unknown) => {
        for (const each of this.tabs.values()) each.queue = each.queue.filter((m) => m !== message);
        this.options.onError?.(e);
        this.changed();
      },
    );
  }

  private onOutput(tab: Tab, chunk: Uint8Array): void {
    const raw = tab.decoder.decode(chunk, { stream: true });
    if (raw.includes("\x1b[?2004h")) tab.bracketedPaste = true;
    if (raw.includes("\x1b[?2004l")) tab.bracketedPaste = false;
    this.readTitle(tab, raw);
    const plain = raw.replace(ANSI, "");
    tab.tail = (tab.tail + plain).slice(-TAIL_CHARS);
    tab.turnText = (tab.turnText + plain).slice(-TAIL_CHARS);
    tab.lastOutputAt = this.now();
    tab.firstOutput = true;
    const used = contextUse(plain);
    if (used !== null && used !== tab.contextPercent) {
      tab.contextPercent = used;
      this.changed();
    }
    if (!tab.responding && tab.ready && (BUSY.test(plain) || tab.titleSays === "working")) this.beginTurn(tab);
  }

  private readTitle(tab: Tab, raw: string): void {
    const text = tab.titleCarry + raw;
    const open = text.lastIndexOf("\x1b]");
    // eslint-disable-next-line no-control-regex
    tab.titleCarry = open >= 0 && !/\x07|\x1b\\/.test(text.slice(open + 2)) ? text.slice(open, open + TITLE_CARRY) : "";
    for (const state of titleStates(text)) {
      tab.titleSays = state;
      if (state !== null) tab.titled = true;
      // A turn short enough to start and end within one chunk still counts as worked.
      if (state === "working" && tab.responding) tab.turnWorked = true;
    }
  }

  /** A queue paused after a lost login goes on once a person presses Enter in the tab (after logging in again). */
  private onInput(tab: Tab, data: string): void {
    if (!tab.paused || !data.includes("\r")) return;
    tab.paused = false;
    this.changed();
  }

  private beginTurn(tab: Tab): void {
    tab.responding = true;
    tab.turnStarted = this.now();
    tab.turnWorked = tab.titleSays === "working";
    tab.turnText = "";
    tab.stopReason = null;
    tab.stopDetail = null;
    this.engine.sessionStarted(tab.sessionId);
    this.changed();
  }

  private endTurn(tab: Tab, reason?: { reason: string; detail: string | null }): void {
    const stop = reason ?? classifyStop(tab.turnText);
    tab.responding = false;
    tab.everCompleted = true;
    tab.stopReason = stop.reason;
    tab.stopDetail = stop.detail;
    tab.paused = stop.reason === "auth-expired";
    if (tab.guardUntil === Number.POSITIVE_INFINITY) tab.guardUntil = this.now() + INTERRUPT_GUARD_MS;
    this.engine.sessionStopped(tab.sessionId);
    this.changed();
  }

  /**
   * Types `text` into the tab and presses Enter after a pause (unless `submit` is false). Where the
   * agent takes a paste, the text is pasted, the one form in which none of its characters is read
   * as a key: OpenCode reads every key of a burst as if its cursor were still where the burst began,
   * so a "!" anywhere in a prompt typed at an empty input switches it to its shell and Enter runs the prompt.
   */
  private type(tab: Tab, text: string, submit: boolean): void {
    const terminal = this.terminals.session(tab.key);
    if (!terminal) return;
    terminal.send(tab.bracketedPaste ? `\x1b[200~${text}\x1b[201~` : text);
    if (!submit) return;
    this.beginTurn(tab);
    setTimeout(() => terminal.send("\r"), SUBMIT_GAP_MS);
  }

  private tick(): void {
    const now = this.now();
    for (const tab of [...this.tabs.values()]) {
      const view = this.terminals.session(tab.key)?.state;
      if (!view) {
        if (!tab.rotating) this.close(tab);
        continue;
      }
      if (view.status === "exited" || view.status === "failed") {
        // The agent's program ended: whatever it was doing, it stopped, and nothing more can be typed into it.
        tab.ready = false;
        if (tab.stopReason !== "crashed") this.endTurn(tab, { reason: "crashed", detail: null });
        continue;
      }
      if (view.status === "starting") continue;
      // A tab taken over may run a program that draws nothing at all: it is ready after a longer silence.
      tab.runningSince ??= now;
      if (!tab.firstOutput && !tab.awaitOutput && now - tab.runningSince >= SILENT_READY_MS) {
        tab.firstOutput = true;
        tab.lastOutputAt = now - READY_QUIET_MS;
      }
      const quietFor = tab.lastOutputAt === null ? 0 : now - tab.lastOutputAt;
      if (!tab.ready && quietFor >= READY_QUIET_MS) {
        tab.ready = true;
        if (tab.pendingPrompt) {
          const { text, submit } = tab.pendingPrompt;
          tab.pendingPrompt = null;
          this.type(tab, text, submit);
        }
        this.changed();
      }
      if (tab.responding && this.turnOver(tab, now, quietFor)) this.endTurn(tab);
      this.pump(tab, now);
    }
  }

  private turnOver(tab: Tab, now: number, quietFor: number): boolean {
    if (tab.titled && tab.turnWorked && tab.titleSays === "waiting") return true;
    const quiet = tab.titled ? TURN_STALL_MS : TURN_QUIET_MS;
    return now - tab.turnStarted >= TURN_QUIET_MS && (tab.lastOutputAt === null ? now - tab.turnStarted >= quiet : quietFor >= quiet);
  }

  private pump(tab: Tab, now: number): void {
    if (!tab.ready || tab.responding || tab.paused || now < tab.guardUntil) return;
    const next = tab.queue[0];
    if (!next || next.held || next.dueAt > now || (next.mode === "confirm" && !next.released)) return;
    tab.queue.shift();
    this.type(tab, next.text, true);
  }

  private close(tab: Tab): void {
    tab.removeWatch?.();
    this.tabs.delete(tab.sessionId);
    if (this.tabKeys.get(tab.sessionId) === tab.key) this.tabKeys.delete(tab.sessionId);
    this.engine.tabClosed(tab.sessionId);
    this.changed();
  }

  private changed(): void {
    const now = this.now();
    const report: RuntimeReport = {
      sessions: [...this.tabs.values()].map((tab) => ({
        sessionId: tab.sessionId,
        alive: true,
        responding: tab.responding,
        queued: tab.queue.length,
        paused: tab.paused,
        everCompleted: tab.everCompleted,
        stopReason: tab.responding ? null : tab.stopReason,
        stopDetail: tab.responding ? null : tab.stopDetail,
        idleSec: tab.lastOutputAt === null ? null : Math.round((now - tab.lastOutputAt) / 1000),
        contextPercent: tab.contextPercent,
      })),
      ...this.engine.report(),
    };
    const comparable = JSON.stringify({ ...report, sessions: report.sessions.map((s) => ({ ...s, idleSec: null })) });
    this.snapshot = {
      sessions: [...this.tabs.values()].map((tab) => ({
        sessionId: tab.sessionId,
        title: tab.title,
        provider: tab.provider,
        state: tab.responding
          ? "running"
          : !tab.ready && !tab.everCompleted
            ? "starting"
            : !tab.stopReason || tab.stopReason === "finished"
              ? "idle"
              : tab.stopReason,
        queued: [...tab.queue],
      })),
      watchers: report.watchers as WatcherView[],
      events: this.engine.report().watcherEvents,
    };
    for (const cb of [...this.listeners]) cb();
    if (comparable === this.lastReport) return;
    this.lastReport = comparable;
    // A report the back end did not take changes nothing here; agents then see the previous one.
    void reportSessionRuntime(report).catch(() => undefined);
  }
}
