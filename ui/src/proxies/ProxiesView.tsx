import { useCallback, useEffect, useState } from "react";
import {
  codexProxyStatus,
  proxyErrors,
  startCodexProxy,
  stopCodexProxy,
  type ProxyStatus,
} from "../api/proxies";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { ClaudeTakeoverPanel } from "./ClaudeTakeoverPanel";
import { FormError } from "../components/form";

/** The local translation proxies: whether each runs, where, to which upstream, and what failed lately. */
export function ProxiesView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [codex, setCodex] = useState<ProxyStatus | null>(null);
  const [errors, setErrors] = useState<Record<string, string[]>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const refresh = useCallback(() => {
    codexProxyStatus()
      .then(setCodex)
      .catch((e) => setError(errorText(e)));
    proxyErrors()
      .then(setErrors)
      .catch((e) => setError(errorText(e)));
  }, [errorText]);
  useEffect(() => refresh(), [refresh]);

  const toggle = (running: boolean) => {
    setBusy(true);
    setError(null);
    (running ? stopCodexProxy() : startCodexProxy().then(() => undefined))
      .catch((e) => setError(errorText(e)))
      .finally(() => {
        setBusy(false);
        refresh();
      });
  };

  const recent = errors.codex ?? [];
  return (
    <div className="proxies-view config-view" data-testid="proxies-view">
      <h1>{t("view.proxies.title")}</h1>
      <FormError text={error} />
      <section aria-labelledby="proxy-codex" data-testid="proxy-codex">
        <h2 id="proxy-codex">{t("proxies.codex")}</h2>
        <p className="hint">{t("proxies.codexHint")}</p>
        {codex && (
          <dl>
            <dt>{t("proxies.state")}</dt>
            <dd data-testid="proxy-codex-state">{codex.running ? t("proxies.running") : t("proxies.stopped")}</dd>
            <dt>{t("proxies.address")}</dt>
            <dd>{`127.0.0.1:${codex.port}`}</dd>
            <dt>{t("proxies.upstream")}</dt>
            <dd data-testid="proxy-codex-upstream">{codex.upstream ?? t("proxies.noUpstream")}</dd>
          </dl>
        )}
        <button type="button" disabled={busy || !codex} onClick={() => codex && toggle(codex.running)}>
          {codex?.running ? t("proxies.stop") : t("proxies.start")}
        </button>
        <h3>{t("proxies.lastErrors")}</h3>
        {recent.length === 0 ? (
          <p className="empty">{t("proxies.noErrors")}</p>
        ) : (
          <ul data-testid="proxy-codex-errors">
            {[...recent].reverse().map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        )}
      </section>
      <ClaudeTakeoverPanel />
    </div>
  );
}
