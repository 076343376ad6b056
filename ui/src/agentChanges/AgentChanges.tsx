import { useState } from "react";
import type { AgentChangesUndo, AgentFileChange } from "./api";
import { Button, FormActions, FormError, FormSection, RecordTable } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { useAgentChanges } from "./useAgentChanges";

/** The changes, one table per agent: the file and what changes in it. */
export function AgentChangesList({ changes }: { changes: readonly AgentFileChange[] }) {
  const { t } = useI18n();
  const agents = [...new Set(changes.map((c) => c.agent))];
  return (
    <>
      {agents.map((agent) => (
        <div key={agent} data-testid={`agent-changes-${agent}`}>
          <h3>{agentName(agent, t)}</h3>
          <RecordTable
            label={agentName(agent, t)}
            columns={[
              { key: "change", header: t("agentChanges.change"), cell: (c: AgentFileChange) => changeText(c.change, t) },
              { key: "file", header: t("agentChanges.file"), cell: (c: AgentFileChange) => c.file, mono: true },
            ]}
            rows={changes.filter((c) => c.agent === agent)}
            rowKey={(c) => `${c.file}|${c.change}`}
          />
        </div>
      ))}
    </>
  );
}

type T = Translate;
const WORDED = new Set(["onboarding", "dangerousModePrompt", "installationChecks", "sessionStartHook", "recorderScript", "replyLanguage", "preCompactHook"]);

function agentName(agent: string, t: T): string {
  return agent === "claude-code" ? t("agentChanges.agent.claudeCode") : agent;
}

function changeText(change: string, t: T): string {
  // A change this page has no words for yet is named by its key.
  return WORDED.has(change) ? t(`agentChanges.what.${change}` as MessageKey) : change;
}

/** The answer as the three places give it: busy while stored, its failure in words. */
function useReply() {
  const { consent, answer, undo } = useAgentChanges();
  const { busy, error, run } = useGuardedRun();
  const reply = (allowed: boolean) => void run(() => answer(allowed));
  const [undone, setUndone] = useState<AgentChangesUndo | null>(null);
  const takeBack = () =>
    void run(async () => {
      setUndone(await undo());
    });
  return { consent, busy, error, reply, undone, takeBack };
}

/** What an undo did, in words. */
function UndoOutcome({ undo: u }: { undo: AgentChangesUndo }) {
  const { t } = useI18n();
  const nothing = u.restored.length + u.removed.length + u.kept.length + u.failed.length === 0;
  return (
    <div role="status" data-testid="agent-changes-undone">
      {nothing && <p>{t("agentChanges.undoNothing")}</p>}
      {u.restored.length > 0 && <p>{t("agentChanges.undoRestored", { files: u.restored.join(", ") })}</p>}
      {u.removed.length > 0 && <p>{t("agentChanges.undoRemoved", { files: u.removed.join(", ") })}</p>}
      {u.kept.length > 0 && <p>{t("agentChanges.undoKept", { list: u.kept.join(", ") })}</p>}
      {u.failed.length > 0 && <p className="form-error">{t("agentChanges.undoFailed", { list: u.failed.join(", ") })}</p>}
    </div>
  );
}

/**
 * The first-run question: shown until answered, above every view, without
 * blocking them. Nothing in the agents' files changes before "Allow".
 */
export function AgentChangesNotice() {
  const { t } = useI18n();
  const { consent, busy, error, reply } = useReply();
  if (!consent || consent.state !== "unasked") return null;
  return (
    <section className="agent-changes-notice" role="region" aria-labelledby="agent-changes-title" data-testid="agent-changes-notice">
      <header className="agent-changes-head">
        <div>
          <h2 id="agent-changes-title">{t("agentChanges.title")}</h2>
          <p className="form-help">{t("agentChanges.intro")}</p>
        </div>
        <div className="form-section-actions">
          <Button disabled={busy} onClick={() => reply(false)} data-testid="agent-changes-not-now">
            {t("agentChanges.notNow")}
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => reply(true)} data-testid="agent-changes-allow">
            {t("agentChanges.allow")}
          </Button>
        </div>
      </header>
      <FormError text={error} />
      <div className="agent-changes-list" tabIndex={0}>
        <AgentChangesList changes={consent.changes} />
      </div>
    </section>
  );
}

/** The answer in Settings: what it is, the list, and the way to change it. */
export function AgentChangesSettings() {
  const { t } = useI18n();
  const { consent, busy, error, reply, undone, takeBack } = useReply();
  if (!consent) return null;
  const allowed = consent.state === "allowed";
  const change = () => reply(!allowed);
  return (
    <FormSection
      id="settings-agent-changes"
      testId="settings-agent-changes"
      title={t("agentChanges.settingsTitle")}
      description={t(`agentChanges.state.${consent.state}` as MessageKey)}
    >
      <AgentChangesList changes={consent.changes} />
      {allowed && !consent.undoable && <p className="form-help">{t("agentChanges.withdrawNote")}</p>}
      {consent.undoable && <p className="form-help">{t("agentChanges.undoNote")}</p>}
      <FormError text={error} />
      {undone && <UndoOutcome undo={undone} />}
      <FormActions>
        <Button variant={allowed ? "secondary" : "primary"} disabled={busy} onClick={change} data-testid="settings-agent-changes-toggle">
          {allowed ? t("agentChanges.withdraw") : t("agentChanges.allow")}
        </Button>
        {consent.undoable && (
          <Button variant={allowed ? "secondary" : "primary"} disabled={busy} onClick={takeBack} data-testid="settings-agent-changes-undo">
            {allowed ? t("agentChanges.withdrawAndUndo") : t("agentChanges.undo")}
          </Button>
        )}
      </FormActions>
    </FormSection>
  );
}

/**
 * Where a feature needs a change the person has not allowed: what is missing
 * and why, with the list one click away and the allowance beside it.
 */
export function AgentChangesNote({ agent, textKey }: { agent: string; textKey: MessageKey }) {
  const { t } = useI18n();
  const { consent, busy, error, reply } = useReply();
  const [open, setOpen] = useState(false);
  if (!consent || consent.state === "allowed") return null;
  const changes = consent.changes.filter((c) => c.agent === agent);
  if (changes.length === 0) return null;
  return (
    <div className="agent-changes-note" data-testid="agent-changes-note">
      <p>{t(textKey)}</p>
      <Button variant="quiet" className="link-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("agentChanges.review")}
      </Button>
      {open && (
        <>
          <AgentChangesList changes={changes} />
          <FormActions>
            <Button variant="primary" disabled={busy} onClick={() => reply(true)} data-testid="agent-changes-note-allow">
              {t("agentChanges.allow")}
            </Button>
          </FormActions>
        </>
      )}
      <FormError text={error} />
    </div>
  );
}
