import { useCallback, useEffect, useState } from "react";
import {
  checkEnvConflicts,
  createApiProfile,
  deleteApiProfile,
  listProfilesInWorkspace,
  removeEnvVar,
  switchApiProfile,
  testApiProfile,
  updateApiProfile,
  type ApiProfile,
  type ProfileFields,
  type TestResult,
} from "../api/apiProfiles";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Button, Field, FormActions, FormError, FormSection, RecordCard, RecordTable } from "../components/form";
import { Modal } from "../main/Modal";
import { applyOrder, maskKey, moveItem, resultDetail, resultKey, wasSent } from "./logic";
import { ClaudeAccounts } from "./ClaudeAccounts";
import { ProxySettings } from "./ProxySettings";
import { RotationPanel } from "./RotationPanel";

const TOOL = "claude-code";
const ORDER_KEY = "profiles.order.claude-code";

function loadOrder(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(ORDER_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function fieldsOf(p: ApiProfile): ProfileFields {
  return {
    name: p.name,
    provider: p.provider,
    apiKey: p.api_key,
    baseUrl: p.base_url,
    model: p.model,
    useProxy: p.use_proxy,
    keyAuthType: p.key_auth_type,
  };
}

const EMPTY: ProfileFields = { name: "", provider: "custom", apiKey: "", baseUrl: "", model: "", useProxy: false, keyAuthType: "auto" };

export function ProfilesView() {
  const { t } = useI18n();
  const [tab, setTab] = useState<"profiles" | "accounts" | "rotation" | "proxy">("profiles");
  return (
    <section className="profiles-view" data-testid="profiles-view">
      <div role="tablist" className="profiles-tabs view-tabs">
        <button role="tab" aria-selected={tab === "profiles"} onClick={() => setTab("profiles")}>
          {t("profiles.tab.profiles")}
        </button>
        <button role="tab" aria-selected={tab === "accounts"} onClick={() => setTab("accounts")}>
          {t("profiles.tab.accounts")}
        </button>
        <button role="tab" aria-selected={tab === "rotation"} onClick={() => setTab("rotation")}>
          {t("profiles.tab.rotation")}
        </button>
        <button role="tab" aria-selected={tab === "proxy"} onClick={() => setTab("proxy")}>
          {t("profiles.tab.proxy")}
        </button>
      </div>
      {tab === "profiles" && <ProfileList />}
      {tab === "accounts" && <ClaudeAccounts />}
      {tab === "rotation" && <RotationPanel />}
      {tab === "proxy" && <ProxySettings />}
    </section>
  );
}

function ProfileList() {
  const { t } = useI18n();
  const [profiles, setProfiles] = useState<ApiProfile[] | null>(null);
  const [order, setOrder] = useState<string[]>(loadOrder);
  const [editing, setEditing] = useState<ApiProfile | "new" | null>(null);
  const [deleting, setDeleting] = useState<ApiProfile | null>(null);
  const [results, setResults] = useState<Record<string, TestResult | "running">>({});
  const [conflicts, setConflicts] = useState<[string, string][]>([]);
  const { busy, error, run: guard, read } = useGuardedRun();
  const [dragFrom, setDragFrom] = useState<number | null>(null);

  const reload = useCallback(
    () =>
      read(async () => {
        setProfiles(await listProfilesInWorkspace(TOOL));
        setConflicts(await checkEnvConflicts());
      }),
    [read],
  );
  useEffect(() => {
    void reload();
  }, [reload]);

  const shown = profiles ? applyOrder(profiles, order) : [];
  const reorder = (from: number, to: number) => {
    const ids = moveItem(shown, from, to).map((p) => p.id);
    setOrder(ids);
    localStorage.setItem(ORDER_KEY, JSON.stringify(ids));
  };
  const run = (work: () => Promise<unknown>) =>
    guard(async () => {
      await work();
      await reload();
    });
  const test = async (p: ApiProfile) => {
    setResults((r) => ({ ...r, [p.id]: "running" }));
    await read(async () => {
      try {
        const res = await testApiProfile(TOOL, fieldsOf(p));
        setResults((r) => ({ ...r, [p.id]: res }));
      } catch (e) {
        setResults((r) => {
          const { [p.id]: _, ...rest } = r;
          return rest;
        });
        throw e;
      }
    });
  };
  const active = shown.find((p) => p.is_active);

  return (
    <div className="profiles-list">
      <FormSection
        id="profiles-list"
        title={t("profiles.heading")}
        description={t("profiles.help")}
        actions={
          <>
            <Button onClick={() => run(() => switchApiProfile(null))} disabled={busy || !active}>
              {t("profiles.useOfficial")}
            </Button>
            <Button variant="primary" onClick={() => setEditing("new")} disabled={busy}>
              {t("profiles.add")}
            </Button>
          </>
        }
      >
        {conflicts.length > 0 && (
          <div role="alert" className="profiles-conflicts">
            <p>{t("profiles.conflicts")}</p>
            <RecordTable
              label={t("profiles.conflicts")}
              columns={[
                { key: "name", header: t("profiles.conflicts.variable"), cell: ([name]: [string, string]) => name, mono: true },
                { key: "value", header: t("profiles.conflicts.value"), cell: ([, value]: [string, string]) => value, mono: true },
              ]}
              rows={conflicts}
              rowKey={([name]) => name}
              actions={([name]) => <Button onClick={() => run(() => removeEnvVar(name))}>{t("profiles.conflicts.remove")}</Button>}
            />
          </div>
        )}
        <FormError text={error} />
        {profiles === null && !error && <p className="muted">{t("view.loading")}</p>}
        {profiles !== null && shown.length === 0 && <p className="form-empty">{t("profiles.empty")}</p>}
        <div className="profile-rows" role="list" aria-label={t("profiles.heading")}>
          {shown.map((p, i) => {
            const r = results[p.id];
            const key = r && r !== "running" ? resultKey(r) : null;
            return (
              <div
                key={p.id}
                role="listitem"
                draggable
                onDragStart={() => setDragFrom(i)}
                onDragOver={(e) => e.preventDefault()}
                onDrop={() => {
                  if (dragFrom !== null) reorder(dragFrom, i);
                  setDragFrom(null);
                }}
                onKeyDown={(e) => {
                  if (e.altKey && e.key === "ArrowUp") reorder(i, i - 1);
                  if (e.altKey && e.key === "ArrowDown") reorder(i, i + 1);
                }}
                tabIndex={0}
                title={t("profiles.reorderHint")}
              >
                <RecordCard
                  testId="profile-row"
                  active={p.is_active}
                  title={p.name}
                  badge={p.is_active ? t("profiles.active") : undefined}
                  meta={
                    <dl className="record-facts">
                      <dt>{t("profiles.field.baseUrl")}</dt>
                      <dd>{p.base_url || t("profiles.defaultEndpoint")}</dd>
                      <dt>{t("profiles.field.model")}</dt>
                      <dd>{p.model || t("profiles.modelDefault")}</dd>
                      <dt>{t("profiles.field.apiKey")}</dt>
                      <dd className="mono">{maskKey(p.api_key)}</dd>
                    </dl>
                  }
                  actions={
                    <>
                      {r && r !== "running" && (
                        <span className={r.ok ? "test-result ok" : "test-result failed"} data-testid="test-result">
                          {key ? t(key) : r.message}
                          {wasSent(r) && ` · ${t("profiles.latency", { ms: String(r.latency_ms) })}`}
                          {!r.ok && key && resultDetail(r, t)}
                        </span>
                      )}
                      <Button onClick={() => test(p)} disabled={r === "running"}>
                        {r === "running" ? t("profiles.testing") : t("profiles.test")}
                      </Button>
                      <Button onClick={() => setEditing(p)}>{t("profiles.edit")}</Button>
                      <Button variant="danger" onClick={() => setDeleting(p)}>
                        {t("profiles.delete")}
                      </Button>
                      <Button variant="primary" onClick={() => run(() => switchApiProfile(p.id))} disabled={busy || p.is_active}>
                        {t("profiles.activate")}
                      </Button>
                    </>
                  }
                />
              </div>
            );
          })}
        </div>
      </FormSection>
      {editing && (
        <ProfileDialog
          initial={editing === "new" ? EMPTY : fieldsOf(editing)}
          title={editing === "new" ? t("profiles.add") : t("profiles.edit")}
          onClose={() => setEditing(null)}
          onSave={async (fields) => {
            if (editing === "new") await createApiProfile(fields);
            else await updateApiProfile(editing.id, fields);
            setEditing(null);
            await reload();
          }}
        />
      )}
      {deleting && (
        <Modal labelledBy="profile-delete-title" onClose={() => setDeleting(null)}>
          <h2 id="profile-delete-title">{t("profiles.deleteConfirm", { name: deleting.name })}</h2>
          <FormActions>
            <Button data-autofocus onClick={() => setDeleting(null)}>
              {t("profiles.cancel")}
            </Button>
            <Button
              variant="danger"
              onClick={() =>
                run(async () => {
                  await deleteApiProfile(deleting.id);
                  setDeleting(null);
                })
              }
            >
              {t("profiles.delete")}
            </Button>
          </FormActions>
        </Modal>
      )}
    </div>
  );
}

function ProfileDialog(props: {
  initial: ProfileFields;
  title: string;
  onClose(): void;
  onSave(fields: ProfileFields): Promise<void>;
}) {
  const { t } = useI18n();
  const [f, setF] = useState<ProfileFields>(props.initial);
  const [showKey, setShowKey] = useState(false);
  const { busy: saving, error, run } = useGuardedRun();
  const [nameError, setNameError] = useState(false);
  const set = (k: keyof ProfileFields) => (e: React.ChangeEvent<HTMLInputElement | HTMLSelectElement>) =>
    setF({ ...f, [k]: e.target.type === "checkbox" ? (e.target as HTMLInputElement).checked : e.target.value });
  const save = () => {
    if (f.name.trim() === "") {
      setNameError(true);
      return;
    }
    void run(() => props.onSave(f));
  };
  return (
    <Modal labelledBy="profile-dialog-title" onClose={props.onClose} className="profile-dialog form-dialog">
      <form
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <h2 id="profile-dialog-title">{props.title}</h2>
        <Field id="profile-name" label={t("profiles.field.name")} error={nameError ? t("profiles.error.nameNeeded") : undefined}>
          <input
            id="profile-name"
            data-autofocus
            value={f.name}
            onChange={(e) => {
              setNameError(false);
              set("name")(e);
            }}
            aria-invalid={nameError || undefined}
          />
        </Field>
        <Field id="profile-provider" label={t("profiles.field.provider")} help={t("profiles.help.provider")}>
          <input id="profile-provider" value={f.provider} onChange={set("provider")} />
        </Field>
        <Field id="profile-base-url" label={t("profiles.field.baseUrl")} help={t("profiles.help.baseUrl")}>
          <input id="profile-base-url" value={f.baseUrl} onChange={set("baseUrl")} placeholder="https://" />
        </Field>
        <Field id="profile-key" label={t("profiles.field.apiKey")} help={t("profiles.help.apiKey")}>
          <div className="field-with-button">
            <input
              id="profile-key"
              type={showKey ? "text" : "password"}
              value={f.apiKey}
              onChange={set("apiKey")}
              autoComplete="off"
              data-testid="key-input"
            />
            <Button onClick={() => setShowKey(!showKey)} aria-pressed={showKey}>
              {showKey ? t("profiles.hideKey") : t("profiles.showKey")}
            </Button>
          </div>
        </Field>
        <Field id="profile-model" label={t("profiles.field.model")} help={t("profiles.help.model")}>
          <input id="profile-model" value={f.model ?? ""} onChange={set("model")} />
        </Field>
        <Field id="profile-key-auth" label={t("profiles.field.keyAuthType")} help={t("profiles.help.keyAuthType")}>
          <select id="profile-key-auth" value={f.keyAuthType ?? "auto"} onChange={set("keyAuthType")}>
            <option value="auto">{t("profiles.keyAuth.auto")}</option>
            <option value="api_key">x-api-key</option>
            <option value="auth_token">Authorization: Bearer</option>
          </select>
        </Field>
        <Field id="profile-proxy" label={t("profiles.field.useProxy")} inline>
          <input id="profile-proxy" type="checkbox" checked={!!f.useProxy} onChange={set("useProxy")} />
        </Field>
        <FormError text={error} />
        <FormActions>
          <Button onClick={props.onClose}>{t("profiles.cancel")}</Button>
          <Button type="submit" variant="primary" disabled={saving}>
            {t("profiles.save")}
          </Button>
        </FormActions>
      </form>
    </Modal>
  );
}
