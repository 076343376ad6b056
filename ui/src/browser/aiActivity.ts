// Which tabs an agent is acting in right now: the program tells every window
// when an agent's browser tool opens a tab or is about to act in one. A mark
// lasts a few seconds after the agent's last call, so a run of calls shows
// as one steady mark.
import { useEffect, useState } from "react";
import { listen } from "../ipc/events";

export interface AiActivity {
  kind: "open" | "act" | string;
  childLabel: string;
  tool: string;
}

export const AI_ACTIVITY_EVENT = "browser://ai-activity";
export const AI_MARK_MS = 4000;

/** The latest activity of every tab an agent acted in during the last few seconds. */
export function useAiActivity(): Record<string, AiActivity> {
  const [marks, setMarks] = useState<Record<string, AiActivity>>({});
  useEffect(() => {
    const timers = new Map<string, ReturnType<typeof setTimeout>>();
    const off = listen<AiActivity>(AI_ACTIVITY_EVENT, (a) => {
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
