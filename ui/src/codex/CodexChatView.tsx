import { useCallback, useEffect, useRef, useState } from "react";
import { useFollowBottom } from "../components/useFollowBottom";
import {
  BATCH_EVENT,
  addToQueue,
  createApprovalRule,
  decideApproval,
  interruptTurn,
  listModels,
  listThreads,
  readRateLimits,
  readUsage,
  restartAppServer,
  resumeThread,
  sendTurn,
  startThread,
  type AccountUsageRead,
  type CodexModel,
  type Decision,
  type ThreadSummary,
} from "./api";
import { Button, Field, FormError } from "../components/form";
import { Picker } from "../components/Picker";
import { expandHome } from "../components/typedPath";
import { homeDirectory } from "../api/system";
import { hasCommand } from "../api/capabilities";
import { getCodexAuthStatus } from "../api/codexConfig";
import { recordStartedConversation } from "../api/sessions";
import { useErrorText, useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { listen } from "../ipc/events";
import { Modal } from "../main/Modal";
import { describeRotation, isQuotaLimitText, rotateAfterTurn } from "../rotation/rotation";
import { applyAccountBatch, emptyAccount, withRateLimitsRead, type AccountState } from "./accountState";
import { QueuePanel } from "./QueuePanel";
import { prefixProblem } from "./rules";
import { RulesPanel } from "./RulesPanel";
import { ToolsPanel } from "./ToolsPanel";
import { UsageMeters } from "./UsageMeters";
import { addUserMessage, applyBatch, canMakeRule, dropApproval, emptyChat, withHistory, type ApprovalRequest, type ChatState } from "./chatState";
import { useChatBridgeClaims } from "../phones/chatBridge";

type Answer = "once" | "session" | "rule" | "deny";

// Every conversation Codex recorded, whichever provider answered it and
// whether it began in the terminal or here: by default the list keeps to the
// current provider and to terminal sessions, so the threads started here and
// older conversations on disk were missing.
const THREAD_LIST = { modelProviders: [], sourceKinds: ["cli", "vscode", "exec", "appServer"] };

export function CodexChatView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [threads, setThreads] = useState<ThreadSummary[]>([]);
  const [threadId, setThreadId] = useState<string | null>(null);
  const [chat, setChat] = useState<ChatState>(emptyChat);
  const [draft, setDraft] = useState("");
  const [cwd, setCwd] = useState("");
  const { busy, error, run: guard, setError } = useGuardedRun();
  const [rulesOpen, setRulesOpen] = useState(false);
  const [toolsOpen, setToolsOpen] = useState(false);
  const [models, setModels] = useState<CodexModel[]>([]);
  // "" leaves the choice to Codex's own configuration.
  const [model, setModel] = useState("");
  const [account, setAccount] = useState<AccountState>(emptyAccount);
  const [usage, setUsage] = useState<AccountUsageRead | null>(null);
  const [limitsError, setLimitsError] = useState<string | null>(null);
  // The prefix a new rule would allow, offered as the command and editable.
  const [prefix, setPrefix] = useState<{ id: unknown; text: string }>({ id: null, text: "" });
  const threadRef = useRef<string | null>(null);
  // Threads started here and not in the session list yet, with their folders:
  // each is entered with its first message, so it is listed without an import.
  const unlisted = useRef(new Map<string, string>());
  const entriesRef = useRef<HTMLOListElement>(null);
  useFollowBottom(entriesRef, chat.entries);
  threadRef.current = threadId;

  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText, setError]);

  const refresh = useCallback(() => {
    listThreads(THREAD_LIST)
      .then((r) => setThreads(r.data ?? []))
      .catch(fail);
  }, [fail]);

  useEffect(() => refresh(), [refresh]);

  useEffect(() => {
    listModels()
      .then((r) => setModels((r.data ?? []).filter((m) => !m.hidden)))
      .catch(fail);
    // Without a signed-in account there are no limits to read: said in the meters, not as a failure.
    // Codex keeps usage limits for a ChatGPT sign-in only: with an API key
    // (or no sign-in) the meters say so instead of asking and showing the refusal.
    void (async () => {
      const auth = (await hasCommand("get_codex_auth_status")) ? await getCodexAuthStatus().catch(() => null) : null;
      if (auth && auth.mode !== "oauth") {
        setLimitsError(t(auth.mode === "api_key" ? "codex.usage.apiKey" : "codex.usage.signedOut"));
        return;
      }
      await readRateLimits()
        .then((r) => setAccount((a) => withRateLimitsRead(a, r.rateLimits)))
        .catch((e) => setLimitsError(errorText(e)));
    })();
  }, [fail, errorText, t]);

  // A thread is listed once Codex has recorded it, which is after its first turn.
  useEffect(() => {
    if (!chat.running && threadId) refresh();
  }, [chat.running, threadId, refresh]);

  useEffect(() => {
    readUsage()
      .then(setUsage)
      .catch(() => setUsage(null));
  }, [threadId, chat.running]);

  useEffect(
    () =>
      listen<{ items: (Record<string, unknown> & { type: string })[] }>(BATCH_EVENT, (batch) => {
        setAccount((a) => applyAccountBatch(a, batch.items));
        const id = threadRef.current;
        if (id) setChat((s) => applyBatch(s, id, batch.items));
      }),
    [],
  );

  // A turn that failed on a used-up quota: the rotation switches Codex to the
  // next profile, the app-server starts again so that it reads the new key and
  // address, and the thread resumes there with the resume prompt. A turn that
  // finished may still call for a switch before the quota runs out (the
  // proactive threshold); the next message then goes to the new profile.
  const [rotationNote, setRotationNote] = useState<string | null>(null);
  const rotatedFor = useRef<string | null>(null);
  useEffect(() => {
    const failure = chat.turnError;
    if (!threadId || chat.running || chat.entries.length === 0) return;
    const turn = `${threadId}:${chat.entries.length}:${failure ?? ""}`;
    if (rotatedFor.current === turn) return;
    const quotaHit = failure !== null && isQuotaLimitText(failure);
    if (failure !== null && !quotaHit) return;
    rotatedFor.current = turn;
    const id = threadId;
    rotateAfterTurn("codex", id, quotaHit ? failure : null)
      .then(async (outcome) => {
        if (outcome === null) return;
        setRotationNote(t(...describeRotation(outcome)));
        if (outcome.kind === "none") return;
        await restartAppServer();
        await resumeThread(id);
        if (!quotaHit || threadRef.current !== id) return;
        setChat((s) => addUserMessage(s, outcome.resumePrompt));
        const r = await sendTurn(id, outcome.resumePrompt, model || null);
        setChat((s) => ({ ...s, turnId: s.turnId ?? r.turn?.id ?? null }));
      })
      .catch((e) => {
        setChat((s) => ({ ...s, running: false }));
        fail(e);
      });
    // One finished turn is looked at once; the rest is read when it is.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [threadId, chat.running, chat.turnError, chat.entries.length]);

  const open = (run: () => Promise<{ thread: ThreadSummary & { turns?: unknown[] } }>) =>
    guard(async () => {
      const r = await run();
      // A thread opened again shows what was said in it before.
      setChat(withHistory(emptyChat, r.thread.turns));
      setThreadId(r.thread.id);
      refresh();
    });

  const send = async () => {
    const text = draft.trim();
    if (!threadId || !text) return;
    setDraft("");
    setChat((s) => addUserMessage(s, text));
    try {
      const r = await sendTurn(threadId, text, model || null);
      setChat((s) => ({ ...s, turnId: s.turnId ?? r.turn?.id ?? null }));
    } catch (e) {
      setChat((s) => ({ ...s, running: false }));
      fail(e);
      return;
    }
    const folder = unlisted.current.get(threadId);
    if (folder === undefined) return;
    unlisted.current.delete(threadId);
    const title = Array.from(text.split("\n")[0] ?? "").slice(0, 60).join("");
    recordStartedConversation({ title, project_path: folder, claude_session_id: threadId, provider_id: "codex", model: model || null }).catch(fail);
  };

  // While a turn runs, a new message waits in the app-server's queue for the next one.
  const queue = async () => {
    const text = draft.trim();
    if (!threadId || !text) return;
    try {
      await addToQueue(threadId, text);
      setDraft("");
      setChat((s) => ({ ...s, queueVersion: s.queueVersion + 1 }));
    } catch (e) {
      fail(e);
    }
  };

  const interrupt = () => {
    if (threadId && chat.turnId) interruptTurn(threadId, chat.turnId).catch(fail);
  };

  // A phone's prompt or stop for the thread this chat drives (its session's agent conversation id).
  useChatBridgeClaims(threadId, {
    send: (text) => {
      if (!threadId) return;
      setChat((s) => addUserMessage(s, text));
      sendTurn(threadId, text, model || null)
        .then((r) => setChat((s) => ({ ...s, turnId: s.turnId ?? r.turn?.id ?? null })))
        .catch((e) => {
          setChat((s) => ({ ...s, running: false }));
          fail(e);
        });
    },
    fill: setDraft,
    interrupt,
  });

  const answer = async (a: ApprovalRequest, how: Answer) => {
    const decision: Decision = how === "deny" ? "deny" : how === "session" ? "allowForSession" : "allow";
    try {
      if (how === "rule") {
        const problem = prefixProblem(rulePrefix);
        if (problem) {
          setError(t(problem));
          return;
        }
        await createApprovalRule(a.id, "allow", rulePrefix.trim());
      }
      await decideApproval(a.id, decision);
      setChat((s) => dropApproval(s, a.id));
    } catch (e) {
      fail(e);
    }
  };

  // The open thread is listed even before Codex has recorded it.
  const listed: ThreadSummary[] = threadId && !threads.some((th) => th.id === threadId) ? [{ id: threadId }, ...threads] : threads;
  const approval = chat.approvals[0];
  const rulePrefix = approval && prefix.id === approval.id ? prefix.text : (approval?.command ?? "");
  const prefixKey = approval && canMakeRule(approval) ? prefixProblem(rulePrefix) : null;
  return (
    <div className="codex-chat" data-testid="codex-chat">
      <aside className="codex-threads">
        <Field id="codex-cwd" label={t("codex.cwd")} help={t("codex.cwd.help")}>
          <input id="codex-cwd" value={cwd} onChange={(e) => setCwd(e.target.value)} placeholder="~/project" />
        </Field>
        <Field id="codex-model" label={t("codex.model")}>
          <Picker
            id="codex-model"
            testId="codex-model"
            value={model}
            onChange={setModel}
            options={[
              { value: "", label: t("codex.model.configured") },
              ...models.map((m) => ({
                value: m.model,
                label: m.isDefault ? t("codex.model.default", { name: m.displayName }) : m.displayName,
              })),
            ]}
          />
        </Field>
        <Button
          variant="primary"
          disabled={busy}
          data-testid="codex-new-thread"
          onClick={() =>
            void homeDirectory().then((home) => {
              const dir = expandHome(cwd, home);
              return open(async () => {
                const r = await startThread({ ...(dir ? { cwd: dir } : {}), ...(model ? { model } : {}) });
                unlisted.current.set(r.thread.id, r.thread.cwd ?? dir);
                return r;
              });
            })
          }
        >
          {t("codex.newThread")}
        </Button>
        <div className="codex-thread-tools">
          <Button onClick={() => setRulesOpen(true)}>{t("codex.rules.open")}</Button>
          <Button onClick={() => setToolsOpen(true)}>{t("codex.tools.open")}</Button>
        </div>
        <h2 className="codex-threads-title">{t("codex.threads")}</h2>
        <ul aria-label={t("codex.threads")} data-testid="codex-thread-list">
          {listed.length === 0 && <li className="form-empty">{t("codex.noThreads")}</li>}
          {listed.map((th) => (
            <li key={th.id}>
              <button
                type="button"
                className="codex-thread"
                aria-current={th.id === threadId}
                disabled={busy}
                onClick={() => th.id !== threadId && open(() => resumeThread(th.id))}
              >
                {th.name || th.preview || (th.id === threadId ? t("codex.currentThread") : th.id)}
              </button>
            </li>
          ))}
        </ul>
        <UsageMeters rateLimits={account.rateLimits} tokenUsage={chat.tokenUsage} usage={usage} unavailable={limitsError} />
      </aside>
      <section className="codex-conversation">
        <FormError text={error} />
        {!threadId && <p className="empty">{t("codex.pickThread")}</p>}
        <ol ref={entriesRef} className="codex-entries">
          {chat.entries.map((e) => (
            <li key={e.key} data-kind={e.kind}>
              <pre>{e.text}</pre>
            </li>
          ))}
        </ol>
        {chat.running && (
          <p className="codex-progress" role="status" data-testid="codex-progress">
            <span className="spinner" aria-hidden="true" />
            {chat.retrying !== null ? t("codex.turn.retrying", { message: chat.retrying }) : t("codex.turn.working")}
          </p>
        )}
        {!chat.running && chat.turnError !== null && (
          <p role="alert" className="form-error pre-wrap" data-testid="codex-turn-error">
            {chat.turnError === "exited"
              ? t("codex.turn.exited")
              : chat.turnError === ""
                ? t("codex.turn.failedSilently")
                : t("codex.turn.failed", { message: chat.turnError })}
          </p>
        )}
        {rotationNote && (
          <p role="status" className="muted" data-testid="codex-rotation">
            {rotationNote}
          </p>
        )}
        {threadId && (
          <QueuePanel
            threadId={threadId}
            version={chat.queueVersion}
            running={chat.running}
            onTurn={(turnId) => setChat((s) => ({ ...s, running: true, turnId: turnId ?? s.turnId }))}
          />
        )}
        {threadId && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void send();
            }}
          >
            <textarea
              aria-label={t("codex.message")}
              aria-describedby="codex-compose-keys"
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
                e.preventDefault();
                void (chat.running || e.shiftKey ? queue() : send());
              }}
            />
            <span id="codex-compose-keys" className="visually-hidden">
              {t("codex.composeKeys")}
            </span>
            <button type="submit" disabled={!draft.trim()}>
              {t("codex.send")}
            </button>
            <button type="button" disabled={!draft.trim()} onClick={() => void queue()}>
              {t("codex.queue.add")}
            </button>
            <button type="button" disabled={!chat.running || !chat.turnId} onClick={interrupt}>
              {t("codex.interrupt")}
            </button>
          </form>
        )}
      </section>
      {approval && (
        <Modal labelledBy="codex-approval-title" onClose={() => void answer(approval, "deny")} testId="codex-approval">
          <h2 id="codex-approval-title">{t("codex.approval.title")}</h2>
          {approval.command && <pre>{approval.command}</pre>}
          {approval.cwd && <p>{t("codex.approval.cwd", { cwd: approval.cwd })}</p>}
          <p>{approval.method}</p>
          <button type="button" onClick={() => void answer(approval, "once")}>
            {t("codex.approval.once")}
          </button>
          <button type="button" onClick={() => void answer(approval, "session")}>
            {t("codex.approval.session")}
          </button>
          {canMakeRule(approval) && (
            <>
              <Field id="codex-prefix" label={t("codex.approval.prefix")} error={prefixKey ? t(prefixKey) : undefined}>
                <input
                  id="codex-prefix"
                  value={rulePrefix}
                  aria-invalid={prefixKey ? true : undefined}
                  aria-describedby={prefixKey ? "codex-prefix-error" : undefined}
                  onChange={(e) => setPrefix({ id: approval.id, text: e.target.value })}
                />
              </Field>
              <button type="button" disabled={prefixKey !== null} onClick={() => void answer(approval, "rule")}>
                {t("codex.approval.rule")}
              </button>
            </>
          )}
          <button type="button" onClick={() => void answer(approval, "deny")}>
            {t("codex.approval.deny")}
          </button>
        </Modal>
      )}
      {rulesOpen && <RulesPanel onClose={() => setRulesOpen(false)} />}
      {toolsOpen && (
        <ToolsPanel
          threadId={threadId}
          cwd={threads.find((th) => th.id === threadId)?.cwd ?? (cwd.trim() || null)}
          mcpStartup={account.mcpStartup}
          skillsVersion={account.skillsVersion}
          onClose={() => setToolsOpen(false)}
        />
      )}
    </div>
  );
}
