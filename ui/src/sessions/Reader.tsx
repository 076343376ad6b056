import { useCallback, useEffect, useRef, useState } from "react";
import { agentName } from "../agents/names";
import { startAgent } from "../agents/launch";
import { useFormat } from "../format";
import { useOptionalTerminalStore } from "../terminals/TerminalsContext";
import { Markdown } from "./Markdown";
import { useI18n } from "../i18n";
import { openPath, pickSavePath } from "../api/system";
import {
  createCheckpoint,
  deleteCheckpoint,
  exportProviderHtml,
  exportProviderMarkdownTemp,
  exportSessionHtml,
  exportSessionJson,
  exportSessionMarkdownFull,
  generateSessionSummary,
  listCheckpoints,
  readChatHistoryBlocks,
  readProviderMessages,
  restoreCheckpoint,
} from "../api/sessions";
import { useErrorText } from "../errors/errorText";
import { wordBackendText } from "../errors/backendTexts";
import { useConfirm } from "../main/useConfirm";
import type { ChatBlock, ChatMessage, Checkpoint, SearchResult, Session, SessionSummary } from "./types";

const isClaude = (s: Session) => s.provider_id === "claude-code";
const isLocal = (s: Session) => !s.workspace_id.startsWith("remote:");

/** The messages of a session: Claude Code's as blocks, other agents' as text. */
async function loadMessages(s: Session): Promise<ChatMessage[]> {
  if (!s.claude_session_id) return [];
  const project = s.project_path ?? "";
  if (isClaude(s)) {
    return readChatHistoryBlocks(s.workspace_id, project, s.claude_session_id);
  }
  const list = await readProviderMessages(s.provider_id, s.claude_session_id, project, s.workspace_id);
  return list.map((m) => ({
    role: m.role === "human" || m.role === "system" || m.role === "error" ? m.role : "assistant",
    timestamp: m.timestamp,
    blocks: [{ type: "text", text: m.content }],
  }));
}

function Block({ block }: { block: ChatBlock }) {
  const { t } = useI18n();
  switch (block.type) {
    case "text":
      return <Markdown className="chat-text" text={block.text} />;
    case "thinking":
      return (
        <details className="chat-thinking" data-testid="thinking">
          <summary>{t("sessions.reader.thinking")}</summary>
          <Markdown className="chat-text" text={block.text} />
        </details>
      );
    case "toolUse":
      return (
        <details className="chat-tool" data-testid="tool-use">
          <summary>{t("sessions.reader.toolUse", { name: block.name })}</summary>
          <pre>{JSON.stringify(block.input, null, 2)}</pre>
        </details>
      );
    case "toolResult":
      return (
        <details className={block.isError ? "chat-tool chat-tool-error" : "chat-tool"} data-testid="tool-result">
          <summary>{block.isError ? t("sessions.reader.toolError") : t("sessions.reader.toolResult")}</summary>
          <pre>{block.text}</pre>
        </details>
      );
  }
}

/** The plain text of a message, to find the one a search hit came from. */
function messageText(m: ChatMessage): string {
  return m.blocks.map((b) => (b.type === "text" || b.type === "thinking" ? b.text : b.type === "toolResult" ? b.text : "")).join("\n");
}

/**
 * The message a search hit points at: the first of the hit's role whose text
 * holds the hit's snippet (without the ellipses the search adds), else the
 * first that holds the query.
 */
export function hitIndex(messages: readonly ChatMessage[], hit: SearchResult, query: string): number {
  // The search flattens line breaks in its snippets; so does the comparison.
  const flat = (text: string) => text.replace(/\s+/g, " ").trim().toLowerCase();
  const core = flat(hit.snippet.replace(/^\.{3}|\.{3}$/g, ""));
  const q = flat(query);
  const texts = messages.map((m) => flat(messageText(m)));
  const ofRole = (i: number) => messages[i]!.role === hit.role;
  for (const needle of [core, q]) {
    if (needle === "") continue;
    const at = texts.findIndex((text, i) => ofRole(i) && text.includes(needle));
    if (at >= 0) return at;
  }
  return q === "" ? -1 : texts.findIndex((text) => text.includes(q));
}

