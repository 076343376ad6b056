// The local terminals: pseudo-terminals the back end runs, and what a new one starts with.
import { call } from "./call";

/** Raw bytes as the bridge hands them over (an ArrayBuffer, a typed array, or a JSON array of numbers). */
function asBytes(value: unknown): Uint8Array {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array(0);
}

export interface PtySpawnArgs {
  file: string;
  args: string[];
  cols: number;
  rows: number;
  /** Null lets the back end choose. */
  cwd: string | null;
  env: Record<string, string>;
  sessionId: string;
}

/** Starts a program in a new pseudo-terminal; answers its terminal id. */
export function ptySpawn(args: PtySpawnArgs): Promise<number> {
  return call("pty_spawn", { ...args });
}

export function ptyKill(pid: number): Promise<unknown> {
  return call("pty_kill", { pid });
}

export function ptyResize(pid: number, cols: number, rows: number): Promise<unknown> {
  return call("pty_resize", { pid, cols, rows });
}

/** The screen and scroll-back as the back end holds them (see `parseSnapshot`). */
export async function ptySnapshot(pid: number): Promise<Uint8Array> {
  return asBytes(await call("pty_snapshot", { pid, includeHistory: true }));
}

/** The next output of the program; may wait on the back end. */
export async function ptyRead(pid: number): Promise<Uint8Array> {
  return asBytes(await call("pty_read", { pid }));
}

export function ptyWrite(pid: number, data: string): Promise<unknown> {
  return call("pty_write", { pid, data });
}

/** Waits for the program to end and answers its exit code. */
export function ptyExitStatus(pid: number): Promise<number> {
  return call("pty_exit_status", { pid }) as Promise<number>;
}

/** The live terminals: pairs of terminal id and session id (null when none); checked by the caller. */
export function ptyListActive(): Promise<unknown> {
  return call("pty_list_active");
}

/** The user's shell as `[file, args]`; checked by the caller. */
export function getDefaultShell(): Promise<unknown> {
  return call("get_default_shell");
}

/** The variables every new terminal gets; checked by the caller. */
export function getPtyEnv(): Promise<unknown> {
  return call("get_pty_env");
}

// ---- terminals on connected SSH hosts -------------------------------------------

export interface RemotePtySpawnArgs {
  hostId: string;
  /** "@LOGIN_SHELL@" starts the host user's login shell. */
  command: string;
  cwd: string | null;
  cols: number;
  rows: number;
  env: Record<string, string>;
  /** Runs the shell inside this tmux session (created, or attached when it exists). */
  tmuxSession: string | null;
  sessionId: string;
}

/** Starts a shell on the host; answers its terminal id. */
export function remotePtySpawn(args: RemotePtySpawnArgs): Promise<number> {
  return call("remote_pty_spawn", { ...args });
}

export async function remotePtyRead(pid: number): Promise<Uint8Array> {
  return asBytes(await call("remote_pty_read", { pid }));
}

export function remotePtyWrite(pid: number, data: string): Promise<unknown> {
  return call("remote_pty_write", { pid, data });
}

export function remotePtyResize(pid: number, cols: number, rows: number): Promise<unknown> {
  return call("remote_pty_resize", { pid, cols, rows });
}

export function remotePtyKill(pid: number): Promise<unknown> {
  return call("remote_pty_kill", { pid });
}

/** The program's tmux sessions on the host (names begin with "orvane-"). */
export function listRemoteTmuxSessions(hostId: string): Promise<string[]> {
  return call("list_remote_tmux_sessions", { hostId });
}

export function killRemoteTmuxSession(hostId: string, sessionName: string): Promise<unknown> {
  return call("kill_remote_tmux_session", { hostId, sessionName });
}
