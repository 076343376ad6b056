// What the tray's items ask of the window: the tray brings the window forward
// and sends an event; this hook turns the events into the interface's own
// actions, and keeps the tray's language the interface's language.
import { useEffect, useRef } from "react";
import type { Capabilities } from "../api/capabilities";
import {
  rebuildTrayMenu,
  TRAY_EVENTS,
  updateTrayRecentProjects,
  updateTrayRecentSessions,
  type RecentProjectMenuItem,
  type RecentSessionMenuItem,
} from "../api/desktopTray";
import { listSessions } from "../api/sessions";
import type { Session } from "../sessions/types";
import { listen } from "../ipc/events";
import type { ViewId } from "../main/views";

export interface TrayActions {
  language: string;
  /** Undefined while the back end's list is still being asked. */
  caps: Capabilities | undefined;
  openView: (id: ViewId) => void;
  newSession: () => void;
}

/** The tray's recent sessions (5) and projects (8), the most recently used first. */
export function trayRecents(sessions: readonly Session[]): {
  sessions: RecentSessionMenuItem[];
  projects: RecentProjectMenuItem[];
} {
  const ordered = [...sessions].sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
  const projects: RecentProjectMenuItem[] = [];
  for (const s of ordered) {
    const path = s.project_path;
    if (!path || projects.some((p) => p.path === path)) continue;
    const parts = path.replace(/\\/g, "/").split("/").filter(Boolean);
    projects.push({ path, name: parts.at(-1) ?? path });
  }
  return {
    sessions: ordered.slice(0, 5).map((s) => ({ id: s.id, title: s.title })),
    projects: projects.slice(0, 8),
  };
}

export function useTrayActions({ language, caps, openView, newSession }: TrayActions): void {
  const provider = useRef("claude-code");
  const actions = useRef({ openView, newSession });
  actions.current = { openView, newSession };

  useEffect(() => {
    const off = [
      listen(TRAY_EVENTS.newSession, () => actions.current.newSession()),
      listen(TRAY_EVENTS.openSettings, () => actions.current.openView("settings")),
      listen(TRAY_EVENTS.activateSession, () => actions.current.openView("projects")),
      listen(TRAY_EVENTS.openWorkspace, () => actions.current.openView("projects")),
      listen<string>(TRAY_EVENTS.switchProvider, (id) => {
        if (typeof id === "string") provider.current = id;
      }),
    ];
    return () => off.forEach((unlisten) => unlisten());
  }, []);

  // Only a back end that lists the row has a tray to rebuild; one without a
  // tray (a desktop that refused the icon) answers that it has none, which
  // is no fault of the user's, so the answer is not shown.
  const hasTray = caps != null && caps.has("rebuild_tray_menu");
  useEffect(() => {
    if (!hasTray) return;
    // A rebuilt menu starts with empty recent lists: they are sent again.
    rebuildTrayMenu(language, provider.current)
      .then(() => listSessions())
      .then((sessions) => {
        const recents = trayRecents(sessions);
        return Promise.all([updateTrayRecentSessions(recents.sessions), updateTrayRecentProjects(recents.projects)]);
      })
      .catch(() => undefined);
  }, [hasTray, language]);
}
