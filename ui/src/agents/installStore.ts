// An install and a version listing go on in the back end when the person
// leaves the Agents view, which unmounts: their progress, log, result and
// failure are kept here, outside the view, for as long as the page lives, so
// coming back shows them instead of a bare "Not installed". Failures are kept
// as thrown and worded when shown, in the language of that moment.
import { useSyncExternalStore } from "react";
import { installTool, listToolVersions } from "../api/agents";
import { listen, type Unlisten } from "../ipc/events";
import { advanceProgress, installProgressEvent } from "./installProgress";

export interface InstallState {
  readonly toolId: string;
  readonly running: boolean;
  /** 0 to 1. */
  readonly progress: number;
  readonly messages: readonly string[];
  readonly result: string | null;
  /** What the install failed with, as thrown; null while it runs or when it succeeded. */
  readonly failure: { readonly error: unknown } | null;
}

export interface VersionsState {
  readonly listing: boolean;
  readonly versions: readonly string[] | null;
  readonly failure: { readonly error: unknown } | null;
}

interface Kept {
  readonly install: InstallState | null;
  readonly versions: ReadonlyMap<string, VersionsState>;
}

let kept: Kept = { install: null, versions: new Map() };
const watchers = new Set<() => void>();

function change(next: Partial<Kept>): void {
  kept = { ...kept, ...next };
  for (const watcher of watchers) watcher();
}

function setInstall(update: (s: InstallState) => InstallState): void {
  if (kept.install) change({ install: update(kept.install) });
}

function setVersions(toolId: string, state: VersionsState): void {
  const next = new Map(kept.versions);
  next.set(toolId, state);
  change({ versions: next });
}

function subscribe(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** The kept install and version listings; the view draws from them. */
export function useInstallStore(): Kept {
  return useSyncExternalStore(subscribe, () => kept);
}

/**
 * Starts an install unless one runs (the progress events name no tool, so
 * one at a time). `settled` runs when it ends, whether a view is shown then
 * or not. Answers whether it started.
 */
export function startInstall(toolId: string, version: string, settled: () => void): boolean {
  if (kept.install?.running) return false;
  change({ install: { toolId, running: true, progress: 0, messages: [], result: null, failure: null } });
  // Progress comes as events for as long as the install runs, seen or not.
  const stop: Unlisten = listen<unknown>("tool-install-progress", (payload) => {
    const event = installProgressEvent(payload);
    if (!event) return;
    setInstall((s) => (s.running ? { ...s, progress: advanceProgress(s.progress, event.stage), messages: [...s.messages, event.message] } : s));
  });
  installTool(toolId, version)
    .then(
      (result) => setInstall((s) => ({ ...s, running: false, progress: 1, result: String(result) })),
      (error: unknown) => setInstall((s) => ({ ...s, running: false, progress: 1, failure: { error } })),
    )
    .finally(() => {
      stop();
      settled();
    });
  return true;
}

/** Lists an agent's versions unless a listing of it runs; the answer is kept for the view. */
export function listVersions(toolId: string): void {
  if (kept.versions.get(toolId)?.listing) return;
  const before = kept.versions.get(toolId);
  setVersions(toolId, { listing: true, versions: before?.versions ?? null, failure: null });
  listToolVersions(toolId).then(
    (list) => setVersions(toolId, { listing: false, versions: Array.isArray(list) ? list.filter((v) => typeof v === "string") : [], failure: null }),
    (error: unknown) => setVersions(toolId, { listing: false, versions: null, failure: { error } }),
  );
}

/** Forgets what was kept (a test's fresh page). */
export function forgetInstalls(): void {
  kept = { install: null, versions: new Map() };
}
