// An agent's open_session asks the main window to bring a library session to
// the front: the tab this window opened for it earlier when it is still
// there, else a new tab that resumes the session's agent (or a shell in its
// project when the agent has no conversation to resume).
import { useEffect } from "react";
import { agentName } from "../agents/names";
import { startAgent } from "../agents/launch";
import { listSessions } from "../api/sessions";
import { useErrorText } from "../errors/errorText";
import { listen } from "../ipc/events";
import type { Session } from "../sessions/types";
import type { TerminalStore } from "../terminals/store";

export const OPEN_SESSION_EVENT = "workspace:open-session-in-main";

/** Opens (or switches to) the tab of the library session `sessionId`; the tab's key, none when it cannot run here. */
export async function openLibrarySession(
  terminals: TerminalStore,
  tabs: Map<string, string>,
  sessionId: string,
): Promise<string | undefined> {
  const known = tabs.get(sessionId);
  if (known && terminals.session(known)) {
    terminals.activate(known);
    return known;
  }
  const session = (await listSessions()).find((s: Session) => s.id === sessionId);
  const project = session?.project_path ?? "";
  if (!session || project === "" || session.workspace_id.startsWith("remote:")) return undefined;
  const key = session.claude_session_id
    ? await startAgent(terminals, { id: session.provider_id, name: agentName(session.provider_id) }, project, session.claude_session_id)
    : await terminals.openShell(project);
  tabs.set(sessionId, key);
  return key;
}

/**
 * Answers the event for as long as the main window lives; `onError` gets a
 * failure's text. `tabs` (the window's map of library sessions to their tabs)
 * and `onOpened` let the orchestration see the tabs opened here.
 */
export function useOpenSessionRequests(
  terminals: TerminalStore,
  onError: (text: string) => void,
  tabs?: Map<string, string>,
  onOpened?: (sessionId: string, key: string) => void,
) {
  const errorText = useErrorText();
  useEffect(() => {
    const known = tabs ?? new Map<string, string>();
    return listen<{ sessionId?: string }>(OPEN_SESSION_EVENT, (payload) => {
      if (typeof payload?.sessionId !== "string") return;
      const sessionId = payload.sessionId;
      openLibrarySession(terminals, known, sessionId)
        .then((key) => {
          if (key !== undefined) onOpened?.(sessionId, key);
        })
        .catch((e) => onError(errorText(e)));
    });
  }, [terminals, onError, errorText, tabs, onOpened]);
}
