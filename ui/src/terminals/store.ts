import { describeError, type ErrorDescription } from "../errors/errorText";
import { listenEvent, type Unlisten } from "../ipc/events";
import { directoryExists, homeDirectory } from "../api/system";
import { getDefaultShell, getPtyEnv, ptyListActive } from "../api/terminals";
import type { ScreenFactory } from "./screen";
import { TerminalSession, type ExistingTerminal, type SessionView, type SpawnRequest } from "./session";

export interface TerminalsSnapshot {
  readonly tabs: readonly SessionView[];
  readonly activeKey: string | null;
  /** The terminal service is gone for good: no terminal can be used any more. */
  readonly hostLost: boolean;
  /** A failure that belongs to no open tab (a kill that failed after its tab closed). */
  readonly error: ErrorDescription | null;
  readonly newTerminalOpen: boolean;
  /** The bottom panel is folded to its bar. */
  readonly collapsed: boolean;
}

/** An agent a tab was started to run: its folder and, when it resumed one, its conversation. */
export interface AgentRun {
  providerId: string;
  projectPath: string;
  /** The agent's own id of the conversation; null for a new one until the agent names it. */
  sessionRef: string | null;
  title: string;
  /** When the program started it (ms since the epoch), for a launch's new conversation. */
  startedAt?: number;
}

export interface ShellCommand {
  file: string;
  args: string[];
}

// Used only when the back end cannot say which shell to start.
const FALLBACK_SHELL: ShellCommand = { file: "bash", args: [] };
const FALLBACK_ENV: Record<string, string> = { TERM: "xterm-256color", COLORTERM: "truecolor" };

function isTextMap(value: unknown): value is Record<string, string> {
  return (
    value !== null &&
    typeof value === "object" &&
    !Array.isArray(value) &&
    Object.values(value as object).every((v) => typeof v === "string")
  );
}

/** The user's shell as the back end reports it. */
export async function defaultShell(): Promise<ShellCommand> {
  try {
    const reply = await getDefaultShell();
    if (Array.isArray(reply) && typeof reply[0] === "string" && reply[0] !== "" && Array.isArray(reply[1])) {
      const args = (reply[1] as unknown[]).filter((a): a is string => typeof a === "string");
      return { file: reply[0], args };
    }
  } catch {
    // Fall through to the plain shell.
  }
  return FALLBACK_SHELL;
}

/** The variables every new terminal gets (terminal type, colour support, the shell). */
export async function terminalEnv(): Promise<Record<string, string>> {
  try {
    const reply = await getPtyEnv();
    if (isTextMap(reply)) return { ...reply };
  } catch {
    // Fall through to the two variables a terminal cannot do without.
  }
  return { ...FALLBACK_ENV };
}

/** The live terminals from `pty_list_active`: pairs of terminal id and session id (null when it has none). */
export function parseActiveList(reply: unknown): Array<{ pid: number; sessionId: string | null }> | null {
  if (!Array.isArray(reply)) return null;
  const entries: Array<{ pid: number; sessionId: string | null }> = [];
  for (const entry of reply) {
    if (!Array.isArray(entry) || !Number.isInteger(entry[0]) || (entry[0] as number) < 0) return null;
    const sessionId: unknown = entry[1] ?? null;
    if (sessionId !== null && typeof sessionId !== "string") return null;
    entries.push({ pid: entry[0] as number, sessionId });
  }
  return entries;
}

// Session ids this window gives the terminals it starts; they mean nothing to the user.
const OWN_SESSION_ID = /^term-/;

/** Where the titles of this window's terminals are kept, so that a restarted window names them again. */
export const TERMINAL_TITLES_KEY = "terminal-titles";

