import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { useFollowBottom } from "../components/useFollowBottom";
import { cleanupClipboardImages, readClipboardImage, saveClipboardImage } from "../api/clipboard";
import { NextSteps } from "../suggestions/NextSteps";
import {
  chatSkipRefused,
  chatMcpStatus,
  closeChat,
  interruptChat,
  onChatBatch,
  onChatStatus,
  onDangerRequest,
  respondDangerCommand,
  sendChatContent,
  setChatModel,
  setChatPermissionMode,
  startChat,
  toggleChatMcp,
  type ChatStatus,
  type ContentPart,
  type McpServer,
  type PermissionMode,
} from "../api/claudeChat";
import { DirectoryField } from "../components/DirectoryField";
import { Button, Field, FormActions } from "../components/form";
import { expandHome } from "../components/typedPath";
import { useCapabilities } from "../api/capabilities";
import { homeDirectory } from "../api/system";
import { recordStartedConversation } from "../api/sessions";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { Modal } from "../main/Modal";
import type { ChatBlock, ChatMessage } from "../sessions/types";
import { answered, enqueue, type DangerQueue } from "./dangerQueue";
import { useChatBridgeClaims } from "../phones/chatBridge";
import { describeRotation, isQuotaLimitText, rotateAfterTurn } from "../rotation/rotation";
import { applyBatch, EMPTY_CHAT, withInterrupt, withUserMessage, type ChatView as ChatState } from "./stream";
import "./chat.css";

/** The view's settings; skipping the agent's own permission prompts is opt-in. */
export interface ChatSettings {
  skipPermissions: boolean;
}

const DEFAULT_SETTINGS: ChatSettings = { skipPermissions: false };

