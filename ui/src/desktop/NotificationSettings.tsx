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
} from "./api";
import { Button, Field, FormActions, FormError, FormSection, RecordCard } from "../components/form";
import { Picker } from "../components/Picker";
import { useErrorText, useGuardedRun } from "../errors/errorText";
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
  const { busy: testing, error, run, read, setError } = useGuardedRun();
  const [result, setResult] = useState<NotificationSendResult | null>(null);
  const set = <K extends keyof ChannelInput>(key: K, value: ChannelInput[K]) => setForm((f) => ({ ...f, [key]: value }));
  const email = form.provider === "email";

  const save = () => {
    setError(null);
    const done = editing ? updateChannel(editing.id, form) : createChannel(form);
    void read(() => done.then(onSaved));
  };
  const test = () => {
    setResult(null);
    void run(async () => setResult(await testChannel(asConfig(editing?.id ?? 0, form))));
  };
  const toggleEvent = (event: string) =>
    set("events", form.events.includes(event) ? form.events.filter((e) => e !== event) : [...form.events, event]);

  return (
    <Modal labelledBy="channel-dialog-title" onClose={onClose} testId="channel-dialog" className="form-dialog">
      <h2 id="channel-dialog-title">{t(editing ? "notify.edit" : "notify.add")}</h2>
      <Field id="channel-name" label={t("notify.name")}>
        <input id="channel-name" data-autofocus value={form.name} onChange={(e) => set("name", e.target.value)} />
      </Field>
      <Field id="channel-kind" label={t("notify.kind")}>
        <Picker
          id="channel-kind"
          testId="channel-kind"
          value={form.provider}
          options={CHANNEL_KINDS.map((k) => ({ value: k, label: t(`notify.kind.${k}` as MessageKey) }))}
          onChange={(value) => set("provider", value)}
        />
      </Field>
      <Field id="channel-url" label={t(email ? "notify.smtpUrl" : "notify.url")}>
        <input
          id="channel-url"
          value={form.webhook_url}
          placeholder={email ? "smtps://me@example.com@smtp.example.com:465?to=you@example.com" : "https://"}
          onChange={(e) => set("webhook_url", e.target.value)}
        />
      </Field>
      <Field
        id="channel-secret"
        label={t(email ? "notify.password" : "notify.secret")}
        help={email && form.secret === SECRET_MASK ? t("notify.passwordKept") : undefined}
      >
        <input
          id="channel-secret"
          type={email ? "password" : "text"}
          value={form.secret}
          autoComplete="off"
          onFocus={(e) => form.secret === SECRET_MASK && e.target.select()}
          onChange={(e) => set("secret", e.target.value)}
        />
      </Field>
      <fieldset className="form-field">
        <legend>{t("notify.events")}</legend>
        {CHANNEL_EVENTS.map((ev) => (
          <Field key={ev} id={`channel-event-${ev}`} label={t(`notify.event.${ev}` as MessageKey)} inline>
            <input id={`channel-event-${ev}`} type="checkbox" checked={form.events.includes(ev)} onChange={() => toggleEvent(ev)} />
          </Field>
        ))}
      </fieldset>
      <Field id="channel-threshold" label={t("notify.threshold")}>
        <input
          id="channel-threshold"
          type="number"
          min={30}
          value={form.long_running_threshold}
          onChange={(e) => set("long_running_threshold", Number(e.target.value) || 0)}
        />
      </Field>
      <Field id="channel-template" label={t("notify.template")} help={t("notify.templateHint")}>
        <textarea id="channel-template" value={form.template} onChange={(e) => set("template", e.target.value)} />
      </Field>
      <Field id="channel-enabled" label={t("notify.enabled")} inline>
        <input id="channel-enabled" type="checkbox" checked={form.enabled} onChange={(e) => set("enabled", e.target.checked)} />
      </Field>
      {result && <TestOutcome result={result} />}
      <FormError text={error} />
      <FormActions>
        <Button onClick={onClose}>{t("notify.cancel")}</Button>
        <Button onClick={test} disabled={testing}>
          {t(testing ? "notify.testing" : "notify.test")}
        </Button>
        <Button variant="primary" onClick={save}>
          {t("notify.save")}
        </Button>
      </FormActions>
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
    <FormSection
      id="settings-notifications"
      testId="notification-settings"
      title={t("notify.title")}
      actions={
        <Button variant="primary" onClick={() => setDialog({ editing: null })}>
          {t("notify.add")}
        </Button>
      }
    >
      <FormError text={error} />
      {switches && (
        <>
          <Field id="notify-master" label={t("notify.master")} inline>
            <input id="notify-master" type="checkbox" checked={switches.enabled} onChange={(e) => void flip("enabled", e.target.checked)} />
          </Field>
          <Field id="notify-desktop" label={t("notify.desktop")} inline>
            <input id="notify-desktop" type="checkbox" checked={switches.desktop} onChange={(e) => void flip("desktop", e.target.checked)} />
          </Field>
        </>
      )}
      {channels.length === 0 && <p className="form-empty">{t("notify.empty")}</p>}
      <div role="list" aria-label={t("notify.channels")}>
        {channels.map((c) => {
          const r = results[c.id];
          return (
            <div role="listitem" key={c.id}>
              <RecordCard
                testId={`channel-${c.id}`}
                active={c.enabled}
                title={c.name}
                badge={t(`notify.kind.${c.provider}` as MessageKey)}
                meta={c.events.map((e) => t(`notify.event.${e}` as MessageKey)).join(", ")}
                actions={
                  <>
                    <label className="form-inline-label">
                      <input type="checkbox" checked={c.enabled} onChange={(e) => void enable(c, e.target.checked)} />
                      {t("notify.enabled")}
                    </label>
                    <Button onClick={() => test(c)} disabled={r === "testing"}>
                      {t(r === "testing" ? "notify.testing" : "notify.test")}
                    </Button>
                    <Button onClick={() => setDialog({ editing: c })}>{t("notify.edit")}</Button>
                    <Button variant="danger" onClick={() => setRemoving(c)}>
                      {t("notify.remove")}
                    </Button>
                  </>
                }
              >
                {r && r !== "testing" && <TestOutcome result={r} />}
              </RecordCard>
            </div>
          );
        })}
      </div>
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
          <FormActions>
            <Button data-autofocus onClick={() => setRemoving(null)}>
              {t("notify.keep")}
            </Button>
            <Button variant="danger" onClick={() => void remove(removing)}>
              {t("notify.remove")}
            </Button>
          </FormActions>
        </Modal>
      )}
    </FormSection>
  );
}
