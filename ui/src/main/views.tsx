// Every view of the main window, in rail order. The rail, the command palette
// and the view panel all read this list; a new view is one more entry here
// (and its texts in the translation tables), nothing else.
import type { ComponentType } from "react";
import { AgentsView } from "../agents/AgentsView";
import { answersAll, type Capabilities } from "../api/capabilities";
import type { MessageKey } from "../i18n";
import { ProfilesView } from "../profiles/ProfilesView";
import { SessionsView } from "../sessions/SessionsView";
import { SyncView } from "../sync/SyncView";
import { TerminalPanel } from "../terminals/TerminalPanel";
import { SettingsView } from "./SettingsView";

export interface ViewRegistration {
  readonly id: string;
  readonly titleKey: MessageKey;
  readonly descriptionKey: MessageKey;
  /** A small SVG drawing for the rail; the title alone when absent. */
  readonly icon?: ComponentType;
  /** What the panel shows (a direct or a lazy component); absent while the view is not built. */
  readonly component?: ComponentType;
  /** Commands the view cannot work without; missing from the back end's list, the view counts as not built. */
  readonly capability?: readonly string[];
  /** The view is the terminal tabs themselves, so the docked terminal panel steps aside while it shows. */
  readonly hostsTerminals?: boolean;
}

function TerminalsView() {
  return <TerminalPanel variant="full" />;
}

type HasTexts<Id extends string> = `view.${Id}.title` | `view.${Id}.description` extends MessageKey ? [] : [never];

/** A view still to come: its texts (which must be in the tables), no component. */
function planned<Id extends string>(id: Id, ..._texts: HasTexts<Id>): ViewRegistration {
  return { id, titleKey: `view.${id}.title` as MessageKey, descriptionKey: `view.${id}.description` as MessageKey };
}

export const VIEWS: readonly ViewRegistration[] = [
  {
    id: "projects",
    titleKey: "view.projects.title",
    descriptionKey: "view.projects.description",
    component: SessionsView,
    capability: ["list_sessions"],
  },
  {
    id: "terminals",
    titleKey: "view.terminals.title",
    descriptionKey: "view.terminals.description",
    component: TerminalsView,
    capability: ["pty_spawn"],
    hostsTerminals: true,
  },
  {
    id: "agents",
    titleKey: "view.agents.title",
    descriptionKey: "view.agents.description",
    component: AgentsView,
    capability: ["detect_all_tools_cached"],
  },
  planned("chat"),
  {
    id: "profiles",
    titleKey: "view.profiles.title",
    descriptionKey: "view.profiles.description",
    component: ProfilesView,
    capability: ["list_api_profiles_in_workspace", "switch_api_profile", "test_api_profile"],
  },
  planned("mcp"),
  planned("proxies"),
  planned("usage"),
  planned("remote"),
  planned("git"),
  planned("files"),
  planned("browser"),
  planned("phones"),
  {
    id: "sync",
    titleKey: "view.sync.title",
    descriptionKey: "view.sync.description",
    component: SyncView,
    capability: ["get_sync_preview", "export_sync_data", "import_sync_data", "webdav_push", "webdav_pull"],
  },
  {
    id: "settings",
    titleKey: "view.settings.title",
    descriptionKey: "view.settings.description",
    component: SettingsView,
  },
];

export type ViewId = string;

export function viewById(id: ViewId): ViewRegistration | undefined {
  return VIEWS.find((v) => v.id === id);
}

/**
 * Whether the view can be used: it has a component and the back end answers
 * its commands. While the command list is on its way (undefined), or when the
 * back end cannot give one (null), the view is offered and its own calls tell.
 */
export function isViewBuilt(view: ViewRegistration, caps: Capabilities | undefined): boolean {
  if (!view.component) return false;
  return caps === undefined || answersAll(caps, view.capability ?? []);
}
