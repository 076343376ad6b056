import { sendHeartbeat } from "../api/system";
import { showOwnWindowAtStart } from "../api/window";
import { askAgentChangesAtStart } from "../agentChanges/useAgentChanges";
import { askSessionsAtStart } from "../sessions/startList";

/**
 * The window shell shows the main window as soon as it exists, painted in
 * the interface's background; a shell that made it hidden (the headless one)
 * shows it when the page asks. The page asks again later in case the first
 * request came before the shell was ready to map the window.
 * Each request shows only a window that has never been shown: one shown
 * before and hidden since was hidden by the user (the tray's hide, a close to
 * the tray, perhaps before a slow page had even loaded), and a start-up
 * request must not bring it back. Once the window has been shown the later
 * tries are dropped.
 */
export const SHOW_RETRY_DELAYS_MS = [500, 5000] as const;
/** The back end counts a page that stays silent for 10 s as hung. */
export const HEARTBEAT_INTERVAL_MS = 5000;

/** Starts the main window's start-up duties; returns a function that stops the pending ones. */
export function startMainWindowDuties(label: string): () => void {
  if (label !== "main") return () => {};
  let seenShown = false;
  const noteShown = (shown: boolean) => {
    seenShown ||= shown;
  };
  void showOwnWindowAtStart().then(noteShown);
  const timers = SHOW_RETRY_DELAYS_MS.map((delay) =>
    setTimeout(() => {
      if (!seenShown) void showOwnWindowAtStart().then(noteShown);
    }, delay),
  );
  void sendHeartbeat();
  const heartbeat = setInterval(() => void sendHeartbeat(), HEARTBEAT_INTERVAL_MS);
  return () => {
    timers.forEach(clearTimeout);
    clearInterval(heartbeat);
  };
}

/**
 * The longest the first picture waits for the start view's answers once the
 * page has started: a back end busy past it gets the view drawn without them
 * (and drawn again when they come) rather than a blank window.
 */
export const START_ANSWERS_WAIT_MS = 400;

/**
 * Asks what the main window's start view shows in its first picture (the
 * notice about the agents' files above it, the session list in it), beside
 * the language's texts; resolves when both have come or after
 * START_ANSWERS_WAIT_MS, never rejects. Another window asks nothing.
 */
export function askStartViewAnswers(label: string): Promise<void> {
  if (label !== "main") return Promise.resolve();
  const answers = Promise.all([askAgentChangesAtStart(), askSessionsAtStart()]);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, START_ANSWERS_WAIT_MS);
  });
  return Promise.race([answers.then(() => undefined), limit]).finally(() => clearTimeout(timer));
}
