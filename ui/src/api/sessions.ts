// The session library: the list, search, favourites, trash, import from the
// agents' own stores, reading a conversation, checkpoints, summaries and exports.
import { call } from "./call";
import type {
  Candidate,
  ChatMessage,
  Checkpoint,
  CliMessage,
  DiscoverResult,
  ImportExternalResult,
  SearchResult,
  Session,
  SessionSummary,
} from "../sessions/types";

// A conversation of a host is read over its connection; this machine's workspace needs no key.
function onWorkspace(workspaceId?: string): { workspaceId?: string } {
  return workspaceId?.startsWith("remote:") ? { workspaceId } : {};
}

export function listSessions(): Promise<Session[]> {
  return call("list_sessions") as Promise<Session[]>;
}

/** The hits a search asks for at first; the back end answers at most as many. */
export const SEARCH_PAGE = 50;

/**
 * Searches every conversation's text: this machine's, or a connected host's
 * ("remote:<id>"), answering at most `maxResults` hits.
 */
export function searchSessionsContent(query: string, workspaceId?: string, maxResults = SEARCH_PAGE): Promise<SearchResult[]> {
  return call("search_sessions_content", workspaceId ? { query, workspaceId, maxResults } : { query, maxResults }) as Promise<SearchResult[]>;
}

/** A conversation started in one of this program's chat views, entered in the session list. */
export interface StartedConversation {
  title: string;
  project_path: string;
  /** The agent's own id of the conversation (a Codex thread id). */
  claude_session_id: string;
  provider_id: string;
  model?: string | null;
}

export function recordStartedConversation(input: StartedConversation): Promise<Session> {
  return call("create_session", { input }) as Promise<Session>;
}

export function toggleFavorite(id: string): Promise<unknown> {
  return call("toggle_favorite", { id });
}

/** Moves a session to the trash. */
export function deleteSession(id: string): Promise<unknown> {
  return call("delete_session", { id });
}

export function getTrashSessions(): Promise<Session[]> {
  return call("get_trash_sessions") as Promise<Session[]>;
}

export function restoreSession(id: string): Promise<unknown> {
  return call("restore_session", { id });
}

export function permanentlyDeleteSession(id: string): Promise<unknown> {
  return call("permanently_delete_session", { id });
}

export function emptyTrash(): Promise<unknown> {
  return call("empty_trash");
}

/** Sessions the agents recorded outside the workbench. */
/** Sessions the agents' stores hold that the list does not; on a connected host when `workspaceId` names one. */
export function discoverExternalSessions(workspaceId?: string): Promise<DiscoverResult> {
  return call("discover_external_sessions", workspaceId ? { workspaceId } : {}) as Promise<DiscoverResult>;
}

/** A found session to import: its discovery row without the status and the file details. */
export type ImportItem = Pick<Candidate, "provider_id" | "cli_session_id" | "project_path" | "title" | "created_at" | "updated_at">;

export function importExternalSessions(items: ImportItem[], workspaceId?: string): Promise<ImportExternalResult> {
  return call("import_external_sessions", workspaceId ? { items, workspaceId } : { items }) as Promise<ImportExternalResult>;
}

/** A Claude Code conversation as blocks (text, thinking, tool calls and results). */
export function readChatHistoryBlocks(workspaceId: string, projectPath: string, claudeSessionId: string): Promise<ChatMessage[]> {
  return call("read_chat_history_blocks", { workspaceId, projectPath, claudeSessionId }) as Promise<ChatMessage[]>;
}

/** Another agent's conversation as plain messages (on a connected host for "remote:<id>"). */
export function readProviderMessages(
  providerId: string,
  sessionRef: string,
  projectPath: string,
  workspaceId?: string,
): Promise<CliMessage[]> {
  return (call("read_provider_messages", {
    providerId,
    sessionRef,
    projectPath,
    ...onWorkspace(workspaceId),
  }) as Promise<CliMessage[]>);
}

export function listCheckpoints(sessionId: string): Promise<Checkpoint[]> {
  return call("list_checkpoints", { sessionId }) as Promise<Checkpoint[]>;
}

export interface CheckpointInput {
  session_id: string;
  claude_session_id: string;
  project_path: string;
  provider_id: string;
}

export function createCheckpoint(input: CheckpointInput): Promise<Checkpoint> {
  return call("create_checkpoint", { input }) as Promise<Checkpoint>;
}

export function restoreCheckpoint(checkpointId: string): Promise<unknown> {
  return call("restore_checkpoint", { checkpointId });
}

export function deleteCheckpoint(checkpointId: string): Promise<unknown> {
  return call("delete_checkpoint", { checkpointId });
}

export function generateSessionSummary(projectPath: string, claudeSessionId: string): Promise<SessionSummary> {
  return call("generate_session_summary", { projectPath, claudeSessionId }) as Promise<SessionSummary>;
}

/** Another agent's conversation as Markdown in the temporary folder; answers the file's path. */
export function exportProviderMarkdownTemp(
  args: {
    providerId: string;
    sessionRef: string;
    projectPath: string;
    sessionTitle: string;
  },
  workspaceId?: string,
): Promise<string> {
  return call("export_provider_markdown_temp", { ...args, ...onWorkspace(workspaceId) });
}

export function exportSessionJson(sessionId: string, savePath: string): Promise<unknown> {
  return call("export_session_json", { sessionId, savePath });
}

/** Where an export is written, and what it is called. */
export interface ExportTarget {
  projectPath: string;
  sessionTitle: string;
  savePath: string;
}

export function exportSessionMarkdownFull(
  target: ExportTarget,
  claudeSessionId: string,
  workspaceId?: string,
): Promise<unknown> {
  return call("export_session_markdown_full", { ...target, claudeSessionId, ...onWorkspace(workspaceId) });
}

export function exportSessionHtml(target: ExportTarget, claudeSessionId: string, workspaceId?: string): Promise<unknown> {
  return call("export_session_html", { ...target, claudeSessionId, ...onWorkspace(workspaceId) });
}

export function exportProviderHtml(
  target: ExportTarget,
  providerId: string,
  sessionRef: string,
  workspaceId?: string,
): Promise<unknown> {
  return call("export_provider_html", { ...target, providerId, sessionRef, ...onWorkspace(workspaceId) });
}

/** Adds a connected host's Claude Code sessions the list does not know yet; answers how many. */
export function syncRemoteSessions(hostId: string): Promise<number> {
  return call("sync_remote_sessions", { hostId });
}
