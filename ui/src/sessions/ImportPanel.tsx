import { useState } from "react";
import { useI18n, type MessageKey } from "../i18n";
import { discoverExternalSessions, importExternalSessions } from "../api/sessions";
import { useGuardedRun } from "../errors/errorText";
import { agentName } from "../agents/names";
import { useFormat } from "../format";
import { useConnectedHosts } from "../remote/useConnectedHosts";
import { SkippedLines } from "./SkippedLines";
import { importItem, type Candidate, type DiscoverResult } from "./types";

const STATUS_KEYS: Record<string, MessageKey> = {
  importable: "sessions.import.status.importable",
  exists: "sessions.import.status.exists",
  in_trash: "sessions.import.status.inTrash",
  unknown_project_dir: "sessions.import.status.unknownProject",
  gemini_not_latest: "sessions.import.status.geminiNotLatest",
};

/**
 * When the conversation began (a local date) and how long ago its last
 * message was; the back end dates both by the transcript's own records.
 */
function ConversationTimes({ candidate: c }: { candidate: Candidate }) {
  const { t } = useI18n();
  const { age, dateTime } = useFormat();
  const started = dateTime(c.created_at);
  const last = age(c.updated_at);
  return (
    <span data-testid="import-row-times">
      {started && (
        <time dateTime={c.created_at} title={dateTime(c.created_at) ?? undefined}>
          {t("sessions.import.started", { time: started })}
        </time>
      )}
      {started && " · "}
      <time dateTime={c.updated_at} title={dateTime(c.updated_at) ?? undefined}>
        {last ? t("sessions.import.lastMessage", { age: last }) : c.updated_at}
      </time>
    </span>
  );
}

const keyOf = (c: Candidate) => `${c.provider_id}:${c.cli_session_id}`;

/** Sessions that agents recorded outside the workbench, ready to import. */
export function ImportPanel({ onImported }: { onImported(): void }) {
  const { t } = useI18n();
  const [result, setResult] = useState<DiscoverResult | null>(null);
  const { busy: scanning, error, run, read, setError } = useGuardedRun();
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  // This computer (empty) or a connected host's workspace.
  const hosts = useConnectedHosts();
  const [where, setWhere] = useState("");
  const workspace = where ? `remote:${where}` : undefined;

  const scan = () =>
    void run(async () => {
      const r = await discoverExternalSessions(workspace);
      setResult(r);
      setChosen(new Set(r.candidates.filter((c) => c.status.kind === "importable").map(keyOf)));
    });
  const importChosen = () => {
    if (!result) return;
    const items = result.candidates.filter((c) => chosen.has(keyOf(c))).map(importItem);
    void read(async () => {
      const r = await importExternalSessions(items, workspace);
      setNotice(t("sessions.import.done", { added: r.added, skipped: r.skipped, failed: r.failed.length }));
      if (r.failed.length) setError(r.failed.join("\n"));
      onImported();
      scan();
    });
  };
  const toggle = (c: Candidate) =>
    setChosen((prev) => {
      const next = new Set(prev);
      if (next.has(keyOf(c))) next.delete(keyOf(c));
      else next.add(keyOf(c));
      return next;
    });
  const statusText = (c: Candidate) => {
    const key = c.status.kind === "unsupported" ? STATUS_KEYS[c.status.reason] : STATUS_KEYS[c.status.kind];
    const title = "local_title" in c.status ? c.status.local_title : "";
    return key ? t(key, { title }) : c.status.kind;
  };

  return (
    <section className="session-import" aria-label={t("sessions.tab.import")}>
      <p className="muted">{t("sessions.import.hint")}</p>
      <div className="session-actions">
        {hosts.length > 0 && (
          <select
            aria-label={t("sessions.import.where")}
            data-testid="import-where"
            value={where}
            onChange={(e) => {
              setWhere(e.target.value);
              setResult(null);
              setChosen(new Set());
            }}
          >
            <option value="">{t("sessions.import.thisComputer")}</option>
            {hosts.map((h) => (
              <option key={h.id} value={h.id}>
                {h.alias}
              </option>
            ))}
          </select>
        )}
        <button type="button" data-testid="import-scan" disabled={scanning} onClick={scan}>
          {scanning ? t("sessions.import.scanning") : t("sessions.import.scan")}
        </button>
        {result && (
          <button type="button" data-testid="import-run" disabled={chosen.size === 0} onClick={importChosen}>
            {t("sessions.import.run", { count: chosen.size })}
          </button>
        )}
      </div>
      {error && (
        <p role="alert" className="dialog-error">
          {error}
        </p>
      )}
      {notice && <p role="status">{notice}</p>}
      {result?.providers
        .filter((p) => p.error)
        .map((p) => (
          <p key={p.provider_id} className="dialog-error">
            {t("sessions.import.providerFailed", { provider: agentName(p.provider_id), error: p.error ?? "" })}
          </p>
        ))}
      {result && result.candidates.length === 0 && <p className="empty">{t("sessions.import.none")}</p>}
      {result && result.candidates.length > 0 && (
        <ul className="session-rows">
          {result.candidates.map((c) => (
            <li key={keyOf(c)} data-testid="import-row">
              <label>
                <input
                  type="checkbox"
                  disabled={c.status.kind !== "importable"}
                  checked={chosen.has(keyOf(c))}
                  onChange={() => toggle(c)}
                />
                <span className="session-title">{c.title ?? c.cli_session_id}</span>
              </label>
              <span className="muted">
                {agentName(c.provider_id)} · {c.project_path || "—"} · <ConversationTimes candidate={c} />
              </span>
              <span className={`import-status import-${c.status.kind}`}>{statusText(c)}</span>
              <SkippedLines count={c.skipped_lines} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