function Message({ message, hit }: { message: ChatMessage; hit?: boolean }) {
  const { t } = useI18n();
  const { dateTime } = useFormat();
  const item = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (hit) item.current?.scrollIntoView?.({ block: "center" });
  }, [hit]);
  const images = (message.parts ?? []).filter((p) => p.kind === "image");
  if (message.role === "system")
    return (
      <li className="chat-divider" data-testid="chat-divider">
        {wordBackendText(message.blocks.map((b) => (b.type === "text" ? b.text : "")).join(" "), t)}
      </li>
    );
  return (
    <li
      ref={item}
      className={`chat-message chat-${message.role}${hit ? " chat-hit" : ""}`}
      data-testid={hit ? "chat-hit" : "chat-message"}
    >
      <header>
        <strong>
          {message.role === "human"
            ? t("sessions.reader.user")
            : message.role === "error"
              ? t("sessions.reader.failure")
              : t("sessions.reader.assistant")}
        </strong>
        {hit && <span className="hit-badge">{t("sessions.reader.matched")}</span>}
        {message.timestamp && (
          <time dateTime={message.timestamp}>{dateTime(message.timestamp) ?? message.timestamp}</time>
        )}
      </header>
      {message.blocks.map((b, i) => (
        <Block key={i} block={b} />
      ))}
      {images.map((img, i) => (
        <figure key={i} className="chat-image" data-testid="chat-image">
          <figcaption>{t("sessions.reader.image", { n: i + 1 })}</figcaption>
          <button type="button" onClick={() => void openPath(img.path ?? "")}>
            {img.path}
          </button>
        </figure>
      ))}
    </li>
  );
}

