import { useCallback, useEffect, useState } from "react";
import {
  codexProxyStatus,
  proxyErrors,
  startCodexProxy,
  stopCodexProxy,
  type ProxyStatus,
} from "../api/proxies";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { ClaudeTakeoverPanel } from "./ClaudeTakeoverPanel";
import { Button, FormActions, FormError, FormSection } from "../components/form";

/** The local translation proxies: whether each runs, where, to which upstream, and what failed lately. */
export function ProxiesView() {
  const { t } = useI18n();
  const [codex, setCodex] = useState<ProxyStatus | null>(null);
  const [errors, setErrors] = useState<Record<string, string[]>>({});
  const { busy, error, run, read } = useGuardedRun();

  const refresh = useCallback(() => {
    void read(async () => setCodex(await codexProxyStatus()));
    void read(async () => setErrors(await proxyErrors()));
  }, [read]);
  useEffect(() => refresh(), [refresh]);

  const toggle = (running: boolean) =>
    void run(async () => {
      if (running) await stopCodexProxy();
      else await startCodexProxy();
    }).then(refresh);

  const recent = errors.codex ?? [];
  return (
    <div className="proxies-view config-view" data-testid="proxies-view">
      <h1>{t("view.proxies.title")}</h1>
      <FormError text={error} />
      <FormSection id="proxy-codex" title={t("proxies.codex")} description={t("proxies.codexHint")} testId="proxy-codex">
        {codex && (
          <dl className="form-facts">
            <dt>{t("proxies.state")}</dt>
            <dd data-testid="proxy-codex-state">{codex.running ? t("proxies.running") : t("proxies.stopped")}</dd>
            <dt>{t("proxies.address")}</dt>
            <dd className="mono">{`127.0.0.1:${codex.port}`}</dd>
            <dt>{t("proxies.upstream")}</dt>
            <dd className="mono" data-testid="proxy-codex-upstream">
              {codex.upstream ?? t("proxies.noUpstream")}
            </dd>
          </dl>
        )}
        <FormActions>
          <Button variant={codex?.running ? "secondary" : "primary"} disabled={busy || !codex} onClick={() => codex && toggle(codex.running)}>
            {codex?.running ? t("proxies.stop") : t("proxies.start")}
          </Button>
        </FormActions>
      </FormSection>
      <FormSection id="proxy-codex-errors-section" title={t("proxies.lastErrors")}>
        {recent.length === 0 ? (
          <p className="form-empty">{t("proxies.noErrors")}</p>
        ) : (
          <ul className="form-lines mono" data-testid="proxy-codex-errors">
            {[...recent].reverse().map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        )}
      </FormSection>
      <ClaudeTakeoverPanel />
    </div>
  );
}
