// The updates folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "updates.program": "This program",
  "updates.current": "Version",
  "updates.lastCheck": "Last check",
  "updates.neverChecked": "Not checked since the program started",
  "updates.checking": "Checking…",
  "view.updates.title": "Updates",
  "view.updates.description": "Check for a new version, download it with pause and resume, and install it once its signature checks out.",
  "updates.check": "Check for updates",
  "updates.none": "You have the latest version.",
  "updates.found": "Version {version} is available (you have {current}).",
  "updates.downloadFrom": "Download from {label}",
  "updates.unavailable": "unavailable",
  "updates.status.idle": "Not downloading",
  "updates.status.downloading": "Downloading",
  "updates.status.paused": "Paused",
  "updates.status.done": "Downloaded",
  "updates.status.failed": "Download failed",
  "updates.pause": "Pause",
  "updates.resume": "Resume",
  "updates.cancel": "Cancel",
  "updates.install": "Install",
  "updates.restart": "Restart into the new version",
};
