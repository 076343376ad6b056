import {
  ptyExitStatus,
  ptyKill,
  ptyRead,
  ptyResize,
  ptySnapshot,
  ptySpawn,
  ptyWrite,
  remotePtyKill,
  remotePtyRead,
  remotePtyResize,
  remotePtySpawn,
  remotePtyWrite,
} from "../api/terminals";
import { describeError, type ErrorDescription } from "../errors/errorText";
import type { MessageKey } from "../i18n";
import { InvokeError } from "../ipc/invoke";
import type { CellSize, Screen, ScreenFactory } from "./screen";

/** What to start in a terminal. */
export interface SpawnRequest {
  title: string;
  file: string;
  args: string[];
  env: Record<string, string>;
  /** Working directory; absent lets the back end choose. */
  cwd?: string;
  /** A shell on a connected SSH host instead of this computer (`file` and `args` are then unused). */
  remote?: RemoteTarget;
  /** Sees the program's output and the user's typing as they pass (an agent's quota watch). */
  watch?: TerminalWatch;
}

export interface TerminalWatch {
  output(chunk: Uint8Array): void;
  input(data: string): void;
}

export interface RemoteTarget {
  hostId: string;
  /** Keeps the shell in this tmux session on the host, so it outlives the connection. */
  tmuxSession?: string;
}

// What a terminal is asked through: the local terminal service or a host's.
interface PtyOps {
  read(pid: number): Promise<Uint8Array>;
  write(pid: number, data: string): Promise<unknown>;
  resize(pid: number, cols: number, rows: number): Promise<unknown>;
  kill(pid: number): Promise<unknown>;
}
const LOCAL_OPS: PtyOps = { read: ptyRead, write: ptyWrite, resize: ptyResize, kill: ptyKill };
const REMOTE_OPS: PtyOps = { read: remotePtyRead, write: remotePtyWrite, resize: remotePtyResize, kill: remotePtyKill };

/** A terminal the back end already runs (it outlived an earlier window), to be shown again. */
export interface ExistingTerminal {
  title: string;
  pid: number;
  /** The back end's name for it, when it has one. */
  sessionId: string | null;
}

/** Output the terminal service could not deliver after it lost its connection. */
export interface GapNotice {
  requested: number;
  actual: number;
  missed: number;
}

export type SessionStatus = "starting" | "running" | "exited" | "failed";

export interface SessionView {
  readonly key: string;
  readonly title: string;
  readonly status: SessionStatus;
  readonly pid: number | null;
  readonly exitCode: number | null;
  /** The latest failure of this terminal. */
  readonly error: ErrorDescription | null;
  readonly gaps: readonly GapNotice[];
  /** What the program around the terminal did with it (an agent switched to another profile). */
  readonly note: ErrorDescription | null;
}

const DEFAULT_SIZE: CellSize = { cols: 80, rows: 24 };
/** Pause after an empty read, so a back end that answers "nothing" at once is not asked in a tight loop. */
const EMPTY_READ_PAUSE_MS = 200;
const BACKOFF_FIRST_MS = 250;
const BACKOFF_MAX_MS = 5000;

// Back ends that keep no screen of their own cannot redraw a terminal; its new output still shows.
const NO_SNAPSHOT = "snapshot not supported by this backend";

// The terminal is no longer known to the back end (it was killed, or its exit was collected).
const GONE = /^(Unavailable pid|Unavailable remote pty id|pty id \d+ not found)$/;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Splits a `pty_snapshot` answer: the size it was drawn at (two little-endian
 * 16-bit numbers, columns then rows) and the bytes that redraw it.
 */
export function parseSnapshot(frame: Uint8Array): { size: CellSize; data: Uint8Array } | null {
  if (frame.length < 4) return null;
  return {
    size: { cols: frame[0]! | (frame[1]! << 8), rows: frame[2]! | (frame[3]! << 8) },
    data: frame.subarray(4),
  };
}

