// The guard's requests wait in line: the agent is held until each is
// answered, and one dialog at a time asks about the oldest.
import type { DangerRequest } from "../api/claudeChat";

export type DangerQueue = readonly DangerRequest[];

/** A request joins the line once, however often it is announced. */
export function enqueue(queue: DangerQueue, r: DangerRequest): DangerQueue {
  return queue.some((q) => q.id === r.id) ? queue : [...queue, r];
}

/** The line after the request was answered. */
export function answered(queue: DangerQueue, id: string): DangerQueue {
  return queue.filter((q) => q.id !== id);
}
