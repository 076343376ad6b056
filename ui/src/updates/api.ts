// The updater: the check of the feeds, the pending update's sources, the
// download and the installation of the checked package.
import { call, callUnshown } from "../api/call";
import { listenEvent, type Unlisten } from "../ipc/events";
import type * as gen from "../api/generated";

export interface FoundUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateSource {
  index: number;
  label: string;
  url: string;
}

export interface SourceProbe {
  index: number;
  available: boolean | null;
  reason: string | null;
}

/** The download's snapshot, as the progress event and the download rows carry it. */
export type DlSnapshot = gen.DlSnapshot;
export type DlStatus = DlSnapshot["status"];

export const UPDATE_COMMANDS = [
  "updater_check",
  "updater_dl_sources",
  "updater_dl_probe_sources",
  "updater_dl_start",
  "updater_dl_pause",
  "updater_dl_resume",
  "updater_dl_cancel",
  "updater_dl_state",
  "updater_dl_install",
] as const;

export const checkForUpdate = () => (call("updater_check", {}) as Promise<FoundUpdate | null>);
/** The check in the background, whose failure is not shown: the next one comes anyway. */
export const checkForUpdateUnshown = () => (callUnshown("updater_check", {}) as Promise<FoundUpdate | null>);
export const updateSources = (rid: number) => (call("updater_dl_sources", { rid }) as Promise<UpdateSource[]>);
export const probeUpdateSources = (rid: number) => (call("updater_dl_probe_sources", { rid }) as Promise<SourceProbe[]>);
export const startDownload = (rid: number, sourceIndex: number, restart = false) =>
  call("updater_dl_start", { rid, sourceIndex, restart });
export const pauseDownload = () => call("updater_dl_pause", {});
export const resumeDownload = (rid: number) => call("updater_dl_resume", { rid });
export const cancelDownload = () => call("updater_dl_cancel", {});
export const downloadState = () => call("updater_dl_state", {});
export const installUpdate = (rid: number) => (call("updater_dl_install", { rid }) as Promise<null>);
export const restartApp = () => call("restart_app", {});

export function onDownloadProgress(cb: (s: DlSnapshot) => void): Unlisten {
  return listenEvent("updater://download-progress", cb);
}
