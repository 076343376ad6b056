// The rows behind agent orchestration: the window's report of what its open
// sessions are doing, the typed form of a message the window writes itself,
// and the library row a session started by an agent is stored with.
import { call } from "../api/call";
import type { Session } from "../sessions/types";

export interface RuntimeReportSession {
  sessionId: string;
  alive: boolean;
  responding: boolean;
  queued: number;
  paused: boolean;
  everCompleted: boolean;
  stopReason: string | null;
  stopDetail: string | null;
  idleSec: number | null;
  contextPercent: number | null;
}

export interface RuntimeReport {
  sessions: RuntimeReportSession[];
  watchers: unknown[];
  watcherEvents: unknown[];
}

/** True when the back end took the report. */
export const reportSessionRuntime = (report: RuntimeReport) => call("report_session_runtime", { report });

/** A text of the window's own, typed as the agent takes a prompt: no line of it starts the agent's shell or command mode. */
export const typedAgentPrompt = (providerId: string, text: string) => call("typed_agent_prompt", { providerId, text }) as Promise<string>;

export interface NewLibrarySession {
  id: string;
  title: string;
  project_path: string;
  provider_id: string;
  model?: string | null;
  cli_args?: string | null;
}

export const createLibrarySession = (input: NewLibrarySession) => (call("create_session", { input }) as Promise<Session>);

/** Keeps the session's tab from being closed by itself (the notified session of a watcher). */
export const setSessionLock = (id: string, locked: boolean) => call("set_session_lock", { id, locked });
