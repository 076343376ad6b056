// An agent's resolve_and_start_task asks the main window to start a project
// task in a terminal tab; the window starts it, shows its terminal and tells
// the waiting agent whether the terminal came up.
import { useEffect } from "react";
import { reportTaskStarted, runtimeStatus, startProjectTask } from "./api";
import { useErrorText } from "../errors/errorText";
import { listenEvent } from "../ipc/events";
import type { TerminalStore } from "../terminals/store";

export const OPEN_TASK_EVENT = "workspace:open-task-terminal" as const;
const READY_LIMIT_MS = 8000;

/** Starts the task (or finds its run) and shows its terminal; the terminal's id. */
export async function openTaskTerminal(terminals: TerminalStore, taskId: number, name: string): Promise<number> {
  const terminal = await startProjectTask(taskId);
  terminals.attach({ title: name, pid: terminal, sessionId: null });
  return terminal;
}

async function runningTerminal(taskId: number): Promise<number | undefined> {
  const deadline = Date.now() + READY_LIMIT_MS;
  while (Date.now() < deadline) {
    const s = (await runtimeStatus()).find((x) => x.task_id === taskId);
    if (s?.status === "running" && s.pty_pid !== null) return s.pty_pid;
    await new Promise((r) => setTimeout(r, 200));
  }
  return undefined;
}

/** Answers the event for as long as the main window lives; `onError` gets a failure's text. */
export function useTaskStartRequests(terminals: TerminalStore, onError: (text: string) => void) {
  const errorText = useErrorText();
  useEffect(
    () =>
      listenEvent(OPEN_TASK_EVENT, (payload) => {
        const id = payload.id;
        const ack = payload.ack_req_id;
        void (async () => {
          try {
            await openTaskTerminal(terminals, id, payload.name || String(id));
          } catch (e) {
            onError(errorText(e));
          }
          const pid = await runningTerminal(id).catch(() => undefined);
          await (pid !== undefined
            ? reportTaskStarted(ack, true, pid)
            : reportTaskStarted(ack, false, undefined, "任务终端未在预期时间内就绪"));
        })();
      }),
    [terminals, onError, errorText],
  );
}
