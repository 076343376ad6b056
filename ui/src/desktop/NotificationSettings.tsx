import { useCallback, useEffect, useState } from "react";
import {
  CHANNEL_EVENTS,
  CHANNEL_KINDS,
  SECRET_MASK,
  createChannel,
  deleteChannel,
  listChannels,
  notificationSwitches,
  setNotificationSwitch,
  testChannel,
  updateChannel,
  type ChannelInput,
  type NotificationConfig,
  type NotificationSendResult,
  type NotificationSwitches,
} from "../api/desktop";
import { Picker } from "../components/Picker";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { Modal } from "../main/Modal";

const BLANK: ChannelInput = {
  name: "",
  provider: "generic",
  webhook_url: "",
  secret: "",
  enabled: true,
  events: ["answer_done", "session_error"],
  long_running_threshold: 600,
  template: "",
};

/** The form as a complete channel record, the way the test command wants it. */
function asConfig(id: number, form: ChannelInput): NotificationConfig {
  return { id, ...form, created_at: "", updated_at: "" };
}

function TestOutcome({ result }: { result: NotificationSendResult }) {
  const { t } = useI18n();
  return (
    <p role="status" className={result.ok ? "ok" : "failed"} data-testid="channel-test-result">
      {result.ok
        ? t("notify.test.ok", { status: String(result.status ?? ""), ms: String(result.elapsed_ms) })
        : t("notify.test.failed", { error: result.error ?? "", ms: String(result.elapsed_ms) })}
    </p>
  );
}

interface DialogProps {
  editing: NotificationConfig | null;
  onClose(): void;
  onSaved(): void;
}

