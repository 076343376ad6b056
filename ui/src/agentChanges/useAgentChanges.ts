// One answer for the whole page: the first-run notice, the settings section
// and the notes in the views that need a change all read and change it here.
import { useCallback, useEffect, useState } from "react";
import {
  AGENT_CHANGES_COMMANDS,
  getAgentChangesConsent,
  getAgentChangesConsentUnshown,
  setAgentChangesConsent,
  undoAgentFileChanges,
  type AgentChangesConsent,
  type AgentChangesUndo,
} from "./api";
import { answersAll, capabilities, useCapabilities } from "../api/capabilities";

let current: AgentChangesConsent | null = null;
let pending: Promise<void> | null = null;
const listeners = new Set<() => void>();

function publish(next: AgentChangesConsent) {
  current = next;
  listeners.forEach((l) => l());
}

function load(ask = getAgentChangesConsent): Promise<void> {
  pending ??= ask().then(publish, () => {
    // An answer that cannot be read is asked again next time.
    pending = null;
  });
  return pending;
}

/**
 * Asks the answer at the page's start: the notice above the start view is
 * then in the first picture, not pushed in above a view already drawn. It is
 * asked beside the command list, not after it (one round trip less before
 * that picture, most of it the page parsing the list); the hook shows it only
 * when the list names the rows, and a back end without them fails the call
 * unseen. Never rejects.
 */
export function askAgentChangesAtStart(): Promise<void> {
  return Promise.all([capabilities(), load(getAgentChangesConsentUnshown)]).then(() => undefined);
}

/** Forgets the answer (a test's fresh back end). */
export function resetAgentChanges(): void {
  current = null;
  pending = null;
}

export interface AgentChanges {
  /** Null while it is asked, or when the back end does not keep the answer. */
  consent: AgentChangesConsent | null;
  answer(allowed: boolean): Promise<void>;
  /** Takes back what the changes wrote (the allowance goes with it). */
  undo(): Promise<AgentChangesUndo>;
}

export function useAgentChanges(): AgentChanges {
  const caps = useCapabilities();
  const served = caps !== undefined && answersAll(caps, AGENT_CHANGES_COMMANDS);
  const [, redraw] = useState(0);
  useEffect(() => {
    const l = () => redraw((n) => n + 1);
    listeners.add(l);
    if (served) void load();
    return () => {
      listeners.delete(l);
    };
  }, [served]);
  const answer = useCallback((allowed: boolean) => setAgentChangesConsent(allowed).then(publish), []);
  const undo = useCallback(
    () =>
      undoAgentFileChanges().then(({ consent, undo }) => {
        publish(consent);
        return undo;
      }),
    [],
  );
  return { consent: served ? current : null, answer, undo };
}