function newSessionKey(): string {
  return `chat-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

function Block({ block }: { block: ChatBlock }) {
  const { t } = useI18n();
  switch (block.type) {
    case "text":
      return <div className="chat-text">{block.text}</div>;
    case "thinking":
      return (
        <details className="chat-thinking">
          <summary>{t("sessions.reader.thinking")}</summary>
          <div className="chat-text">{block.text}</div>
        </details>
      );
    case "toolUse":
      return (
        <details className="chat-tool" data-testid="chat-tool-use">
          <summary>{t("sessions.reader.toolUse", { name: block.name })}</summary>
          <pre>{JSON.stringify(block.input, null, 2)}</pre>
        </details>
      );
    case "toolResult":
      return (
        <details className={block.isError ? "chat-tool chat-tool-error" : "chat-tool"} data-testid="chat-tool-result">
          <summary>{block.isError ? t("sessions.reader.toolError") : t("sessions.reader.toolResult")}</summary>
          <pre>{block.text}</pre>
        </details>
      );
  }
}

function Message({ message }: { message: ChatMessage }) {
  const { t } = useI18n();
  return (
    <li className={`chat-message chat-${message.role}`} data-testid="chat-message">
      <header>
        <strong>{message.role === "human" ? t("sessions.reader.user") : t("sessions.reader.assistant")}</strong>
      </header>
      {message.blocks.map((b, i) => (
        <Block key={i} block={b} />
      ))}
      {(message.parts ?? []).map((p, i) => (
        <p key={i} className="chat-image muted">
          {t("chat.image", { path: p.path ?? "" })}
        </p>
      ))}
    </li>
  );
}

/** The guard's question: the agent waits until the user allows or refuses the command. */
export function DangerDialog({ command, label, onAnswer }: { command: string; label: string; onAnswer(approved: boolean): void }) {
  const { t } = useI18n();
  return (
    // Escape refuses: closing the question must never let the command through.
    <Modal labelledBy="danger-title" onClose={() => onAnswer(false)} className="danger-dialog" testId="danger-dialog">
      <h2 id="danger-title">{t("chat.danger.title")}</h2>
      <p>{label}</p>
      <pre className="danger-command" data-testid="danger-command">
        {command}
      </pre>
      <p className="muted">{t("chat.danger.waiting")}</p>
      <div className="dialog-buttons">
        <button type="button" data-autofocus data-testid="danger-refuse" onClick={() => onAnswer(false)}>
          {t("chat.danger.refuse")}
        </button>
        <button type="button" className="danger" data-testid="danger-allow" onClick={() => onAnswer(true)}>
          {t("chat.danger.allow")}
        </button>
      </div>
    </Modal>
  );
}

/** A structured chat with Claude Code in a project. */
export function ChatView({ settings = DEFAULT_SETTINGS }: { settings?: ChatSettings }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [project, setProject] = useState("");
  const [home, setHome] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void homeDirectory().then((found) => live && setHome(found));
    return () => {
      live = false;
    };
  }, []);
  const [resumeId, setResumeId] = useState("");
  // The id the running chat was asked to resume: a start that fails at once names it.
  const [resumedFrom, setResumedFrom] = useState("");
  const [model, setModel] = useState("");
  const [mode, setMode] = useState<PermissionMode>("default");
  const [key, setKey] = useState<string | null>(null);
  const [status, setStatus] = useState<ChatStatus | null>(null);
  const [chat, setChat] = useState<ChatState>(EMPTY_CHAT);
  const [input, setInput] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [imagePath, setImagePath] = useState("");
  // Files written for pasted or dropped images: removed once sent or dropped.
  const pasted = useRef(new Set<string>());
  const [mcp, setMcp] = useState<McpServer[] | null>(null);
  const [dangers, setDangers] = useState<DangerQueue>([]);
  const [error, setError] = useState<string | null>(null);
  const keyRef = useRef<string | null>(null);
  keyRef.current = key;
  // Chats started here as new conversations and not in the session list yet,
  // with their folders: each is entered once Claude Code has named it.
  const unlisted = useRef(new Map<string, string>());
  const listRef = useRef<HTMLOListElement>(null);
  useFollowBottom(listRef, chat);

  useEffect(() => {
    const offBatch = onChatBatch((b) => {
      if (b.sessionKey === keyRef.current) setChat((c) => applyBatch(c, b));
    });
    const offStatus = onChatStatus((s) => {
      if (s.sessionKey === keyRef.current) setStatus(s);
    });
    // Every chat's guarded commands are asked about here: the agent waits whichever chat it is.
    const offDanger = onDangerRequest((r) => setDangers((q) => enqueue(q, r)));
    return () => {
      offBatch();
      offStatus();
      offDanger();
    };
  }, []);

  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText]);

  // Claude Code refuses to start with any skipping flag as root: there the
  // skipping mode is neither offered nor prepared for, and the view says why.
  const caps = useCapabilities();
  const [skipRefused, setSkipRefused] = useState(false);
  useEffect(() => {
    if (!(caps instanceof Map && caps.has("claude_chat_skip_refused"))) return;
    let live = true;
    chatSkipRefused().then(
      (refused) => {
        if (!live) return;
        setSkipRefused(refused);
        if (refused) setMode("default");
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [caps]);
  const skipping = settings.skipPermissions && !skipRefused;

  // A new chat; after a rotation it resumes the session with the messages shown so far.
  const launch = (resume: { sessionId: string; kept: ChatState["messages"] } | null = null) => {
    const cwd = expandHome(project, home);
    if (cwd === "") {
      setError(t("chat.needProject"));
      return Promise.resolve(null);
    }
    setError(null);
    const sessionKey = newSessionKey();
    setKey(sessionKey);
    setChat(resume ? { ...EMPTY_CHAT, messages: resume.kept } : EMPTY_CHAT);
    setMcp(null);
    const resumeFrom = resume ? resume.sessionId : resumeId.trim();
    if (resumeFrom === "") unlisted.current.set(sessionKey, cwd);
    setResumedFrom(resumeFrom);
    return startChat({
      sessionKey,
      cwd,
      // The back end writes the agent's own flag for it, and leave to switch later when not.
      skipPermissions: skipping,
      permissionMode: mode,
      ...(model.trim() !== "" ? { model: model.trim() } : {}),
      ...(resumeFrom !== "" ? { resumeSessionId: resumeFrom } : {}),
    })
      .then((s) => {
        setStatus(s);
        return sessionKey;
      })
      .catch((e) => {
        setKey(null);
        fail(e);
        return null;
      });
  };
  const start = () => void launch();

  // A new conversation is listed with its first message as title, in its
  // folder, as soon as Claude Code has told its id; a resumed one is already
  // Claude Code's own record.
  useEffect(() => {
    const sessionId = chat.claudeSessionId;
    if (!key || !sessionId) return;
    const folder = unlisted.current.get(key);
    const first = chat.messages.find((m) => m.role === "human");
    if (folder === undefined || !first) return;
    unlisted.current.delete(key);
    const text = first.blocks.map((b) => (b.type === "text" ? b.text : "")).join(" ").trim();
    const title = Array.from(text.split("\n")[0] ?? "").slice(0, 60).join("") || t("view.chat.title");
    recordStartedConversation({ title, project_path: folder, claude_session_id: sessionId, provider_id: "claude-code", model: model.trim() || null }).catch(fail);
    // Looked at when the id or the messages arrive; the model is the one the chat started with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chat.claudeSessionId, chat.messages.length, key]);

  // A turn that ended on a used-up quota: the rotation switches to the next
  // profile and the session resumes there with the resume prompt. One
  // rotation per failed turn; the rotation rows cap the switches per hour.
  const [rotationNote, setRotationNote] = useState<string | null>(null);
  const rotatedFor = useRef<string | null>(null);
  useEffect(() => {
    const failure = chat.failure;
    const sessionId = chat.claudeSessionId;
    if (!key || chat.busy) return;
    const turn = `${key}:${sessionId}:${chat.messages.length}:${failure ?? ""}`;
    if (rotatedFor.current === turn) return;
    const quotaHit = failure !== null && isQuotaLimitText(failure);
    // Without a failure, a finished turn may still call for a switch before the quota runs out.
    if (failure !== null && !quotaHit) return;
    if (failure === null && (chat.messages.length === 0 || sessionId === null)) return;
    rotatedFor.current = turn;
    const kept = chat.messages;
    const oldKey = key;
    rotateAfterTurn("claude-code", sessionId, quotaHit ? failure : null)
      .then(async (outcome) => {
        if (outcome === null) return;
        setRotationNote(t(...describeRotation(outcome)));
        if (outcome.kind === "none") return;
        if (!sessionId) return;
        await closeChat(oldKey).catch(() => undefined);
        const next = await launch({ sessionId, kept });
        // A turn that finished needs no resume prompt: the next message goes to the new profile.
        if (!next || !quotaHit) return;
        setChat((c) => withUserMessage(c, outcome.resumePrompt, []));
        await sendChatContent(next, [{ kind: "text", text: outcome.resumePrompt }]);
      })
      .catch(fail);
    // One finished turn is looked at once; the rest is read when it is.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chat.failure, chat.busy, chat.messages.length, chat.claudeSessionId, key]);

  const send = () => {
    if (!key) return;
    const text = input.trim();
    if (text === "" && images.length === 0) return;
    const parts: ContentPart[] = [
      ...(text !== "" ? [{ kind: "text" as const, text }] : []),
      ...images.map((path) => ({ kind: "imagePath" as const, path })),
    ];
    setError(null);
    setChat((c) => withUserMessage(c, text, images));
    setInput("");
    setImages([]);
    const temporary = images.filter((p) => pasted.current.has(p));
    const forget = () => {
      temporary.forEach((p) => pasted.current.delete(p));
      if (temporary.length > 0) cleanupClipboardImages(temporary).catch(() => undefined);
    };
    sendChatContent(key, parts)
      .then(forget)
      .catch((e) => {
        forget();
        setChat((c) => ({ ...c, busy: false }));
        fail(e);
      });
  };

  // Image files from a paste or a drop become temporary files the chat attaches by path.
  const attachFiles = (files: File[]) => {
    for (const file of files.filter((f) => f.type.startsWith("image/"))) {
      void readBase64(file)
        .then((data) => saveClipboardImage(data, file.type))
        .then((path) => {
          pasted.current.add(path);
          setImages((list) => [...list, path]);
        })
        .catch(fail);
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []).filter((f) => f.type.startsWith("image/"));
    if (files.length > 0) {
      e.preventDefault();
      attachFiles(files);
      return;
    }
    // A picture another program copied reaches the page without data; a paste
    // that carries no text asks the desktop's clipboard for it.
    if ((e.clipboardData?.getData?.("text/plain") ?? "") !== "") return;
    e.preventDefault();
    readClipboardImage()
      .then((r) => {
        if (r.status === "data") {
          pasted.current.add(r.path);
          setImages((list) => [...list, r.path]);
        } else if (r.status === "failed") fail(r.error);
      })
      .catch(fail);
  };
  const onDrop = (e: DragEvent<HTMLElement>) => {
    const files = Array.from(e.dataTransfer?.files ?? []).filter((f) => f.type.startsWith("image/"));
    if (files.length === 0) return;
    e.preventDefault();
    attachFiles(files);
  };
  const removeImage = (path: string) => {
    setImages((l) => l.filter((x) => x !== path));
    if (pasted.current.delete(path)) cleanupClipboardImages([path]).catch(() => undefined);
  };

  const interrupt = () => {
    if (!key) return;
    setChat(withInterrupt);
    interruptChat(key).catch(fail);
  };

  // A phone's prompt or stop for the conversation this chat drives.
  useChatBridgeClaims(chat.claudeSessionId, {
    send: (text) => {
      if (!key) return;
      setChat((c) => withUserMessage(c, text, []));
      sendChatContent(key, [{ kind: "text", text }]).catch((e) => {
        setChat((c) => ({ ...c, busy: false }));
        fail(e);
      });
    },
    fill: (text) => setInput(text),
    interrupt,
  });

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape" && chat.busy) {
      e.preventDefault();
      interrupt();
    }
  };

  const changeModel = (value: string) => {
    setModel(value);
    if (key) setChatModel(key, value.trim() === "" ? null : value.trim()).catch(fail);
  };
  const changeMode = (value: PermissionMode) => {
    const before = mode;
    setMode(value);
    if (key)
      setChatPermissionMode(key, value).catch((e) => {
        setMode(before);
        fail(e);
      });
  };
  const loadMcp = () => {
    if (key) chatMcpStatus(key).then(setMcp).catch(fail);
  };
  const toggleMcp = (server: McpServer) => {
    if (!key) return;
    toggleChatMcp(key, server.name, !server.enabled)
      .then((ok) => (ok ? loadMcp() : setError(t("chat.mcp.noAnswer", { name: server.name }))))
      .catch(fail);
  };
  const close = () => {
    if (!key) return;
    closeChat(key)
      .then(() => {
        setKey(null);
        setStatus(null);
      })
      .catch(fail);
  };
  const answer = (id: string, approved: boolean) => {
    setDangers((q) => answered(q, id));
    respondDangerCommand(id, approved).catch(fail);
  };
  const addImage = () => {
    const path = imagePath.trim();
    if (path === "") return;
    setImages((list) => (list.includes(path) ? list : [...list, path]));
    setImagePath("");
  };

  const danger = dangers[0];
  const exited = status && (status.phase === "exited" || status.phase === "failed");

  return (
    <section className="chat-view" aria-label={t("view.chat.title")} data-testid="chat-view">
      <form
        className="chat-head"
        aria-label={t("view.chat.title")}
        onSubmit={(e) => {
          e.preventDefault();
          if (key === null) start();
        }}
      >
        {key === null ? (
          <div className="chat-start">
            <DirectoryField id="chat-project" label={t("chat.project")} value={project} onChange={setProject} autoFocus />
            <Field id="chat-resume-field" label={t("chat.resume")} help={t("chat.resume.help")}>
              <input id="chat-resume-field" value={resumeId} onChange={(e) => setResumeId(e.target.value)} data-testid="chat-resume" />
            </Field>
          </div>
        ) : (
          <div className="chat-controls">
            <span
              className="muted"
              data-testid="chat-phase"
              data-phase={status?.phase}
              data-model={status?.model ?? undefined}
              data-permission-mode={status?.permissionMode ?? undefined}
            >
              {status ? t(`chat.phase.${status.phase}` as MessageKey) : ""} · {status?.cwd ?? project}
            </span>
            <Button onClick={close} data-testid="chat-close">
              {t("chat.close")}
            </Button>
          </div>
        )}
        <div className="form-row chat-settings">
          <Field id="chat-model-field" label={t("chat.model")} help={key === null ? undefined : t("chat.model.help")}>
            <input
              id="chat-model-field"
              list="chat-models"
              value={model}
              placeholder={t("chat.modelDefault")}
              onChange={(e) => setModel(e.target.value)}
              onBlur={(e) => key && changeModel(e.target.value)}
              data-testid="chat-model"
            />
          </Field>
          <Field
            id="chat-mode-field"
            label={t("chat.mode")}
            help={
              skipRefused ? (
                <span data-testid="chat-skip-refused">{t("chat.mode.refusedAsRoot")}</span>
              ) : undefined
            }
          >
            <select id="chat-mode-field" value={mode} onChange={(e) => changeMode(e.target.value as PermissionMode)} data-testid="chat-mode">
              <option value="default">{t("chat.mode.default")}</option>
              {!skipRefused && <option value="bypassPermissions">{t("chat.mode.bypass")}</option>}
            </select>
          </Field>
        </div>
        {key === null && (
          <FormActions>
            <Button type="submit" variant="primary" data-testid="chat-start">
              {t("chat.start")}
            </Button>
          </FormActions>
        )}
      </form>
      {error && (
        <p role="alert" className="dialog-error pre-wrap" data-testid="chat-error">
          {error}
        </p>
      )}
      {exited && status?.lastError && (
        <p role="alert" className="dialog-error pre-wrap">
          {status.lastError}
        </p>
      )}
      {exited && !status?.lastError && !chat.failure && status?.lastExit && !status.lastExit.expected && (
        <p role="alert" className="dialog-error pre-wrap" data-testid="chat-exit">
          {t("chat.exited", { tail: status.lastExit.stderrTail.slice(-3).join("\n") })}
        </p>
      )}
      {chat.messages.length === 0 && chat.draft === null ? (
        <p className="empty">{key === null ? t("chat.emptyStart") : t("chat.emptyReady")}</p>
      ) : (
        <ol ref={listRef} className="chat-messages" data-testid="chat-messages" aria-live="polite">
          {chat.messages.map((m, i) => (
            <Message key={i} message={m} />
          ))}
          {chat.draft !== null && (
            <li className="chat-message chat-assistant" data-testid="chat-draft">
              <div className="chat-text">{chat.draft}</div>
            </li>
          )}
        </ol>
      )}
      {chat.failure && (
        <p role="alert" className="dialog-error pre-wrap" data-testid="chat-failure">
          {chat.failedAtStart && resumedFrom !== "" ? t("chat.resumeFailed", { id: resumedFrom }) : chat.failure}
        </p>
      )}
      {rotationNote && (
        <p role="status" className="muted" data-testid="chat-rotation">
          {rotationNote}
        </p>
      )}
      {key !== null && (
        <footer
          className="chat-compose"
          onDragOver={(e) => {
            if (Array.from(e.dataTransfer?.types ?? []).includes("Files")) e.preventDefault();
          }}
          onDrop={onDrop}
          data-testid="chat-compose"
        >
          {!chat.busy && chat.messages.length > 0 && <NextSteps messages={chat.messages} onPick={setInput} />}
          <textarea
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            placeholder={t("chat.placeholder")}
            aria-label={t("chat.placeholder")}
            data-testid="chat-input"
            rows={4}
          />
          <div className="chat-compose-bar">
            <div className="chat-attach">
              <input
                value={imagePath}
                onChange={(e) => setImagePath(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    addImage();
                  }
                }}
                placeholder={t("chat.imagePath")}
                aria-label={t("chat.imagePath")}
                title={t("chat.imagePath")}
                data-testid="chat-image-path"
              />
              <button type="button" onClick={addImage} disabled={imagePath.trim() === ""}>
                {t("chat.attach")}
              </button>
            </div>
            {chat.busy ? (
              <button type="button" onClick={interrupt} data-testid="chat-interrupt">
                {t("chat.interrupt")}
              </button>
            ) : (
              <button type="button" className="primary" onClick={send} data-testid="chat-send">
                {t("chat.send")}
              </button>
            )}
          </div>
          {images.length > 0 && (
            <div className="chat-images">
              {images.map((p) => (
                <button key={p} type="button" className="chip" onClick={() => removeImage(p)}>
                  {t("chat.removeImage", { path: p })}
                </button>
              ))}
            </div>
          )}
          <details className="chat-mcp" onToggle={(e) => (e.currentTarget.open ? loadMcp() : undefined)}>
            <summary>{t("chat.mcp.title")}</summary>
            {mcp === null ? null : mcp.length === 0 ? (
              <p className="muted">{t("chat.mcp.none")}</p>
            ) : (
              <ul>
                {mcp.map((s) => (
                  <li key={s.name} data-testid="chat-mcp-server">
                    <span>{s.name}</span> <span className="muted">{s.status}</span>
                    <button type="button" onClick={() => toggleMcp(s)}>
                      {s.enabled ? t("chat.mcp.disable") : t("chat.mcp.enable")}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </details>
        </footer>
      )}
      {danger && (
        <DangerDialog
          key={danger.id}
          command={danger.command}
          label={danger.label}
          onAnswer={(approved) => answer(danger.id, approved)}
        />
      )}
    </section>
  );
}

/** A file's bytes as standard base64. */
function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}
