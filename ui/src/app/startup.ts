import { sendHeartbeat } from "../api/system";
import { isOwnWindowShown, showOwnWindow, showOwnWindowIfHidden } from "../api/window";

/**
 * The main window is created hidden so it never flashes unstyled; the page
 * shows it. It asks again later in case the first request came before the
 * shell was ready to map the window; a window already shown is not focused
 * again, since the user may be working in another program by then. Once the
 * window has been found shown (first just after the first request) the later
 * tries are dropped: a window hidden after that was hidden by the user (the
 * tray's hide, a close to the tray), and a start-up try must not bring it back.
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
  void showOwnWindow().then(isOwnWindowShown).then(noteShown);
  const timers = SHOW_RETRY_DELAYS_MS.map((delay) =>
    setTimeout(() => {
      if (!seenShown) void showOwnWindowIfHidden().then(noteShown);
    }, delay),
  );
  void sendHeartbeat();
  const heartbeat = setInterval(() => void sendHeartbeat(), HEARTBEAT_INTERVAL_MS);
  return () => {
    timers.forEach(clearTimeout);
    clearInterval(heartbeat);
  };
}
