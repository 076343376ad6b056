// The installers (the agents' tools here, Node.js and the agents on a host)
// report what they are doing as lines, not as a share of the work. Each of
// their own lines names the step it marks (its stage), and the steps come in
// a known order, so a stage says how far the install has come; the line's
// words are only for reading. A line with no stage (the output of npm, of a
// script, of a host's package manager) moves the bar a little. The bar never
// goes back and is full only at the end.

/** The steps the installers mark, as the back end words them. */
export type InstallStage =
  | "npm"
  | "prefix"
  | "proxy"
  | "checking"
  | "own_prefix"
  | "setup_script"
  | "upgrading"
  | "installing"
  | "retrying"
  | "retry_skipped"
  | "interrupted"
  | "warning"
  | "restored"
  | "restore_failed"
  | "done"
  | "failed";

/** A "tool-install-progress" or "remote-install-progress" event: the line and the step it marks, if any. */
export interface InstallProgressEvent {
  message: string;
  stage: string | null;
}

const STAGE_VALUES: Readonly<Record<InstallStage, number>> = {
  npm: 0.1,
  prefix: 0.15,
  proxy: 0.15,
  checking: 0.2,
  own_prefix: 0.25,
  setup_script: 0.25,
  upgrading: 0.3,
  installing: 0.3,
  retrying: 0.6,
  retry_skipped: 0.75,
  interrupted: 0.8,
  warning: 0.9,
  restored: 0.95,
  restore_failed: 0.95,
  done: 1,
  failed: 1,
};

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
  const value = stage !== null && Object.hasOwn(STAGE_VALUES, stage) ? STAGE_VALUES[stage as InstallStage] : undefined;
  const next = value ?? Math.min(current + OTHER_LINE_STEP, Math.max(current, OTHER_LINE_CAP));
  return Math.max(current, next);
}
