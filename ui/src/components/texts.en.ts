// The components folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "projectField.recent": "Recent projects",
  "projectField.recentEmpty": "No recent projects yet",
  "projectField.isFile": "{path} is a file, not a folder: open the folder it is in, {folder}.",
  "projectField.missing": "There is no folder at {path}.",
  "directory.browse": "Browse…",
};
