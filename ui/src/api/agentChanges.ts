// The person's answer about the changes the workbench makes in the agents'
// own files, and the list of those changes file by file.
import { invoke } from "../ipc/invoke";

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
  return { state, changes };
}

export function getAgentChangesConsent(): Promise<AgentChangesConsent> {
  return invoke<unknown>("get_agent_changes_consent").then(parse);
}

/** Stores the answer; an allowance makes the changes at once. */
export function setAgentChangesConsent(allowed: boolean): Promise<AgentChangesConsent> {
  return invoke<unknown>("set_agent_changes_consent", { allowed }).then(parse);
}