function Checkpoints({ session, onError }: { session: Session; onError(text: string): void }) {
  const { t } = useI18n();
  const { count, dateTime } = useFormat();
  const errorText = useErrorText();
  const [list, setList] = useState<Checkpoint[]>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const [confirm, confirmDialog] = useConfirm();
  const refresh = useCallback(() => {
    listCheckpoints(session.id)
      .then(setList)
      .catch((e) => onError(errorText(e)));
  }, [session.id, onError, errorText]);
  useEffect(refresh, [refresh]);
  const claudeSessionId = session.claude_session_id;
  if (!claudeSessionId || !isLocal(session)) return null;
  const create = () =>
    createCheckpoint({
      session_id: session.id,
      claude_session_id: claudeSessionId,
      project_path: session.project_path ?? "",
      provider_id: session.provider_id,
    })
      .then(() => refresh())
      .catch((e) => onError(errorText(e)));
  const restore = async (c: Checkpoint) => {
    if (!(await confirm(t("sessions.checkpoints.confirmRestore", { name: c.name }), t("sessions.checkpoints.restore")))) return;
    restoreCheckpoint(c.id)
      .then(() => setNotice(t("sessions.checkpoints.restored", { name: c.name })))
      .catch((e) => onError(errorText(e)));
  };
  const remove = (c: Checkpoint) =>
    deleteCheckpoint(c.id)
      .then(() => refresh())
      .catch((e) => onError(errorText(e)));
  return (
    <section className="session-checkpoints" aria-label={t("sessions.checkpoints.title")}>
      {confirmDialog}
      <h3>{t("sessions.checkpoints.title")}</h3>
      <button type="button" data-testid="checkpoint-create" onClick={create}>
        {t("sessions.checkpoints.create")}
      </button>
      {notice && <p role="status">{notice}</p>}
      {list.length === 0 ? (
        <p className="empty">{t("sessions.checkpoints.empty")}</p>
      ) : (
        <ul>
          {list.map((c) => (
            <li key={c.id} data-testid="checkpoint">
              <span>{c.name}</span>
              <span className="muted">{count("sessions.checkpoints.meta", c.message_count, { time: dateTime(c.created_at) ?? c.created_at })}</span>
              <button type="button" onClick={() => void restore(c)}>
                {t("sessions.checkpoints.restore")}
              </button>
              <button type="button" onClick={() => remove(c)}>
                {t("sessions.checkpoints.delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** Asks where to save and runs the export there; the path written, or null when cancelled. */
async function exportTo(session: Session, kind: "markdown" | "html" | "json"): Promise<string | null> {
  const project = session.project_path ?? "";
  const sid = session.claude_session_id ?? "";
  // Other agents' Markdown comes from their provider as a file in the temporary folder.
  if (kind === "markdown" && !isClaude(session))
    return exportProviderMarkdownTemp(
      {
        providerId: session.provider_id,
        sessionRef: sid,
        projectPath: project,
        sessionTitle: session.title,
      },
      session.workspace_id,
    );
  const ext = kind === "markdown" ? "md" : kind;
  const safeTitle = session.title.replace(/[^\p{L}\p{N}-]/gu, "_");
  const picked = await pickSavePath(`${safeTitle}.${ext}`, [{ name: ext.toUpperCase(), extensions: [ext] }]);
  if (picked === null) return null;
  const common = { projectPath: project, sessionTitle: session.title, savePath: picked };
  if (kind === "json") await exportSessionJson(session.id, picked);
  else if (kind === "markdown") await exportSessionMarkdownFull(common, sid, session.workspace_id);
  else if (isClaude(session)) await exportSessionHtml(common, sid, session.workspace_id);
  else await exportProviderHtml(common, session.provider_id, sid, session.workspace_id);
  return picked;
}

export function Reader({ session, focus, query }: { session: Session; focus?: SearchResult | null; query?: string }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const terminals = useOptionalTerminalStore();
  const [messages, setMessages] = useState<ChatMessage[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [summary, setSummary] = useState<SessionSummary | null>(null);

  useEffect(() => {
    let live = true;
    setMessages(null);
    setSummary(null);
    setError(null);
    setNotice(null);
    loadMessages(session)
      .then((m) => live && setMessages(m))
      .catch((e) => {
        if (!live) return;
        setMessages([]);
        setError(errorText(e));
      });
    return () => {
      live = false;
    };
  }, [session, errorText]);

  const runExport = (kind: "markdown" | "html" | "json") => {
    setError(null);
    exportTo(session, kind)
      .then((path) => path && setNotice(t("sessions.export.done", { path })))
      .catch((e) => setError(errorText(e)));
  };
  const summarize = () =>
    generateSessionSummary(session.project_path ?? "", session.claude_session_id ?? "")
      .then(setSummary)
      .catch((e) => setError(errorText(e)));
  const onError = useCallback((text: string) => setError(text), []);
  const hit = focus && messages ? hitIndex(messages, focus, query ?? "") : -1;
  const project = session.project_path ?? "";
  const canRun = terminals !== null && isLocal(session) && project !== "";
  const resume = () => {
    if (!terminals || !session.claude_session_id) return;
    setError(null);
    startAgent(terminals, { id: session.provider_id, name: agentName(session.provider_id) }, project, session.claude_session_id).catch(
      (e) => setError(errorText(e)),
    );
  };
  const openTerminal = () => {
    if (!terminals) return;
    setError(null);
    terminals.openShell(project).catch((e) => setError(errorText(e)));
  };

  return (
    <section className="session-reader" aria-label={t("sessions.reader.label")} data-testid="session-reader">
      <header className="session-reader-head">
        <h2>{session.title}</h2>
        <p className="muted">{session.project_path ?? t("sessions.noProject")}</p>
        <div className="session-actions">
          {canRun && session.claude_session_id && (
            <button type="button" className="primary" data-testid="reader-resume" onClick={resume}>
              {t("sessions.reader.resume")}
            </button>
          )}
          {canRun && (
            <button type="button" data-testid="reader-terminal" onClick={openTerminal}>
              {t("sessions.reader.openTerminal")}
            </button>
          )}
          <button type="button" data-testid="export-markdown" onClick={() => runExport("markdown")}>
            {t("sessions.export.markdown")}
          </button>
          <button type="button" data-testid="export-html" onClick={() => runExport("html")}>
            {t("sessions.export.html")}
          </button>
          <button type="button" data-testid="export-json" onClick={() => runExport("json")}>
            {t("sessions.export.json")}
          </button>
          {isClaude(session) && isLocal(session) && session.claude_session_id && (
            <button type="button" data-testid="summary" onClick={summarize}>
              {t("sessions.summary.button")}
            </button>
          )}
        </div>
      </header>
      {error && (
        <p role="alert" className="dialog-error">
          {error}
        </p>
      )}
      {notice && <p role="status">{notice}</p>}
      {summary && (
        <dl className="session-summary" data-testid="session-summary">
          <dt>{t("sessions.summary.messages")}</dt>
          <dd>{t("sessions.summary.counts", { total: summary.total_messages, human: summary.human_messages, tools: summary.tool_use_count })}</dd>
          <dt>{t("sessions.summary.created")}</dt>
          <dd>{summary.files_created.join(", ") || "—"}</dd>
          <dt>{t("sessions.summary.modified")}</dt>
          <dd>{summary.files_modified.join(", ") || "—"}</dd>
          <dt>{t("sessions.summary.topics")}</dt>
          <dd>{summary.key_topics.join(" · ") || "—"}</dd>
        </dl>
      )}
      <Checkpoints session={session} onError={onError} />
      {messages === null ? (
        <p className="muted">{t("sessions.reader.loading")}</p>
      ) : messages.length === 0 ? (
        <p className="empty">{session.claude_session_id ? t("sessions.reader.empty") : t("sessions.reader.unbound")}</p>
      ) : (
        <ol className="chat-messages">
          {messages.map((m, i) => (
            <Message key={i} message={m} hit={i === hit} />
          ))}
        </ol>
      )}
    </section>
  );
}
