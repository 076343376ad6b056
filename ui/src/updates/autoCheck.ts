// The interface's own look for updates: 5 s after it starts, then every 30
// minutes, and whenever the tray asks. A found update starts downloading from
// its first source at once (the bytes are checked against the signature only
// when installing); the Updates view shows what was found here.
import { useEffect, useRef } from "react";
import { answersAll, type Capabilities } from "../api/capabilities";
import { TRAY_EVENTS } from "../api/desktopTray";
import { checkForUpdateUnshown, downloadState, startDownload, UPDATE_COMMANDS, type FoundUpdate } from "./api";
import { listen } from "../ipc/events";

export const FIRST_CHECK_MS = 5_000;
export const CHECK_EVERY_MS = 30 * 60_000;
export const CHECK_TIMEOUT_MS = 20_000;

let found: FoundUpdate | null | undefined;
let checkedAt: Date | null = null;
const watchers = new Set<(f: FoundUpdate | null) => void>();

/** What the last check found: undefined before any, null for "up to date". */
export function lastFoundUpdate(): FoundUpdate | null | undefined {
  return found;
}

/** Tells `cb` of every check's answer until the returned function is called. */
export function onUpdateFound(cb: (f: FoundUpdate | null) => void): () => void {
  watchers.add(cb);
  return () => watchers.delete(cb);
}

/** When a check last answered (from the view or in the background), or null before any. */
export function lastCheckTime(): Date | null {
  return checkedAt;
}

/** A check from the Updates view: the answer is shared with the background checks. */
export function publishFoundUpdate(f: FoundUpdate | null): void {
  found = f;
  checkedAt = new Date();
  for (const cb of [...watchers]) cb(f);
}

/** Forgets what was found (a test's fresh page). */
export function resetFoundUpdate(): void {
  found = undefined;
  checkedAt = null;
  watchers.clear();
}

function withTimeout<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the update check took longer than ${ms / 1000} s`)), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/**
 * One background check. A failure is not shown: the next check comes anyway,
 * and the Updates view's own check says what went wrong.
 */
export async function checkInBackground(): Promise<void> {
  const f = await withTimeout(checkForUpdateUnshown(), CHECK_TIMEOUT_MS);
  publishFoundUpdate(f);
  if (!f) return;
  // A download the user paused, or one already finished, is left as it is.
  const state = await downloadState();
  if (state.status === "idle" || state.status === "failed") await startDownload(f.rid, 0);
}

/**
 * The schedule, while the back end answers the updater's rows. Once an update
 * is found the timer stops: each check would hold another pending update.
 */
export function useUpdateChecks(caps: Capabilities | undefined, openUpdates: () => void): void {
  const open = useRef(openUpdates);
  open.current = openUpdates;
  const enabled = caps !== undefined && answersAll(caps, UPDATE_COMMANDS);
  useEffect(() => {
    if (!enabled) return;
    let every: ReturnType<typeof setInterval> | undefined;
    const run = () => {
      if (found) return;
      checkInBackground().catch(() => undefined);
    };
    const first = setTimeout(() => {
      run();
      every = setInterval(run, CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
    const unlisten = listen(TRAY_EVENTS.checkUpdate, () => {
      open.current();
      checkInBackground().catch(() => undefined);
    });
    return () => {
      clearTimeout(first);
      if (every !== undefined) clearInterval(every);
      unlisten();
    };
  }, [enabled]);
}