/** The failure's text, to tell the back end's known answers apart; never shown as it is. */
function message(e: unknown): string {
  return e instanceof InvokeError || e instanceof Error ? e.message : String(e);
}

// The system's error numbers a start in a bad directory ends with, as the
// terminal service reports them ("... (os error 2)").
const DIRECTORY_ERRORS: Readonly<Record<string, MessageKey>> = {
  "2": "terminals.cwd.missing",
  "20": "terminals.cwd.notDirectory",
  "13": "terminals.cwd.denied",
};

/**
 * What a person reads when a program could not be started in `cwd`: the
 * system's number turned into words about the directory; any other failure
 * as `describeError` has it.
 */
export function spawnFailure(e: unknown, request: { cwd?: string; file: string }): ErrorDescription {
  const number = /\(os error (\d+)\)\s*$/.exec(message(e))?.[1];
  const key = number === undefined ? undefined : DIRECTORY_ERRORS[number];
  if (key && request.cwd) return { key, vars: { path: request.cwd, file: request.file } };
  return describeError(e);
}

function newSessionId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return `term-${c.randomUUID()}`;
  return `term-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

/**
 * One terminal tab: the program in the back end's pseudo-terminal and the
 * screen that shows it. Output is pulled with `pty_read`, one call after the
 * other, each of which may wait on the back end; nothing here ever blocks the
 * page. Keys are written in the order typed, one `pty_write` at a time.
 */
export class TerminalSession {
  readonly key: string;
  /** Our name for the terminal at the back end; the terminal service reports lost output under it. */
  readonly sessionId: string;
  private view: SessionView;
  private screen: Screen | null = null;
  private parent: HTMLElement | null = null;
  private closed = false;
  private exited = false;
  private exitSeen!: () => void;
  private readonly exitKnown = new Promise<void>((resolve) => (this.exitSeen = resolve));
  private pendingInput = "";
  private writing = false;
  private wantedSize: CellSize | null = null;
  private sentSize: CellSize | null = null;
  private resizing = false;
  private readonly ops: PtyOps;
  private readonly remote: boolean;
  private readonly watches: TerminalWatch[] = [];

  constructor(
    key: string,
    private readonly source: SpawnRequest | ExistingTerminal,
    private readonly createScreen: ScreenFactory,
    private readonly onChange: () => void,
  ) {
    this.key = key;
    this.sessionId = "pid" in source ? (source.sessionId ?? "") : newSessionId();
    this.view = { key, title: source.title, status: "starting", pid: null, exitCode: null, error: null, gaps: [], note: null };
    if (!("pid" in source) && source.watch) this.watches.push(source.watch);
    this.remote = !("pid" in source) && source.remote !== undefined;
    this.ops = this.remote ? REMOTE_OPS : LOCAL_OPS;
  }

  get state(): SessionView {
    return this.view;
  }

  private update(change: Partial<SessionView>): void {
    if (this.closed) return;
    this.view = { ...this.view, ...change };
    this.onChange();
  }

  async start(): Promise<void> {
    let screen: Screen;
    try {
      screen = await this.createScreen();
    } catch (e) {
      this.update({ status: "failed", error: describeError(e) });
      return;
    }
    if (this.closed) {
      screen.dispose();
      return;
    }
    this.screen = screen;
    screen.onInput((data) => this.send(data));
    screen.onError((e) => this.update({ error: describeError(e) }));
    if (this.parent) screen.attach(this.parent);

    let pid: number;
    if ("pid" in this.source) {
      pid = this.source.pid;
      if (!(await this.repaint(pid, screen))) return;
    } else {
      const request = this.source;
      const size = screen.fit() ?? DEFAULT_SIZE;
      this.sentSize = size;
      try {
        pid = request.remote
          ? await remotePtySpawn({
              hostId: request.remote.hostId,
              command: "@LOGIN_SHELL@",
              cwd: request.cwd ?? null,
              cols: size.cols,
              rows: size.rows,
              env: request.env,
              tmuxSession: request.remote.tmuxSession ?? null,
              sessionId: this.sessionId,
            })
          : await ptySpawn({
              file: request.file,
              args: request.args,
              cols: size.cols,
              rows: size.rows,
              cwd: request.cwd ?? null,
              env: request.env,
              sessionId: this.sessionId,
            });
      } catch (e) {
        this.update({ status: "failed", error: request.remote ? describeError(e) : spawnFailure(e, request) });
        return;
      }
      if (this.closed) {
        // The tab went away while the program was starting.
        this.ops.kill(pid).catch(() => undefined);
        return;
      }
    }
    this.update({ status: "running", pid });
    // A host's terminal has no exit status: its end is the end of its output.
    if (!this.remote) void this.watchExit(pid);
    void this.readLoop(pid);
    // The screen may have been shown, and so resized, while the spawn was under way.
    this.fit();
    if (this.parent) screen.focus();
  }

  /**
   * Redraws a terminal that was running before this window: its scroll-back and
   * screen as the back end holds them. The back end hands `pty_read` only what
   * the program writes after the terminal was listed, so reading starts after
   * this without showing anything twice. Answers false when the tab is done for.
   */
  private async repaint(pid: number, screen: Screen): Promise<boolean> {
    // Drawn at our size when the screen is shown, so the redraw fits it.
    const size = screen.fit();
    if (size) {
      try {
        await ptyResize(pid, size.cols, size.rows);
        this.sentSize = size;
      } catch {
        // The snapshot below tells whether the terminal is still there.
      }
    }
    if (this.closed) return false;
    try {
      const frame = parseSnapshot(await ptySnapshot(pid));
      if (this.closed) return false;
      if (frame) {
        this.sentSize ??= frame.size;
        screen.write(frame.data);
      }
    } catch (e) {
      if (this.closed) return false;
      const text = message(e);
      if (GONE.test(text)) {
        this.exited = true;
        this.exitSeen();
        this.update({ status: "exited" });
        return false;
      }
      if (text !== NO_SNAPSHOT) this.update({ error: describeError(e) });
    }
    return true;
  }

  private async readLoop(pid: number): Promise<void> {
    let backoff = 0;
    while (!this.closed) {
      const exitedBefore = this.exited;
      let chunk: Uint8Array;
      try {
        chunk = await this.ops.read(pid);
      } catch (e) {
        if (this.closed) return;
        const text = message(e);
        if (text === "EOF" || GONE.test(text)) {
          if (this.remote) this.ended();
          return;
        }
        if (text === "read timeout") {
          // Nothing arrived within the back end's wait; ask again unless the program is gone.
          if (this.exited) return;
          continue;
        }
        this.update({ error: describeError(e) });
        backoff = Math.min(Math.max(backoff * 2, BACKOFF_FIRST_MS), BACKOFF_MAX_MS);
        await sleep(backoff);
        continue;
      }
      if (this.closed) return;
      backoff = 0;
      if (chunk.length === 0) {
        // An empty answer after the exit was known means everything buffered has been read.
        if (exitedBefore) return;
        await Promise.race([this.exitKnown, sleep(EMPTY_READ_PAUSE_MS)]);
        continue;
      }
      this.screen?.write(chunk);
      for (const watch of this.watches) watch.output(chunk);
    }
  }

  /** The host's shell ended, or its connection went (a tmux session lives on). */
  private ended(): void {
    this.exited = true;
    this.pendingInput = "";
    this.exitSeen();
    this.update({ status: "exited" });
  }

  private async watchExit(pid: number): Promise<void> {
    try {
      const code = await ptyExitStatus(pid);
      this.exited = true;
      this.pendingInput = "";
      this.update({ status: "exited", exitCode: code });
    } catch (e) {
      if (this.closed) return;
      const text = message(e);
      if (GONE.test(text)) {
        this.exited = true;
        this.update({ status: "exited" });
      } else {
        this.update({ error: describeError(e) });
      }
    } finally {
      this.exitSeen();
    }
  }

  /** Lets one more observer see the output and the typing from now on (an orchestrated agent's tab); the function removes it. */
  addWatch(watch: TerminalWatch): () => void {
    this.watches.push(watch);
    return () => {
      const at = this.watches.indexOf(watch);
      if (at >= 0) this.watches.splice(at, 1);
    };
  }

  /** Sends typed text; calls are queued so the program receives keys in the order they were typed. */
  send(data: string): void {
    if (this.closed || this.exited || this.view.pid === null || data === "") return;
    for (const watch of this.watches) watch.input(data);
    this.pendingInput += data;
    if (!this.writing) void this.flushInput(this.view.pid);
  }

  private async flushInput(pid: number): Promise<void> {
    this.writing = true;
    while (this.pendingInput !== "" && !this.closed && !this.exited) {
      const data = this.pendingInput;
      this.pendingInput = "";
      try {
        await this.ops.write(pid, data);
      } catch (e) {
        if (!this.closed && !this.exited && !GONE.test(message(e))) this.update({ error: describeError(e) });
      }
    }
    this.writing = false;
  }

  /** Shows the screen in `parent` (the active tab's area). */
  /** Finds text in this terminal's scrollback; false when it is nowhere (or no screen shows yet). */
  find(query: string, direction: "next" | "previous"): boolean {
    return this.screen?.find?.(query, direction) ?? false;
  }

  clearFind(): void {
    this.screen?.clearFind?.();
  }

  /** The tab's name, as the person chose it. */
  rename(title: string): void {
    this.update({ title });
  }

  attach(parent: HTMLElement): void {
    this.parent = parent;
    if (!this.screen) return;
    this.screen.attach(parent);
    this.fit();
    this.screen.focus();
  }

  detach(parent: HTMLElement): void {
    if (this.parent !== parent) return;
    this.parent = null;
    this.screen?.detach();
  }

  focus(): void {
    this.screen?.focus();
  }

  /** Fits the screen to its area and tells the program its new size. */
  fit(): void {
    const size = this.screen?.fit();
    if (!size) return;
    this.wantedSize = size;
    const pid = this.view.pid;
    if (pid !== null && this.view.status === "running" && !this.resizing) void this.flushResize(pid);
  }

  private async flushResize(pid: number): Promise<void> {
    this.resizing = true;
    // Only the latest size matters; sizes wanted while a call is under way are merged.
    while (this.wantedSize && !this.closed && !this.exited) {
      const size = this.wantedSize;
      this.wantedSize = null;
      if (this.sentSize && this.sentSize.cols === size.cols && this.sentSize.rows === size.rows) continue;
      try {
        await this.ops.resize(pid, size.cols, size.rows);
        this.sentSize = size;
      } catch (e) {
        if (!this.closed && !this.exited && !GONE.test(message(e))) this.update({ error: describeError(e) });
      }
    }
    this.resizing = false;
  }

  addGap(gap: GapNotice): void {
    this.update({ gaps: [...this.view.gaps, gap] });
  }

  clearNotices(): void {
    this.update({ gaps: [], error: null, note: null });
  }

  setNote(note: ErrorDescription | null): void {
    this.update({ note });
  }

  /**
   * Ends the terminal: stops reading, drops the screen and kills the program.
   * Resolves with the failure when the kill failed for another reason than
   * the terminal being gone already, else with null.
   */
  async close(): Promise<ErrorDescription | null> {
    if (this.closed) return null;
    this.closed = true;
    this.exitSeen();
    this.screen?.dispose();
    this.screen = null;
    const pid = this.view.pid;
    // A program that has exited is still held by some back ends until it is killed.
    if (pid === null) return null;
    try {
      await this.ops.kill(pid);
      return null;
    } catch (e) {
      const text = message(e);
      return GONE.test(text) ? null : describeError(e);
    }
  }
}
