import type { EventName, EventPayloads } from "../api/generated";
import { getBridge } from "./bridge";

export type Unlisten = () => void;

/** The one way to receive back-end events. The returned function may be called more than once. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): Unlisten {
  const bridge = getBridge();
  const id = bridge.listen(event, (payload) => cb(payload as T));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(id);
  };
}

/** A back-end event its declaration names: the payload is the generated type of what the program sends. */
export function listenEvent<E extends EventName>(event: E, cb: (payload: EventPayloads[E]) => void): Unlisten {
  return listen<EventPayloads[E]>(event, cb);
}
