// The statusline folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "view.statusline.title": "Status line",
  "view.statusline.description": "The workbench's status line for Claude Code: quota, context and model at a glance.",
  "statusline.on": "The status line is on.",
  "statusline.off": "The status line is off.",
  "statusline.other": "Claude Code shows another tool's status line: {command}",
  "statusline.versions": "Built-in version {bundled}, deployed {deployed}",
  "statusline.notDeployed": "none",
  "statusline.updateAvailable": "The deployed script is older than the built-in one.",
  "statusline.drift": "The deployed script was edited; an update keeps a copy of it first.",
  "statusline.userManaged": "You keep this script yourself; it is not refreshed automatically.",
  "statusline.otherPath": "The statusLine entry points at a script in another place.",
  "statusline.deploy": "Turn on",
  "statusline.remove": "Turn off",
  "statusline.update": "Redeploy the built-in script",
  "statusline.keepMine": "I keep this script myself",
  "statusline.thirdParty": "Claude Code already runs another status line ({command}). Replace it? A copy of settings.json is kept.",
  "statusline.replace": "Replace",
};
