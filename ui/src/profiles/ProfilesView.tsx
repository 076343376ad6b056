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
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import { applyOrder, maskKey, moveItem, resultKey, wasSent } from "./logic";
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
      <div role="tablist" className="profiles-tabs">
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
  const errorText = useErrorText();
  const [profiles, setProfiles] = useState<ApiProfile[] | null>(null);
  const [order, setOrder] = useState<string[]>(loadOrder);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<ApiProfile | "new" | null>(null);
  const [deleting, setDeleting] = useState<ApiProfile | null>(null);
  const [results, setResults] = useState<Record<string, TestResult | "running">>({});
  const [conflicts, setConflicts] = useState<[string, string][]>([]);
  const [busy, setBusy] = useState(false);
  const [dragFrom, setDragFrom] = useState<number | null>(null);

  const reload = useCallback(async () => {
    try {
      setProfiles(await listProfilesInWorkspace(TOOL));
      setConflicts(await checkEnvConflicts());
    } catch (e) {
      setError(errorText(e));
    }
  }, [errorText]);
  useEffect(() => {
    void reload();
  }, [reload]);

  const shown = profiles ? applyOrder(profiles, order) : [];
  const reorder = (from: number, to: number) => {
    const ids = moveItem(shown, from, to).map((p) => p.id);
    setOrder(ids);
    localStorage.setItem(ORDER_KEY, JSON.stringify(ids));
  };
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const test = async (p: ApiProfile) => {
    setResults((r) => ({ ...r, [p.id]: "running" }));
    try {
      const res = await testApiProfile(TOOL, fieldsOf(p));
      setResults((r) => ({ ...r, [p.id]: res }));
    } catch (e) {
      setResults((r) => {
        const { [p.id]: _, ...rest } = r;
        return rest;
      });
      setError(errorText(e));
    }
  };
  const active = shown.find((p) => p.is_active);

  return (
    <div className="profiles-list">
      <header className="profiles-head">
        <h2>{t("profiles.heading")}</h2>
        <button onClick={() => setEditing("new")} disabled={busy}>
          {t("profiles.add")}
        </button>
        <button onClick={() => run(() => switchApiProfile(null))} disabled={busy || !active}>
          {t("profiles.useOfficial")}
        </button>
      </header>
      {conflicts.length > 0 && (
        <div role="alert" className="profiles-conflicts">
          <p>{t("profiles.conflicts")}</p>
          <ul>
            {conflicts.map(([name, value]) => (
              <li key={name}>
                <code>{name}</code> = <code>{value}</code>{" "}
                <button onClick={() => run(() => removeEnvVar(name))}>{t("profiles.conflicts.remove")}</button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
      {profiles === null && !error && <p>{t("view.loading")}</p>}
      {profiles !== null && shown.length === 0 && <p className="empty">{t("profiles.empty")}</p>}
      <ul className="profile-rows" aria-label={t("profiles.heading")}>
        {shown.map((p, i) => {
          const r = results[p.id];
          const key = r && r !== "running" ? resultKey(r) : null;
          return (
            <li
              key={p.id}
              className={p.is_active ? "profile-row active" : "profile-row"}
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
              data-testid="profile-row"
            >
              <span className="drag-handle" aria-hidden>
                ⋮⋮
              </span>
              <strong>{p.name}</strong>
              {p.is_active && <span className="badge">{t("profiles.active")}</span>}
              <span className="muted">{p.base_url || t("profiles.defaultEndpoint")}</span>
              <span className="muted">{p.model}</span>
              <code>{maskKey(p.api_key)}</code>
              <button onClick={() => test(p)} disabled={r === "running"}>
                {r === "running" ? t("profiles.testing") : t("profiles.test")}
              </button>
              <button onClick={() => run(() => switchApiProfile(p.id))} disabled={busy || p.is_active}>
                {t("profiles.activate")}
              </button>
              <button onClick={() => setEditing(p)}>{t("profiles.edit")}</button>
              <button onClick={() => setDeleting(p)}>{t("profiles.delete")}</button>
              {r && r !== "running" && (
                <span className={r.ok ? "test-result ok" : "test-result failed"} data-testid="test-result">
                  {key ? t(key) : r.message}
                  {wasSent(r) && ` · ${t("profiles.latency", { ms: String(r.latency_ms) })}`}
                  {!r.ok && r.message && key && ` · ${r.message}`}
                </span>
              )}
            </li>
          );
        })}
      </ul>
      {editing && (
        <ProfileDialog
          initial={editing === "new" ? EMPTY : fieldsOf(editing)}
          title={editing === "new" ? t("profiles.add") : t("profiles.edit")}
          onClose={() => setEditing(null)}
          onSave={(fields) =>
            run(async () => {
              if (editing === "new") await createApiProfile(fields);
              else await updateApiProfile(editing.id, fields);
              setEditing(null);
            })
          }
        />
      )}
      {deleting && (
        <Modal labelledBy="profile-delete-title" onClose={() => setDeleting(null)}>
          <h3 id="profile-delete-title">{t("profiles.deleteConfirm", { name: deleting.name })}</h3>
          <button
            data-autofocus
            onClick={() =>
              run(async () => {
                await deleteApiProfile(deleting.id);
                setDeleting(null);
              })
            }
          >
            {t("profiles.delete")}
          </button>
          <button onClick={() => setDeleting(null)}>{t("profiles.cancel")}</button>
        </Modal>
      )}
    </div>
  );
}

function ProfileDialog(props: {
  initial: ProfileFields;
  title: string;
  onClose(): void;
  onSave(fields: ProfileFields): void;
}) {
  const { t } = useI18n();
  const [f, setF] = useState<ProfileFields>(props.initial);
  const [showKey, setShowKey] = useState(false);
  const set = (k: keyof ProfileFields) => (e: React.ChangeEvent<HTMLInputElement | HTMLSelectElement>) =>
    setF({ ...f, [k]: e.target.type === "checkbox" ? (e.target as HTMLInputElement).checked : e.target.value });
  return (
    <Modal labelledBy="profile-dialog-title" onClose={props.onClose} className="profile-dialog">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.onSave(f);
        }}
      >
        <h3 id="profile-dialog-title">{props.title}</h3>
        <label>
          {t("profiles.field.name")}
          <input data-autofocus value={f.name} onChange={set("name")} required />
        </label>
        <label>
          {t("profiles.field.provider")}
          <input value={f.provider} onChange={set("provider")} />
        </label>
        <label>
          {t("profiles.field.baseUrl")}
          <input value={f.baseUrl} onChange={set("baseUrl")} placeholder="https://" />
        </label>
        <label>
          {t("profiles.field.apiKey")}
          <input
            type={showKey ? "text" : "password"}
            value={f.apiKey}
            onChange={set("apiKey")}
            autoComplete="off"
            data-testid="key-input"
          />
        </label>
        <button type="button" onClick={() => setShowKey(!showKey)} aria-pressed={showKey}>
          {showKey ? t("profiles.hideKey") : t("profiles.showKey")}
        </button>
        <label>
          {t("profiles.field.model")}
          <input value={f.model ?? ""} onChange={set("model")} />
        </label>
        <label>
          {t("profiles.field.keyAuthType")}
          <select value={f.keyAuthType ?? "auto"} onChange={set("keyAuthType")}>
            <option value="auto">{t("profiles.keyAuth.auto")}</option>
            <option value="api_key">x-api-key</option>
            <option value="auth_token">Authorization: Bearer</option>
          </select>
        </label>
        <label>
          <input type="checkbox" checked={!!f.useProxy} onChange={set("useProxy")} />
          {t("profiles.field.useProxy")}
        </label>
        <div className="dialog-actions">
          <button type="submit">{t("profiles.save")}</button>
          <button type="button" onClick={props.onClose}>
            {t("profiles.cancel")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
