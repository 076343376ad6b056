import { useEffect, useState } from "react";
import { getAllSettings, setSetting, testProxy } from "../api/apiProfiles";
import { Field } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { PROXY_TOOLS, proxyFormFrom, proxySettingsOf, validPort, type ProxyForm } from "./logic";

/** The one outbound proxy of the workbench and its per-agent switches. */
export function ProxySettings() {
  const { t } = useI18n();
  const [form, setForm] = useState<ProxyForm | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [showPassword, setShowPassword] = useState(false);
  const { busy, error, run, read } = useGuardedRun();
  // What the last action did, or why it failed, in one place under the form.
  const status = error !== null ? { ok: false, text: error } : done !== null ? { ok: true, text: done } : null;

  useEffect(() => {
    void read(async () => setForm(proxyFormFrom(await getAllSettings())));
  }, [read]);

  if (!form) return status ? <p role="alert">{status.text}</p> : <p>{t("view.loading")}</p>;
  const portOk = validPort(form.port.trim());
  const save = async () => {
    for (const [k, v] of proxySettingsOf(form)) await setSetting(k, v);
  };
  const act = async (work: () => Promise<string | void>) => {
    setDone(null);
    await run(async () => {
      const text = await work();
      setDone(text ?? t("proxy.saved"));
    });
  };
  const field = (k: "host" | "port" | "username" | "password" | "noProxy") => ({
    value: form[k],
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => setForm({ ...form, [k]: e.target.value }),
  });

  return (
    <form
      className="proxy-settings"
      data-testid="proxy-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void act(save);
      }}
    >
      <h2>{t("proxy.heading")}</h2>
      <Field id="proxy-host" label={t("proxy.host")}>
        <input id="proxy-host" {...field("host")} />
      </Field>
      <Field id="proxy-port" label={t("proxy.port")} error={portOk ? undefined : t("proxy.badPort")}>
        <input id="proxy-port" {...field("port")} aria-invalid={!portOk} inputMode="numeric" />
      </Field>
      <Field id="proxy-username" label={t("proxy.username")}>
        <input id="proxy-username" {...field("username")} autoComplete="off" />
      </Field>
      <Field id="proxy-password" label={t("proxy.password")}>
        <div className="field-with-button">
          <input id="proxy-password" {...field("password")} type={showPassword ? "text" : "password"} autoComplete="off" />
          <button type="button" aria-pressed={showPassword} onClick={() => setShowPassword(!showPassword)}>
            {showPassword ? t("profiles.hideKey") : t("profiles.showKey")}
          </button>
        </div>
      </Field>
      <Field id="proxy-no-proxy" label={t("proxy.noProxy")}>
        <input id="proxy-no-proxy" {...field("noProxy")} />
      </Field>
      <fieldset>
        <legend>{t("proxy.perAgent")}</legend>
        {PROXY_TOOLS.map((tool) => (
          <Field key={tool} id={`proxy-agent-${tool}`} label={tool} inline>
            <input
              id={`proxy-agent-${tool}`}
              type="checkbox"
              checked={form.enabled[tool] ?? false}
              onChange={(e) => setForm({ ...form, enabled: { ...form.enabled, [tool]: e.target.checked } })}
            />
          </Field>
        ))}
      </fieldset>
      <div className="dialog-actions">
        <button type="submit" disabled={busy || !portOk}>
          {t("profiles.save")}
        </button>
        <button
          type="button"
          disabled={busy || !portOk}
          onClick={() =>
            void act(async () => {
              await save();
              const { origin } = await testProxy();
              return origin === null ? t("proxy.testOkNoOrigin") : t("proxy.testOk", { origin });
            })
          }
        >
          {t("proxy.test")}
        </button>
      </div>
      {status && (
        <p role={status.ok ? "status" : "alert"} className={status.ok ? "ok" : "error"} data-testid="proxy-status">
          {status.text}
        </p>
      )}
    </form>
  );
}