function readTitles(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(TERMINAL_TITLES_KEY) ?? "{}");
    return isTextMap(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

function writeTitles(titles: Record<string, string>): void {
  try {
    localStorage.setItem(TERMINAL_TITLES_KEY, JSON.stringify(titles));
  } catch {
    // Without storage, titles last as long as the window.
  }
}

function restoredTitle(pid: number, sessionId: string | null, titles: Record<string, string>): string {
  if (sessionId && titles[sessionId]) return titles[sessionId];
  return sessionId && !OWN_SESSION_ID.test(sessionId) ? sessionId : `#${pid}`;
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return path.startsWith("/") ? "/" : path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/**
 * The open terminals of the main window, shared by the terminal view, the
 * bottom panel and every view that opens a terminal. Lives outside React so
 * that terminals keep running and reading while views come and go.
 */
export class TerminalStore {
  private readonly sessions = new Map<string, TerminalSession>();
  /** What agent each tab runs, by tab key (tabs started through an agent launch). */
  private readonly agentRuns = new Map<string, AgentRun>();
  /** Every agent this run started in a tab, kept after its tab closed. */
  private readonly launched: AgentRun[] = [];
  private readonly listeners = new Set<() => void>();
  private stops: Unlisten[] = [];
  /** Counts starts, so that an answer meant for an earlier start is dropped. */
  private generation = 0;
  private nextKey = 1;
  private home: Promise<string | null> | null = null;
  private snapshot: TerminalsSnapshot = {
    tabs: [],
    activeKey: null,
    hostLost: false,
    error: null,
    newTerminalOpen: false,
    collapsed: false,
  };

  constructor(private readonly createScreen: ScreenFactory) {}

  start(): void {
    if (this.stops.length > 0) return;
    this.stops.push(
      listenEvent("pty-host-gap", (gap) => {
        for (const session of this.sessions.values()) {
          if (session.sessionId !== gap.session_id) continue;
          session.addGap({ requested: gap.requested_offset, actual: gap.actual_offset, missed: gap.missed_bytes });
        }
      }),
      listenEvent("pty-host-lost", () => this.set({ hostLost: true })),
    );
    void this.restore(++this.generation);
  }

  /**
   * Shows again the terminals that outlived the previous window: one tab per
   * live terminal that has none yet, redrawn from the back end's snapshot.
   */
  private async restore(generation: number): Promise<void> {
    let reply: unknown;
    try {
      reply = await ptyListActive();
    } catch (e) {
      if (generation === this.generation && this.stops.length > 0) {
        this.set({ error: describeError(e) });
      }
      return;
    }
    if (generation !== this.generation || this.stops.length === 0) return;
    const live = parseActiveList(reply);
    if (!live) return;
    const titles = readTitles();
    // Titles of terminals that ended while no window showed them are dropped.
    const kept: Record<string, string> = {};
    for (const { sessionId } of live) if (sessionId && titles[sessionId]) kept[sessionId] = titles[sessionId];
    for (const session of this.sessions.values()) if (titles[session.sessionId]) kept[session.sessionId] = titles[session.sessionId]!;
    writeTitles(kept);
    for (const { pid, sessionId } of live) {
      const known = [...this.sessions.values()].some(
        (s) => s.state.pid === pid || (sessionId !== null && s.sessionId === sessionId),
      );
      if (known) continue;
      this.adopt({ title: restoredTitle(pid, sessionId, kept), pid, sessionId });
    }
  }

  private adopt(terminal: ExistingTerminal): void {
    const key = `t${this.nextKey++}`;
    const session = new TerminalSession(key, terminal, this.createScreen, () => this.set({}));
    this.sessions.set(key, session);
    // The user may already be working in a tab of their own; leave it in front.
    this.set({ activeKey: this.snapshot.activeKey ?? key });
    void session.start();
  }

  /** Shows a terminal the back end already runs (a project task's) in front: its tab, or a new one. */
  attach(terminal: ExistingTerminal): string {
    for (const [key, session] of this.sessions) {
      if (session.state.pid === terminal.pid) {
        this.activate(key);
        return key;
      }
    }
    const key = `t${this.nextKey++}`;
    const session = new TerminalSession(key, terminal, this.createScreen, () => this.set({}));
    this.sessions.set(key, session);
    this.set({ activeKey: key, collapsed: false });
    void session.start();
    return key;
  }

  /** Stops listening and ends every terminal (the main window is going away). */
  stop(): void {
    for (const stop of this.stops) stop();
    this.stops = [];
    this.generation++;
    const open = [...this.sessions.values()];
    this.sessions.clear();
    for (const session of open) void session.close();
    this.set({ activeKey: null });
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getSnapshot = (): TerminalsSnapshot => this.snapshot;

  private set(change: Partial<TerminalsSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change, tabs: [...this.sessions.values()].map((s) => s.state) };
    for (const cb of [...this.listeners]) cb();
  }

  /** Records that tab `key` runs an agent (its process lives as long as the tab's program runs). */
  markAgent(key: string, run: AgentRun): void {
    if (!this.sessions.has(key)) return;
    this.agentRuns.set(key, run);
    this.launched.push(run);
  }

  /** The agents this run started in tabs, whether they still run or not. */
  launchedAgents(): readonly AgentRun[] {
    return this.launched;
  }

  /** The agents whose tab's program is running now. */
  runningAgents(): AgentRun[] {
    const out: AgentRun[] = [];
    for (const [key, run] of this.agentRuns) {
      const status = this.sessions.get(key)?.state.status;
      if (status === "running" || status === "starting") out.push(run);
    }
    return out;
  }

  session(key: string): TerminalSession | undefined {
    return this.sessions.get(key);
  }

  /** Opens a new tab running `request` and makes it the active one. */
  open(request: SpawnRequest): string {
    const key = `t${this.nextKey++}`;
    const session = new TerminalSession(key, request, this.createScreen, () => this.set({}));
    this.sessions.set(key, session);
    writeTitles({ ...readTitles(), [session.sessionId]: request.title });
    this.set({ activeKey: key, collapsed: false });
    void session.start();
    return key;
  }

  /** Renames a tab; the name is kept for a restarted window. A blank name changes nothing. */
  rename(key: string, title: string): void {
    const session = this.sessions.get(key);
    const name = title.trim();
    if (!session || name === "") return;
    session.rename(name);
    writeTitles({ ...readTitles(), [session.sessionId]: name });
  }

  /** Resolves once the tab's program runs or failed to start (undefined when the tab is gone). */
  whenStarted(key: string): Promise<SessionView | undefined> {
    return new Promise((resolve) => {
      const check = () => {
        const state = this.sessions.get(key)?.state;
        if (state && state.status === "starting") return false;
        stop();
        resolve(state);
        return true;
      };
      const stop = this.subscribe(() => void check());
      check();
    });
  }

  /** Waits for the tab's start; a start that failed takes the tab away and answers why (else null). */
  async startFailure(key: string): Promise<ErrorDescription | null> {
    const state = await this.whenStarted(key);
    if (state?.status !== "failed" || !state.error) return null;
    void this.close(key);
    return state.error;
  }

  /** Opens the user's shell in `cwd` (absent: where the back end starts it). */
  async openShell(cwd?: string): Promise<string> {
    const [shell, env] = await Promise.all([defaultShell(), terminalEnv()]);
    const title = cwd ? baseName(cwd) : baseName(shell.file);
    return this.open({ title, file: shell.file, args: shell.args, env, cwd });
  }

  /**
   * Opens the login shell of a connected SSH host, in `cwd` on the host when
   * given, inside the tmux session `tmuxSession` when given (so the shell
   * outlives the connection, and a later tab of that name finds it as it was).
   */
  openRemoteShell(hostId: string, hostName: string, options: { cwd?: string; tmuxSession?: string } = {}): string {
    const where = options.cwd ? baseName(options.cwd) : (options.tmuxSession ?? "~");
    return this.open({
      title: `${hostName}: ${where}`,
      file: "",
      args: [],
      env: {},
      cwd: options.cwd,
      remote: { hostId, tmuxSession: options.tmuxSession },
    });
  }

  async close(key: string): Promise<void> {
    const session = this.sessions.get(key);
    if (!session) return;
    const keys = [...this.sessions.keys()];
    const index = keys.indexOf(key);
    this.sessions.delete(key);
    this.agentRuns.delete(key);
    const titles = readTitles();
    delete titles[session.sessionId];
    writeTitles(titles);
    let activeKey = this.snapshot.activeKey;
    if (activeKey === key) {
      const rest = keys.filter((k) => k !== key);
      activeKey = rest.length > 0 ? rest[Math.min(index, rest.length - 1)]! : null;
    }
    this.set({ activeKey });
    const failure = await session.close();
    if (failure) this.set({ error: failure });
  }

  closeActive(): void {
    if (this.snapshot.activeKey) void this.close(this.snapshot.activeKey);
  }

  activate(key: string): void {
    if (!this.sessions.has(key)) return;
    this.set({ activeKey: key, collapsed: false });
  }

  /** Moves to the next (1) or previous (-1) tab, wrapping around. */
  cycle(step: 1 | -1): void {
    const keys = [...this.sessions.keys()];
    if (keys.length === 0) return;
    const at = this.snapshot.activeKey ? keys.indexOf(this.snapshot.activeKey) : -1;
    const next = keys[(at + step + keys.length) % keys.length]!;
    this.activate(next);
  }

  clearNotices(key: string): void {
    this.sessions.get(key)?.clearNotices();
  }

  /** Shows a note in the tab (what was done with its program), until dismissed. */
  note(key: string, note: ErrorDescription): void {
    this.sessions.get(key)?.setNote(note);
  }

  dismissError(): void {
    this.set({ error: null });
  }

  /** Gives the keyboard to a terminal's screen. */
  focus(key: string): void {
    this.sessions.get(key)?.focus();
  }

  setNewTerminalOpen(open: boolean): void {
    this.set({ newTerminalOpen: open });
  }

  setCollapsed(collapsed: boolean): void {
    this.set({ collapsed });
  }

  /**
   * Whether a shell can start in `path`: false only when the back end says
   * the directory is not there; a failed question leaves the answer to the start.
   */
  async directoryUsable(path: string): Promise<boolean> {
    try {
      return await directoryExists(path);
    } catch {
      return true;
    }
  }

  /** The user's home directory, asked once; null when the shell cannot tell. */
  homeDirectory(): Promise<string | null> {
    this.home ??= homeDirectory();
    return this.home;
  }
}
