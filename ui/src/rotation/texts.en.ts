// The rotation folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "rotation.heading": "Automatic rotation",
  "rotation.enabled": "Switch to the next profile when the current one runs out of quota",
  "rotation.maxPerHour": "At most this many switches per hour (1–20)",
  "rotation.preflight": "Test a profile before switching to it",
  "rotation.proactive": "Switch before the quota runs out",
  "rotation.threshold": "Switch at this share of the quota used (50–99 %)",
  "rotation.resumePrompt": "Message that resumes the interrupted work",
  "rotation.saved": "Saved",
  "rotation.order": "Order and health",
  "rotation.noProfiles": "No profiles to rotate between yet.",
  "rotation.enrolled": "Take part in rotation",
  "rotation.health.available": "available",
  "rotation.health.cooling": "resting",
  "rotation.health.unreachable": "unreachable",
  "rotation.until": "until {time}",
  "rotation.up": "Move up",
  "rotation.down": "Move down",
  "rotation.markAvailable": "Mark available",
  "rotation.log": "Rotation log",
  "rotation.logEmpty": "No rotations yet.",
  "rotation.log.time": "Time",
  "rotation.log.from": "From",
  "rotation.log.to": "To",
  "rotation.log.trigger": "Cause",
  "rotation.log.outcome": "Outcome",
};
