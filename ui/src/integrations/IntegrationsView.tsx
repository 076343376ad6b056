import { useCallback, useEffect, useState } from "react";
import { answersAll, useCapabilities } from "../api/capabilities";
import {
  CLIENT_KINDS,
  disconnect,
  disconnectCommand,
  integrate,
  integrateCommand,
  integrationStatus,
  sidecarInfo,
  type ClientCheck,
  type ClientKind,
  type SidecarInfo,
} from "./api";
import { Button, FormError, FormNotice, FormSection, RecordCard } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import type { MessageKey } from "../i18n";
import { useI18n } from "../i18n";

/** Each client with the workbench's MCP entry or without it, and what its entry lacks. */
export function IntegrationsView() {
  const { t } = useI18n();
  const caps = useCapabilities();
  // Clients whose rows this back end lacks are shown but not offered.
  const has = (name: string) => caps === undefined || answersAll(caps, [name]);
  const [checks, setChecks] = useState<ClientCheck[]>([]);
  const [sidecar, setSidecar] = useState<SidecarInfo | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const { busy, error, run, read } = useGuardedRun();

  const refresh = useCallback(() => {
    void read(async () => setChecks((await integrationStatus()).checks));
    sidecarInfo()
      .then(setSidecar)
      .catch(() => setSidecar(null));
  }, [read]);
  useEffect(() => refresh(), [refresh]);

  const act = async (kind: ClientKind, connect: boolean) => {
    setNotice(null);
    await run(async () => {
      if (connect) {
        const r = await integrate(kind);
        setNotice(t("integrations.connected", { path: r.configPath, name: r.tokenName }));
      } else {
        const r = await disconnect(kind);
        setNotice(t(r.removedEntry ? "integrations.disconnected" : "integrations.nothingRemoved", { path: r.configPath }));
      }
    });
    refresh();
  };

  const byKind = new Map(checks.map((c) => [c.kind, c]));
  return (
    <div className="integrations-view config-view" data-testid="integrations-view">
      <h1>{t("view.integrations.title")}</h1>
      {sidecar && !sidecar.exists && (
        <p role="alert" className="form-error">
          {t("integrations.noSidecar")}
        </p>
      )}
      <FormError text={error} />
      <FormNotice text={notice} />
      <FormSection id="integration-clients" title={t("integrations.clients")} description={t("integrations.clients.help")}>
        <div className="integration-list">
          {CLIENT_KINDS.map((kind) => {
            const check = byKind.get(kind);
            const connected = check?.connected ?? false;
            const offered = has(connected ? disconnectCommand(kind) : integrateCommand(kind));
            return (
              <RecordCard
                key={kind}
                testId={`client-${kind}`}
                active={connected}
                title={t(`integrations.client.${kind}` as MessageKey)}
                badge={
                  <span data-testid={`client-${kind}-state`}>
                    {connected
                      ? t("integrations.state.connected", { transport: check?.transport ?? "" })
                      : t("integrations.state.notConnected")}
                  </span>
                }
                meta={
                  connected && check && check.tokenState !== "ok" ? (
                    <span className="form-error">{t(`integrations.token.${check.tokenState}` as MessageKey)}</span>
                  ) : undefined
                }
                actions={
                  <Button variant={connected ? "secondary" : "primary"} disabled={busy || !offered} onClick={() => act(kind, !connected)}>
                    {connected ? t("integrations.disconnect") : t("integrations.connect")}
                  </Button>
                }
              >
                {check && check.problems.length > 0 && (
                  <ul className="problems form-error">
                    {check.problems.map((p) => (
                      <li key={p}>{p}</li>
                    ))}
                  </ul>
                )}
              </RecordCard>
            );
          })}
        </div>
      </FormSection>
    </div>
  );
}
