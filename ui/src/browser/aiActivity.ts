// Which tabs an agent is acting in right now: the program tells every window
// when an agent's browser tool opens a tab or is about to act in one. A mark
// lasts a few seconds after the agent's last call, so a run of calls shows
// as one steady mark.
import { useEffect, useState } from "react";
import { listenEvent } from "../ipc/events";
import type { EventPayloads } from "../api/generated";

/** What an agent's tool does in a tab ("open" or "act"), the tab and the tool. */
export type AiActivity = EventPayloads["browser://ai-activity"];

export const AI_ACTIVITY_EVENT = "browser://ai-activity" satisfies keyof EventPayloads;
export const AI_MARK_MS = 4000;

/** The latest activity of every tab an agent acted in during the last few seconds. */
export function useAiActivity(): Record<string, AiActivity> {
  const [marks, setMarks] = useState<Record<string, AiActivity>>({});
  useEffect(() => {
    const timers = new Map<string, ReturnType<typeof setTimeout>>();
    const off = listenEvent(AI_ACTIVITY_EVENT, (a) => {
      if (!a || typeof a.childLabel !== "string") return;
      setMarks((m) => ({ ...m, [a.childLabel]: a }));
      clearTimeout(timers.get(a.childLabel));
      timers.set(
        a.childLabel,
        setTimeout(() => {
          timers.delete(a.childLabel);
          setMarks(({ [a.childLabel]: _gone, ...rest }) => rest);
        }, AI_MARK_MS),
      );
    });
    return () => {
      off();
      for (const t of timers.values()) clearTimeout(t);
    };
  }, []);
  return marks;
}