/** Add or edit one channel; an unchanged e-mail password travels back as the mask and stays stored. */
function ChannelDialog({ editing, onClose, onSaved }: DialogProps) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [form, setForm] = useState<ChannelInput>(() =>
    editing
      ? {
          name: editing.name,
          provider: editing.provider,
          webhook_url: editing.webhook_url,
          secret: editing.secret,
          enabled: editing.enabled,
          events: editing.events,
          long_running_threshold: editing.long_running_threshold,
          template: editing.template,
        }
      : BLANK,
  );
  const [error, setError] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<NotificationSendResult | null>(null);
  const set = <K extends keyof ChannelInput>(key: K, value: ChannelInput[K]) => setForm((f) => ({ ...f, [key]: value }));
  const email = form.provider === "email";

  const save = () => {
    setError(null);
    const done = editing ? updateChannel(editing.id, form) : createChannel(form);
    done.then(onSaved).catch((e) => setError(errorText(e)));
  };
  const test = () => {
    setTesting(true);
    setResult(null);
    testChannel(asConfig(editing?.id ?? 0, form))
      .then(setResult)
      .catch((e) => setError(errorText(e)))
      .finally(() => setTesting(false));
  };
  const toggleEvent = (event: string) =>
    set("events", form.events.includes(event) ? form.events.filter((e) => e !== event) : [...form.events, event]);

  return (
    <Modal labelledBy="channel-dialog-title" onClose={onClose} testId="channel-dialog">
      <h2 id="channel-dialog-title">{t(editing ? "notify.edit" : "notify.add")}</h2>
      {error && <p role="alert">{error}</p>}
      <div className="field">
        <label htmlFor="channel-name">{t("notify.name")}</label>
        <input id="channel-name" data-autofocus value={form.name} onChange={(e) => set("name", e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor="channel-kind">{t("notify.kind")}</label>
        <Picker
          id="channel-kind"
          testId="channel-kind"
          value={form.provider}
          options={CHANNEL_KINDS.map((k) => ({ value: k, label: t(`notify.kind.${k}` as MessageKey) }))}
          onChange={(value) => set("provider", value)}
        />
      </div>
      <div className="field">
        <label htmlFor="channel-url">{t(email ? "notify.smtpUrl" : "notify.url")}</label>
        <input
          id="channel-url"
          value={form.webhook_url}
          placeholder={email ? "smtps://me@example.com@smtp.example.com:465?to=you@example.com" : "https://"}
          onChange={(e) => set("webhook_url", e.target.value)}
        />
      </div>
      <div className="field">
        <label htmlFor="channel-secret">{t(email ? "notify.password" : "notify.secret")}</label>
        <input
          id="channel-secret"
          type={email ? "password" : "text"}
          value={form.secret}
          autoComplete="off"
          onFocus={(e) => form.secret === SECRET_MASK && e.target.select()}
          onChange={(e) => set("secret", e.target.value)}
        />
        {email && form.secret === SECRET_MASK && <small>{t("notify.passwordKept")}</small>}
      </div>
      <fieldset>
        <legend>{t("notify.events")}</legend>
        {CHANNEL_EVENTS.map((ev) => (
          <label key={ev}>
            <input type="checkbox" checked={form.events.includes(ev)} onChange={() => toggleEvent(ev)} />
            {t(`notify.event.${ev}` as MessageKey)}
          </label>
        ))}
      </fieldset>
      <div className="field">
        <label htmlFor="channel-threshold">{t("notify.threshold")}</label>
        <input
          id="channel-threshold"
          type="number"
          min={30}
          value={form.long_running_threshold}
          onChange={(e) => set("long_running_threshold", Number(e.target.value) || 0)}
        />
      </div>
      <div className="field">
        <label htmlFor="channel-template">{t("notify.template")}</label>
        <textarea
          id="channel-template"
          value={form.template}
          placeholder={t("notify.templateHint")}
          onChange={(e) => set("template", e.target.value)}
        />
      </div>
      <label>
        <input type="checkbox" checked={form.enabled} onChange={(e) => set("enabled", e.target.checked)} />
        {t("notify.enabled")}
      </label>
      {result && <TestOutcome result={result} />}
      <div className="actions">
        <button type="button" onClick={test} disabled={testing}>
          {t(testing ? "notify.testing" : "notify.test")}
        </button>
        <button type="button" onClick={save}>
          {t("notify.save")}
        </button>
        <button type="button" onClick={onClose}>
          {t("notify.cancel")}
        </button>
      </div>
    </Modal>
  );
}

/** The Notifications page of Settings: the two switches and the channels. */
export function NotificationSettings() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [channels, setChannels] = useState<NotificationConfig[]>([]);
  const [switches, setSwitches] = useState<NotificationSwitches | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<{ editing: NotificationConfig | null } | null>(null);
  const [removing, setRemoving] = useState<NotificationConfig | null>(null);
  const [results, setResults] = useState<Record<number, NotificationSendResult | "testing">>({});
  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText]);
  const load = useCallback(() => {
    listChannels().then(setChannels).catch(fail);
    notificationSwitches().then(setSwitches).catch(fail);
  }, [fail]);
  useEffect(() => load(), [load]);

  const flip = (which: keyof NotificationSwitches, on: boolean) =>
    setNotificationSwitch(which, on).then(load).catch(fail);
  const enable = (c: NotificationConfig, on: boolean) => updateChannel(c.id, { enabled: on }).then(load).catch(fail);
  const test = (c: NotificationConfig) => {
    setResults((r) => ({ ...r, [c.id]: "testing" }));
    testChannel(c)
      .then((res) => setResults((r) => ({ ...r, [c.id]: res })))
      .catch(fail);
  };
  const remove = (c: NotificationConfig) =>
    deleteChannel(c.id)
      .then(() => {
        setRemoving(null);
        load();
      })
      .catch(fail);

  return (
    <section aria-labelledby="settings-notifications" data-testid="notification-settings">
      <h2 id="settings-notifications">{t("notify.title")}</h2>
      {error && <p role="alert">{error}</p>}
      {switches && (
        <div className="field">
          <label>
            <input type="checkbox" checked={switches.enabled} onChange={(e) => void flip("enabled", e.target.checked)} />
            {t("notify.master")}
          </label>
          <label>
            <input type="checkbox" checked={switches.desktop} onChange={(e) => void flip("desktop", e.target.checked)} />
            {t("notify.desktop")}
          </label>
        </div>
      )}
      {channels.length === 0 && <p className="empty">{t("notify.empty")}</p>}
      <ul aria-label={t("notify.channels")}>
        {channels.map((c) => {
          const r = results[c.id];
          return (
            <li key={c.id} data-testid={`channel-${c.id}`}>
              <strong>{c.name}</strong> <span>{t(`notify.kind.${c.provider}` as MessageKey)}</span>{" "}
              <span>{c.events.map((e) => t(`notify.event.${e}` as MessageKey)).join(", ")}</span>
              <label>
                <input type="checkbox" checked={c.enabled} onChange={(e) => void enable(c, e.target.checked)} />
                {t("notify.enabled")}
              </label>
              <button type="button" onClick={() => setDialog({ editing: c })}>
                {t("notify.edit")}
              </button>
              <button type="button" onClick={() => test(c)} disabled={r === "testing"}>
                {t(r === "testing" ? "notify.testing" : "notify.test")}
              </button>
              <button type="button" onClick={() => setRemoving(c)}>
                {t("notify.remove")}
              </button>
              {r && r !== "testing" && <TestOutcome result={r} />}
            </li>
          );
        })}
      </ul>
      <button type="button" onClick={() => setDialog({ editing: null })}>
        {t("notify.add")}
      </button>
      {dialog && (
        <ChannelDialog
          editing={dialog.editing}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            load();
          }}
        />
      )}
      {removing && (
        <Modal labelledBy="channel-remove" onClose={() => setRemoving(null)}>
          <p id="channel-remove">{t("notify.confirmRemove", { name: removing.name })}</p>
          <button type="button" onClick={() => void remove(removing)}>
            {t("notify.remove")}
          </button>
          <button type="button" data-autofocus onClick={() => setRemoving(null)}>
            {t("notify.keep")}
          </button>
        </Modal>
      )}
    </section>
  );
}
