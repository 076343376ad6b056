import { useCallback, useEffect, useState } from "react";
import {
  listMcpAuditLog,
  mcpEndpointInfo,
  mcpProbe,
  type McpAuditRow,
  type McpEndpointInfo,
  type McpSelfCheck,
  type SelfCheckItem,
  type RecentSource,
} from "./hostApi";
import { Button, FormError, FormNotice, FormSection, RecordTable } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import type { MessageKey } from "../i18n";
import { useI18n } from "../i18n";

const AUDIT_ROWS = 100;

/** The workbench's own MCP endpoint: its state, the self-check, recent callers and the audit log. */
export function McpHostSection() {
  const { t } = useI18n();
  const [info, setInfo] = useState<McpEndpointInfo | null>(null);
  const [check, setCheck] = useState<McpSelfCheck | null>(null);
  const [audit, setAudit] = useState<McpAuditRow[]>([]);
  const { busy: checking, error, run, read } = useGuardedRun();

  const refresh = useCallback(() => {
    void read(async () => setInfo(await mcpEndpointInfo()));
    void read(async () => setAudit(await listMcpAuditLog(AUDIT_ROWS)));
  }, [read]);
  useEffect(() => refresh(), [refresh]);

  const runCheck = async () => {
    await run(async () => setCheck(await mcpProbe()));
    refresh();
  };

  const probe = !info
    ? ""
    : info.probeFailures > 0
      ? t("mcpHost.probe.failing", { count: info.probeFailures, error: info.lastProbeError ?? "" })
      : info.probeOkAgeSecs !== null
        ? t("mcpHost.probe.ok", { secs: info.probeOkAgeSecs })
        : t("mcpHost.probe.none");

  return (
    <>
      <FormSection id="mcp-host-endpoint" title={t("mcpHost.endpoint")} description={t("mcpHost.endpoint.help")}>
        <FormError text={error} />
        {info && (
          <dl className="record-facts" data-testid="mcp-host-endpoint">
            <dt>{t("mcpHost.state")}</dt>
            <dd data-testid="mcp-host-state">{info.serving ? t("mcpHost.state.serving") : t("mcpHost.state.down")}</dd>
            <dt>{t("mcpHost.mcpUrl")}</dt>
            <dd className="mono" data-testid="mcp-host-url">{info.mcpUrl ?? "—"}</dd>
            <dt>{t("mcpHost.rpcUrl")}</dt>
            <dd className="mono">{info.rpcUrl ?? "—"}</dd>
            <dt>{t("mcpHost.endpointFile")}</dt>
            <dd className="mono">{info.endpointPath}</dd>
            <dt>{t("mcpHost.companion")}</dt>
            <dd className="mono">{info.sidecarBin}</dd>
            <dt>{t("mcpHost.restarts")}</dt>
            <dd>{info.restarts}</dd>
            {info.lastError && (
              <>
                <dt>{t("mcpHost.lastError")}</dt>
                <dd className="form-error">{info.lastError}</dd>
              </>
            )}
            <dt>{t("mcpHost.probe")}</dt>
            <dd>{probe}</dd>
          </dl>
        )}
      </FormSection>
      <FormSection id="mcp-host-check" title={t("mcpHost.selfCheck")} description={t("mcpHost.selfCheck.help")}>
        <Button variant="primary" disabled={checking} onClick={runCheck} data-testid="mcp-self-check">
          {checking ? t("mcpHost.selfCheck.running") : t("mcpHost.selfCheck.run")}
        </Button>
        {check && (
          <>
            <p data-testid="mcp-self-check-verdict" className={check.verdict === "ok" ? undefined : "form-error"}>
              {t("mcpHost.selfCheck.summary", {
                verdict: t(`mcpHost.verdict.${check.verdict}` as MessageKey),
                ms: check.totalMs,
                sessions: check.httpSessionsOnline,
              })}
            </p>
            {check.endpointFileRewritten && <FormNotice text={t("mcpHost.selfCheck.rewritten")} />}
            <RecordTable
              label={t("mcpHost.selfCheck")}
              testId="mcp-self-check-items"
              rows={check.items}
              rowKey={(i: SelfCheckItem) => i.id}
              rowTestId={(i: SelfCheckItem) => `mcp-check-${i.id}`}
              columns={[
                { key: "ok", header: "", cell: (i: SelfCheckItem) => (i.ok ? "✓" : "✗") },
                { key: "label", header: t("mcpHost.check"), cell: (i: SelfCheckItem) => i.label },
                { key: "detail", header: t("mcpHost.detail"), cell: (i: SelfCheckItem) => i.detail },
                { key: "latency", header: t("mcpHost.latency"), cell: (i: SelfCheckItem) => (i.latencyMs === null ? "" : `${i.latencyMs} ms`) },
              ]}
            />
            <h3>{t("mcpHost.recent")}</h3>
            <RecordTable
              label={t("mcpHost.recent")}
              testId="mcp-recent-callers"
              empty={t("mcpHost.recent.empty")}
              rows={check.recentSources}
              rowKey={(s: RecentSource) => s.source}
              columns={[
                { key: "source", header: t("mcpHost.source"), cell: (s: RecentSource) => s.source },
                { key: "last", header: t("mcpHost.lastCall"), cell: (s: RecentSource) => s.lastTs },
                { key: "count", header: t("mcpHost.count24h"), cell: (s: RecentSource) => s.count24h },
              ]}
            />
          </>
        )}
      </FormSection>
      <FormSection id="mcp-host-audit" title={t("mcpHost.audit")} description={t("mcpHost.audit.help")}>
        <Button onClick={refresh} data-testid="mcp-audit-refresh">
          {t("mcpHost.audit.refresh")}
        </Button>
        <RecordTable
          label={t("mcpHost.audit")}
          testId="mcp-audit-log"
          empty={t("mcpHost.audit.empty")}
          rows={audit}
          rowKey={(r: McpAuditRow) => String(r.id)}
          rowTestId={(r: McpAuditRow) => `mcp-audit-${r.tool}`}
          columns={[
            { key: "ts", header: t("mcpHost.time"), cell: (r: McpAuditRow) => r.ts },
            { key: "source", header: t("mcpHost.source"), cell: (r: McpAuditRow) => r.source },
            { key: "tool", header: t("mcpHost.tool"), cell: (r: McpAuditRow) => r.tool, mono: true },
            {
              key: "verdict",
              header: t("mcpHost.verdict"),
              cell: (r: McpAuditRow) => (r.error ? `${r.verdict}: ${r.error}` : (r.verdict ?? r.result)),
            },
            { key: "ms", header: t("mcpHost.latency"), cell: (r: McpAuditRow) => (r.durationMs === null ? "" : `${r.durationMs} ms`) },
            { key: "params", header: t("mcpHost.params"), cell: (r: McpAuditRow) => r.params, mono: true },
          ]}
        />
      </FormSection>
    </>
  );
}
