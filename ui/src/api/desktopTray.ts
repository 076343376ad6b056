// The tray menu: the interface tells the back end which sessions and projects
// to offer, which agent is checked and in which language the menu reads; the
// tray's choices come back as events.
import { call } from "./call";
import type * as gen from "./generated";

export type RecentSessionMenuItem = gen.RecentSessionMenuItem;

export type RecentProjectMenuItem = gen.RecentProjectMenuItem;

/** Events the tray sends when one of its items is chosen. */
export const TRAY_EVENTS = {
  newSession: "tray:new-session",
  activateSession: "tray:activate-session",
  openWorkspace: "tray:open-workspace",
  switchProvider: "tray:switch-provider",
  openSettings: "tray:open-settings",
  checkUpdate: "tray:check-update",
} as const;

export function rebuildTrayMenu(locale: string, activeProvider: string): Promise<null> {
  return call("rebuild_tray_menu", { locale, activeProvider });
}

export function updateTrayRecentSessions(items: RecentSessionMenuItem[]): Promise<null> {
  return call("update_tray_recent_sessions", { items });
}

export function updateTrayRecentProjects(items: RecentProjectMenuItem[]): Promise<null> {
  return call("update_tray_recent_projects", { items });
}

export function updateTrayActiveProvider(providerId: string): Promise<null> {
  return call("update_tray_active_provider", { providerId });
}

export function updateTrayTooltip(text: string): Promise<null> {
  return call("update_tray_tooltip", { text });
}

/** Whether the desktop shows the program's tray icon, through which a hidden window comes back. */
export function trayIconShown(): Promise<boolean> {
  return call("tray_icon_shown").then((shown) => shown === true);
}
