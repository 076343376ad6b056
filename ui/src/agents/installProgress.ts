// The installers (the agents' tools here, Node.js and the agents on a host)
// report what they are doing as lines, not as a share of the work. Each of
// their own lines names the step it marks (its stage), and the steps come in
// a known order, so a stage says how far the install has come; the line's
// words are only for reading. A line with no stage (the output of npm, of a
// script, of a host's package manager) moves the bar a little. The bar never
// goes back and is full only at the end.

// The stages, their order and how far each puts the bar are the back end's
// declaration (providers/install/install_stage.h), generated into the API's
// types with the events' payload: a stage added there moves the bar here.
import { INSTALL_STAGES, type EventPayloads, type InstallStage } from "../api/generated";

export type { InstallStage };

/** A "tool-install-progress" or "remote-install-progress" event: the line and the step it marks, if any. */
export type InstallProgressEvent = EventPayloads["tool-install-progress"];

const OTHER_LINE_STEP = 0.05;
const OTHER_LINE_CAP = 0.9;

/** The event a payload holds, or null when it is not one. */
export function installProgressEvent(payload: unknown): InstallProgressEvent | null {
  if (!payload || typeof payload !== "object") return null;
  const { message, stage } = payload as Record<string, unknown>;
  if (typeof message !== "string") return null;
  return { message, stage: typeof stage === "string" ? stage : null };
}

/**
 * The bar's new value (0 to 1) after the installer sent a line marking
 * `stage`; a stage this interface does not know counts as a line with none.
 */
export function advanceProgress(current: number, stage: string | null): number {
  const value = stage !== null && Object.hasOwn(INSTALL_STAGES, stage) ? INSTALL_STAGES[stage as InstallStage] : undefined;
  const next = value ?? Math.min(current + OTHER_LINE_STEP, Math.max(current, OTHER_LINE_CAP));
  return Math.max(current, next);
}
