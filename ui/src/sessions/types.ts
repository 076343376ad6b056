// Records of the session library as the back end sends them.

export interface Session {
  id: string;
  title: string;
  project_path: string | null;
  is_favorite: boolean;
  is_locked: boolean;
  status: string;
  last_message: string | null;
  claude_session_id: string | null;
  color: string | null;
  provider_id: string;
  cli_args: string | null;
  has_memory: boolean;
  model: string;
  effort: string | null;
  forked_from_cli_session_id: string | null;
  workspace_id: string;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  binding_state: string | null;
  title_source: string | null;
}

export interface SearchResult {
  project: string;
  session_id: string;
  role: "human" | "assistant";
  snippet: string;
  line_number: number;
  /** Set by the view on hits of a host ("remote:<id>"); none on this machine's. */
  workspace_id?: string;
}

export interface MessagePart {
  kind: "text" | "image";
  text?: string;
  path?: string;
  media_type?: string;
}

export type ChatBlock =
  | { type: "text"; text: string }
  | { type: "thinking"; text: string }
  | { type: "toolUse"; id: string; name: string; input: unknown }
  | { type: "toolResult"; toolUseId: string; text: string; isError: boolean };

export interface ChatMessage {
  /** "error": the agent's own failure (a request that failed), not its reply. */
  role: "human" | "assistant" | "system" | "error";
  timestamp: string | null;
  blocks: ChatBlock[];
  parts?: MessagePart[];
}

export interface CliMessage {
  role: string;
  content: string;
  timestamp: string | null;
}

export interface SessionSummary {
  files_modified: string[];
  files_created: string[];
  commands_executed: string[];
  key_topics: string[];
  total_messages: number;
  human_messages: number;
  assistant_messages: number;
  tool_use_count: number;
  first_message_at: string | null;
  last_message_at: string | null;
}

export interface Checkpoint {
  id: string;
  session_id: string;
  claude_session_id: string;
  project_path: string;
  name: string;
  description: string;
  message_count: number;
  file_size: number;
  snapshot_path: string;
  created_at: string;
  provider_id: string;
}

export type CandidateStatus =
  | { kind: "importable" }
  | { kind: "exists"; local_id: string; local_title: string }
  | { kind: "in_trash"; local_id: string; local_title: string }
  | { kind: "unsupported"; reason: "unknown_project_dir" | "gemini_not_latest" };

export interface Candidate {
  provider_id: string;
  cli_session_id: string;
  project_path: string;
  title: string | null;
  created_at: string;
  updated_at: string;
  message_count: number;
  file_path: string;
  status: CandidateStatus;
  /** Lines of its file too long to read, passed over by every reading. */
  skipped_lines: number;
}

export interface DiscoverResult {
  candidates: Candidate[];
  providers: Array<{ provider_id: string; scanned: number; error: string | null }>;
}

/** What the import command takes of a found conversation: its discovery row without the status and file details. */
export function importItem(c: Candidate) {
  return {
    provider_id: c.provider_id,
    cli_session_id: c.cli_session_id,
    project_path: c.project_path,
    title: c.title,
    created_at: c.created_at,
    updated_at: c.updated_at,
  };
}

export interface ImportExternalResult {
  added: number;
  skipped: number;
  failed: string[];
  imported_ids: string[];
}

/** Splits a text around the case-insensitive occurrences of `query`. */
export function highlightParts(text: string, query: string): Array<{ text: string; hit: boolean }> {
  const q = query.trim().toLowerCase();
  if (q === "") return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const out: Array<{ text: string; hit: boolean }> = [];
  let from = 0;
  for (;;) {
    const at = lower.indexOf(q, from);
    if (at < 0 || lower.length !== text.length) break;
    if (at > from) out.push({ text: text.slice(from, at), hit: false });
    out.push({ text: text.slice(at, at + q.length), hit: true });
    from = at + q.length;
  }
  if (from < text.length) out.push({ text: text.slice(from), hit: false });
  return out;
}
