// The Quota view: every account the monitor found, its meters with their
// reset times, the last probe and its outcome, enrolment per account, the
// monitor's switch and the tools that take part, check now and refresh all.
import { useCallback, useEffect, useState } from "react";
import {
  getMonitorEnabled,
  listQuotaAccounts,
  listQuotaTools,
  meterUsed,
  refreshAllQuotaAccounts,
  runQuotaCheckNow,
  setMonitorEnabled,
  setQuotaAccountEnrolled,
  setQuotaToolEnabled,
  type QuotaAccountView,
  type QuotaMeter,
  type QuotaToolCapability,
} from "../api/quota";
import { Field } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import "./quota.css";

/** The tools' own names (the capability row names only the first three). */
const TOOL_NAMES: Record<string, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  grok: "Grok",
  antigravity: "Antigravity",
  "kimi-code": "Kimi Code",
  minimax: "MiniMax",
  opencode: "OpenCode Go",
};
const toolName = (id: string, fallback = id) => TOOL_NAMES[id] ?? fallback;

function resetText(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

export function QuotaView() {
  const { t } = useI18n();
  const [accounts, setAccounts] = useState<QuotaAccountView[] | null>(null);
  const [tools, setTools] = useState<QuotaToolCapability[]>([]);
  const [monitor, setMonitor] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const { busyWith, error, run, read } = useGuardedRun();
  // The action under way is said on its button.
  const busy = busyWith("check") ? "check" : busyWith("all") ? "all" : null;

  const load = useCallback(() => {
    void read(async () => setAccounts(await listQuotaAccounts()));
    void read(async () => setTools(await listQuotaTools()));
    void read(async () => setMonitor(await getMonitorEnabled()));
  }, [read]);
  useEffect(load, [load]);

  const act = (kind: "check" | "all") => {
    setNote(null);
    void run(async () => {
      const n = await (kind === "check" ? runQuotaCheckNow() : refreshAllQuotaAccounts());
      setNote(t(kind === "check" ? "quota.checked" : "quota.refreshed", { n: String(n) }));
    }, kind).then(load);
  };
  const change = (p: Promise<unknown>) =>
    read(async () => {
      await p;
      load();
    });

  return (
    <div className="quota-view" data-testid="quota-view">
      <header className="quota-head">
        <h1>{t("view.quota.title")}</h1>
        <button type="button" onClick={() => act("check")} disabled={busy !== null} data-testid="quota-check-now">
          {busy === "check" ? t("quota.checking") : t("quota.checkNow")}
        </button>
        <button type="button" onClick={() => act("all")} disabled={busy !== null} data-testid="quota-refresh-all">
          {busy === "all" ? t("quota.refreshingAll") : t("quota.refreshAll")}
        </button>
      </header>
      <Field id="quota-monitor" label={t("quota.monitor")} help={monitor ? undefined : t("quota.monitorOff")} inline>
        <input id="quota-monitor" type="checkbox" checked={monitor} data-testid="quota-monitor" onChange={(e) => change(setMonitorEnabled(e.target.checked))} />
      </Field>
      <fieldset className="quota-tools">
        <legend>{t("quota.tools")}</legend>
        {tools.map((tool) => (
          <Field key={tool.toolId} id={`quota-tool-${tool.toolId}`} label={toolName(tool.toolId, tool.displayName)} inline>
            <input
              id={`quota-tool-${tool.toolId}`}
              type="checkbox"
              checked={tool.enabled}
              data-testid={`quota-tool-${tool.toolId}`}
              onChange={(e) => change(setQuotaToolEnabled(tool.toolId, e.target.checked))}
            />
          </Field>
        ))}
      </fieldset>
      {note && <p role="status">{note}</p>}
      {error && <p role="alert">{error}</p>}
      {accounts === null && !error && <p className="hint">{t("quota.loading")}</p>}
      {accounts?.length === 0 && <p className="empty">{t("quota.empty")}</p>}
      <ul className="quota-accounts">
        {accounts?.map((a) => (
          <AccountCard key={a.accountKey} account={a} onEnrol={(on) => change(setQuotaAccountEnrolled(a.linkedProfileIds, on))} />
        ))}
      </ul>
    </div>
  );
}

function AccountCard({ account: a, onEnrol }: { account: QuotaAccountView; onEnrol: (on: boolean) => void }) {
  const { t } = useI18n();
  const failed = a.consecutiveErrors > 0 || a.errorKind !== null;
  return (
    <li className="quota-account" data-testid="quota-account" data-account={a.accountKey}>
      <div className="quota-account-head">
        <strong>{a.email ?? a.accountKey}</strong>
        <span className="quota-tool">{toolName(a.toolId)}</span>
        {a.plan && <span className="quota-plan">{t("quota.plan", { plan: a.plan })}</span>}
        <label className="quota-enrol" title={a.quotaEnrollable ? undefined : t("quota.enrolledLive")}>
          <input type="checkbox" checked={a.quotaEnrolled} disabled={!a.quotaEnrollable} onChange={(e) => onEnrol(e.target.checked)} />
          {t("quota.enrolled")}
        </label>
      </div>
      {a.meters.length === 0 ? <p className="hint">{t("quota.meters.none")}</p> : <MeterList meters={a.meters} />}
      <p className="quota-probe" data-testid="quota-probe">
        {a.lastProbeAt ? t("quota.lastProbe", { at: a.lastProbeAt }) : t("quota.neverProbed")}
        {a.lastProbeAt && " · "}
        {a.lastProbeAt && (failed ? t("quota.outcome.error", { n: String(a.consecutiveErrors) }) : t("quota.outcome.ok"))}
        {a.errorKind && ` · ${t(`quota.errorKind.${a.errorKind}`)}`}
        {a.nextProbeAt && ` · ${t("quota.nextProbe", { at: a.nextProbeAt })}`}
      </p>
      {a.lastError && <p className="quota-error">{a.lastError}</p>}
    </li>
  );
}

function MeterList({ meters }: { meters: QuotaMeter[] }) {
  const { t } = useI18n();
  return (
    <ul className="quota-meters">
      {meters.map((m) => {
        const used = meterUsed(m);
        return (
          <li key={m.id} data-testid="quota-meter" data-meter={m.id}>
            <span className="quota-meter-label">{m.label}</span>
            {used !== undefined && (
              <span className="quota-bar" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(used)} aria-label={m.label}>
                <span className={used >= 85 ? "high" : ""} style={{ width: `${Math.min(100, Math.max(0, used))}%` }} />
              </span>
            )}
            <span className="quota-meter-value">
              {m.entitlement === "unlimited"
                ? t("quota.meter.unlimited")
                : m.entitlement === "unsupported"
                  ? t("quota.meter.unsupported")
                  : used !== undefined
                    ? t("quota.meter.used", { n: String(Math.round(used)) })
                    : m.remaining !== undefined
                      ? t("quota.meter.remaining", { n: `${m.remaining}${m.unit ? ` ${m.unit}` : ""}` })
                      : ""}
            </span>
            {m.resetsAt && <span className="quota-reset">{t("quota.meter.resets", { at: resetText(m.resetsAt) })}</span>}
          </li>
        );
      })}
    </ul>
  );
}
