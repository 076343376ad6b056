// Every view of the main window. Each feature folder declares its own views in
// its feature.ts (id, texts, icon, component, the commands it needs, its place
// on the rail); tools/gen_ui_features.py lists those files in
// features.generated.ts, which this module orders. The rail, the command
// palette and the view panel all read VIEWS; a new view is a feature file in its
// folder (and its texts in the folder's texts.zh.ts/texts.en.ts), nothing else.
import type { ComponentType } from "react";
import { answersAll, type Capabilities } from "../api/capabilities";
import type { MessageKey } from "../i18n";
import { FEATURE_VIEWS } from "./features.generated";

export interface ViewRegistration {
  readonly id: string;
  readonly titleKey: MessageKey;
  readonly descriptionKey: MessageKey;
  /** A small SVG drawing for the rail; the title alone when absent. */
  readonly icon?: ComponentType<{ size?: number; strokeWidth?: number }>;
  /** What the panel shows (a direct or a lazy component); absent while the view is not built. */
  readonly component?: ComponentType;
  /** Commands the view cannot work without; missing from the back end's list, the view counts as not built. */
  readonly capability?: readonly string[];
  /** The view is the terminal tabs themselves, so the docked terminal panel steps aside while it shows. */
  readonly hostsTerminals?: boolean;
}

export type RailGroupId = "work" | "agents" | "configure" | "connections" | "program";

/** A view as its folder declares it: the registration and its places. */
export interface FeatureView extends ViewRegistration {
  /** The rail group the view is shown in. */
  readonly group: RailGroupId;
  /** Its place within the group (ascending). */
  readonly railOrder: number;
  /** Its place among all views (ascending): the palette's order, the first being the start view. */
  readonly listOrder: number;
}

export const VIEWS: readonly ViewRegistration[] = [...FEATURE_VIEWS]
  .sort((a, b) => a.listOrder - b.listOrder)
  .map(({ group: _group, railOrder: _railOrder, listOrder: _listOrder, ...view }) => view);

export type ViewId = string;

export interface ViewGroup {
  readonly id: string;
  readonly titleKey: MessageKey;
  /** The views of the group by id, in rail order; ids of views still to come may stand here already. */
  readonly views: readonly ViewId[];
}

const GROUPS: readonly { id: RailGroupId; titleKey: MessageKey }[] = [
  { id: "work", titleKey: "rail.group.work" },
  { id: "agents", titleKey: "rail.group.agents" },
  { id: "configure", titleKey: "rail.group.configure" },
  { id: "connections", titleKey: "rail.group.connections" },
  { id: "program", titleKey: "rail.group.program" },
];

/**
 * The rail's groups, as a person thinks of the work, each with its views'
 * ids in the order their folders give. A view no group names (one made
 * elsewhere than in a feature folder) goes to the last group, so it is never
 * lost from the rail.
 */
export const VIEW_GROUPS: readonly ViewGroup[] = GROUPS.map((group) => ({
  ...group,
  views: FEATURE_VIEWS.filter((v) => v.group === group.id)
    .sort((a, b) => a.railOrder - b.railOrder)
    .map((v) => v.id),
}));

/** Each group with its registered views, in rail order. */
export function groupedViews(views: readonly ViewRegistration[] = VIEWS): { group: ViewGroup; views: ViewRegistration[] }[] {
  const named = new Set(VIEW_GROUPS.flatMap((g) => g.views));
  return VIEW_GROUPS.map((group, i) => {
    const members = group.views.map((id) => views.find((v) => v.id === id)).filter((v): v is ViewRegistration => v !== undefined);
    if (i === VIEW_GROUPS.length - 1) members.push(...views.filter((v) => !named.has(v.id)));
    return { group, views: members };
  });
}

/** The group a view is shown in. */
export function groupOf(id: ViewId): ViewGroup {
  return VIEW_GROUPS.find((g) => g.views.includes(id)) ?? VIEW_GROUPS[VIEW_GROUPS.length - 1]!;
}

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
