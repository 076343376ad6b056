// The person's answer about the changes the workbench makes in the agents'
// own files, and the list of those changes file by file.
import { call, callUnshown } from "../api/call";

export type AgentChangesState = "unasked" | "allowed" | "declined";

export interface AgentFileChange {
  /** The agent's id ("claude-code"). */
  agent: string;
  file: string;
  /** What changes, as a key the interface words. */
  change: string;
}

export interface AgentChangesConsent {
  state: AgentChangesState;
  changes: AgentFileChange[];
  /** What the changes wrote is recorded and can be taken back. */
  undoable: boolean;
}

/** What an undo did, file by file ("file: key" where a value was left). */
export interface AgentChangesUndo {
  restored: string[];
  removed: string[];
  kept: string[];
  failed: string[];
}

export const AGENT_CHANGES_COMMANDS = ["get_agent_changes_consent", "set_agent_changes_consent"] as const;

function parse(reply: unknown): AgentChangesConsent {
  const r = (reply ?? {}) as Partial<Record<keyof AgentChangesConsent, unknown>>;
  const state: AgentChangesState = r.state === "allowed" || r.state === "declined" ? r.state : "unasked";
  const changes = Array.isArray(r.changes)
    ? r.changes.filter(
        (c): c is AgentFileChange =>
          c !== null && typeof c === "object" && typeof c.agent === "string" && typeof c.file === "string" && typeof c.change === "string",
      )
    : [];
  return { state, changes, undoable: r.undoable === true };
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function getAgentChangesConsent(): Promise<AgentChangesConsent> {
  return call("get_agent_changes_consent").then(parse);
}

/**
 * The answer asked at the page's start, before the command list says whether
 * the back end keeps it: a back end without the row fails this call, and no
 * one is shown that failure.
 */
export function getAgentChangesConsentUnshown(): Promise<AgentChangesConsent> {
  return callUnshown("get_agent_changes_consent").then(parse);
}

/** Stores the answer; an allowance makes the changes at once. */
export function setAgentChangesConsent(allowed: boolean): Promise<AgentChangesConsent> {
  return call("set_agent_changes_consent", { allowed }).then(parse);
}

/** Puts back what the changes wrote and withdraws the allowance; answers the new answer and what was undone. */
export async function undoAgentFileChanges(): Promise<{ consent: AgentChangesConsent; undo: AgentChangesUndo }> {
  const reply = await call("undo_agent_file_changes");
  const u = ((reply ?? {}) as { undo?: Record<string, unknown> }).undo ?? {};
  return { consent: parse(reply), undo: { restored: texts(u.restored), removed: texts(u.removed), kept: texts(u.kept), failed: texts(u.failed) } };
}
