import type { MessageKey } from "../i18n";

/** The views of the main window's rail, in rail order. */
export const VIEW_IDS = [
  "projects",
  "terminals",
  "agents",
  "chat",
  "profiles",
  "mcp",
  "proxies",
  "usage",
  "remote",
  "git",
  "files",
  "browser",
  "phones",
  "sync",
  "settings",
] as const;

export type ViewId = (typeof VIEW_IDS)[number];

export const viewTitleKey = (id: ViewId): MessageKey => `view.${id}.title`;
export const viewDescriptionKey = (id: ViewId): MessageKey => `view.${id}.description`;
