// The queue of messages waiting for the thread's next turn, as the view
// edits it: the app-server takes the whole new order on every move.
import type { QueuedSubmission } from "./api";

/** The order after moving `id` by `delta` places, or null when it cannot move that way. */
export function moveInOrder(ids: readonly string[], id: string, delta: number): string[] | null {
  const from = ids.indexOf(id);
  if (from < 0 || delta === 0) return null;
  const to = Math.min(ids.length - 1, Math.max(0, from + delta));
  if (to === from) return null;
  const next = ids.slice();
  next.splice(from, 1);
  next.splice(to, 0, id);
  return next;
}

/** The text a queued message shows: its text parts, joined. */
export function queuedText(q: QueuedSubmission): string {
  return q.input
    .filter((i): i is { type: "text"; text: string; text_elements: unknown[] } => i.type === "text" && typeof i.text === "string")
    .map((i) => i.text)
    .join("\n");
}

/** Parts that are not text (images, mentions), counted so the person knows they are there. */
export function otherParts(q: QueuedSubmission): number {
  return q.input.filter((i) => i.type !== "text").length;
}
