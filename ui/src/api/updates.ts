// The updater: the check of the feeds, the pending update's sources, the
// download and the installation of the checked package.
import { invoke } from "../ipc/invoke";
import { listen, type Unlisten } from "../ipc/events";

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

export type DlStatus = "idle" | "downloading" | "paused" | "done" | "failed";

export interface DlSnapshot {
  status: DlStatus;
  version: string;
  downloaded: number;
  total: number | null;
  speed: number;
  sourceIndex: number;
  sourceLabel: string;
  url: string;
  error: string | null;
}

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

export const checkForUpdate = () => invoke<FoundUpdate | null>("updater_check", {});
export const updateSources = (rid: number) => invoke<UpdateSource[]>("updater_dl_sources", { rid });
export const probeUpdateSources = (rid: number) => invoke<SourceProbe[]>("updater_dl_probe_sources", { rid });
export const startDownload = (rid: number, sourceIndex: number, restart = false) =>
  invoke<DlSnapshot>("updater_dl_start", { rid, sourceIndex, restart });
export const pauseDownload = () => invoke<DlSnapshot>("updater_dl_pause", {});
export const resumeDownload = (rid: number) => invoke<DlSnapshot>("updater_dl_resume", { rid });
export const cancelDownload = () => invoke<DlSnapshot>("updater_dl_cancel", {});
export const downloadState = () => invoke<DlSnapshot>("updater_dl_state", {});
export const installUpdate = (rid: number) => invoke<null>("updater_dl_install", { rid });
export const restartApp = () => invoke<null>("restart_app", {});

export function onDownloadProgress(cb: (s: DlSnapshot) => void): Unlisten {
  return listen<DlSnapshot>("updater://download-progress", cb);
}
