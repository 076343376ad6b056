import { sendHeartbeat } from "../api/system";
import { showOwnWindowAtStart } from "../api/window";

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
