// The session list asked at the page's start, beside the language's texts:
// the start view draws its rows in its first picture instead of a "reading"
// line that one more picture replaces.
import { listSessions } from "../api/sessions";
import type { Session } from "./types";

let asked: Session[] | null = null;

/** Asks the list once; never rejects (the view's own refresh shows a failure). */
export function askSessionsAtStart(): Promise<void> {
  return listSessions().then(
    (list) => {
      asked = Array.isArray(list) ? list : null;
    },
    () => undefined,
  );
}

/** The list asked at the start, while no fresher one has come; null otherwise. */
export function sessionsAskedAtStart(): Session[] | null {
  return asked;
}

/** A fresher list has come: a view drawn later starts from its own. */
export function forgetSessionsAskedAtStart(): void {
  asked = null;
}
