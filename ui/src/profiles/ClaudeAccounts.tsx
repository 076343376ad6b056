import { useCallback, useEffect, useState } from "react";
import {
  abortNewAccountLogin,
  clearClaudeLogin,
  finalizeNewAccountLogin,
  getClaudeAccountInfo,
  getClaudeAuthStatus,
  importClaudeLogin,
  listAllProfiles,
  prepareNewAccountLogin,
  switchToLogin,
  type ApiProfile,
  type ClaudeAccountInfo,
  type ClaudeAuthStatus,
  type PrepareNewLoginResult,
} from "../api/apiProfiles";
import { Field } from "../components/form";
import { useErrorText, useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import type { MessageKey } from "../i18n";
import { EXPIRY_KEYS, claudeLogins, expiryState, isRefreshExpired, withoutCode } from "./accountsLogic";

const MODE_KEYS: Record<ClaudeAuthStatus["mode"], MessageKey> = {
  api_key: "accounts.mode.api_key",
  oauth: "accounts.mode.oauth",
  none: "accounts.mode.none",
};

/** Claude Code's accounts: the logins kept as profiles, switching, logging out, importing and adding one. */
export function ClaudeAccounts() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [logins, setLogins] = useState<ApiProfile[] | null>(null);
  const [info, setInfo] = useState<Record<string, ClaudeAccountInfo | null>>({});
  const [current, setCurrent] = useState<ClaudeAccountInfo | null>(null);
  const [status, setStatus] = useState<ClaudeAuthStatus | null>(null);
  const { busy, error, run: guard, read } = useGuardedRun();
  const [forcing, setForcing] = useState<{ profile: ApiProfile; message: string } | null>(null);
  const [clearing, setClearing] = useState(false);
  const [importing, setImporting] = useState(false);
  const [adding, setAdding] = useState<PrepareNewLoginResult | null>(null);

  const reload = useCallback(
    () =>
      read(async () => {
        const list = claudeLogins(await listAllProfiles());
        setLogins(list);
        setStatus(await getClaudeAuthStatus());
        setCurrent(await getClaudeAccountInfo());
        const entries = await Promise.all(list.map(async (p) => [p.id, await getClaudeAccountInfo(p.id)] as const));
        setInfo(Object.fromEntries(entries));
      }),
    [read],
  );
  useEffect(() => {
    void reload();
  }, [reload]);

  const run = (work: () => Promise<unknown>) =>
    guard(async () => {
      await work();
      await reload();
    });
  // A login whose refresh has expired is offered again with force, not shown as a failure.
  const use = (p: ApiProfile, force = false) =>
    guard(async () => {
      try {
        await switchToLogin(p.id, force);
      } catch (e) {
        const text = errorText(e);
        if (force || !isRefreshExpired(text)) throw e;
        setForcing({ profile: p, message: withoutCode(text) });
        return;
      }
      setForcing(null);
      await reload();
    });
  const now = Date.now();

  return (
    <div className="claude-accounts" data-testid="claude-accounts">
      <header className="profiles-head">
        <h2>{t("accounts.heading")}</h2>
        <button onClick={() => run(async () => setAdding(await prepareNewAccountLogin()))} disabled={busy}>
          {t("accounts.add")}
        </button>
        <button onClick={() => setImporting(true)} disabled={busy || !current}>
          {t("accounts.import")}
        </button>
        <button onClick={() => setClearing(true)} disabled={busy || !status?.hasOAuth}>
          {t("accounts.clear")}
        </button>
      </header>
      <p className="muted" data-testid="accounts-current">
        {status ? t(MODE_KEYS[status.mode]) : t("view.loading")}
        {current?.email && ` · ${t("accounts.current", { email: current.email })}`}
      </p>
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
      {logins !== null && logins.length === 0 && <p className="empty">{t("accounts.empty")}</p>}
      <ul className="profile-rows" aria-label={t("accounts.heading")}>
        {(logins ?? []).map((p) => {
          const i = info[p.id];
          return (
            <li key={p.id} className={p.is_active ? "profile-row active" : "profile-row"} data-testid="account-row" tabIndex={0}>
              <strong>{p.name}</strong>
              {p.is_active && <span className="badge">{t("profiles.active")}</span>}
              {i?.email && i.email !== p.name && <span className="muted">{i.email}</span>}
              {i?.plan && <span className="badge">{i.plan}</span>}
              <span className="muted">{t(EXPIRY_KEYS[expiryState(i?.expiresAt, now)])}</span>
              <button onClick={() => use(p)} disabled={busy || p.is_active}>
                {t("profiles.activate")}
              </button>
            </li>
          );
        })}
      </ul>
      {forcing && (
        <Modal labelledBy="force-title" onClose={() => setForcing(null)}>
          <h3 id="force-title">{t("accounts.force.title")}</h3>
          <p>{forcing.message}</p>
          <button data-autofocus onClick={() => use(forcing.profile, true)} disabled={busy}>
            {t("accounts.force.confirm")}
          </button>
          <button onClick={() => setForcing(null)}>{t("profiles.cancel")}</button>
        </Modal>
      )}
      {clearing && (
        <Modal labelledBy="clear-title" onClose={() => setClearing(false)}>
          <h3 id="clear-title">{t("accounts.clear.confirm")}</h3>
          <p>{t("accounts.clear.detail")}</p>
          <button data-autofocus onClick={() => run(async () => { await clearClaudeLogin(); setClearing(false); })}>
            {t("accounts.clear")}
          </button>
          <button onClick={() => setClearing(false)}>{t("profiles.cancel")}</button>
        </Modal>
      )}
      {importing && (
        <NameDialog
          title={t("accounts.import")}
          initial={current?.email ?? ""}
          required
          onClose={() => setImporting(false)}
          onSave={(name) => run(async () => { await importClaudeLogin(name); setImporting(false); })}
        />
      )}
      {adding && (
        <Modal labelledBy="add-title" onClose={() => void run(async () => { await abortNewAccountLogin(); setAdding(null); })}>
          <h3 id="add-title">{t("accounts.add")}</h3>
          {adding.silentImported && <p>{t("accounts.add.saved")}</p>}
          <p>{t("accounts.add.instructions", { dir: adding.claudeConfigDir })}</p>
          <pre>claude /login</pre>
          <NameField
            onDone={(name) => run(async () => { await finalizeNewAccountLogin(name || undefined); setAdding(null); })}
            onAbort={() => run(async () => { await abortNewAccountLogin(); setAdding(null); })}
          />
          {error && <p role="alert" className="error">{error}</p>}
        </Modal>
      )}
    </div>
  );
}

function NameField(props: { onDone(name: string): void; onAbort(): void }) {
  const { t } = useI18n();
  const [name, setName] = useState("");
  return (
    <form onSubmit={(e) => { e.preventDefault(); props.onDone(name.trim()); }}>
      <Field id="account-new-name" label={t("accounts.add.name")}>
        <input id="account-new-name" data-autofocus value={name} onChange={(e) => setName(e.target.value)} />
      </Field>
      <div className="dialog-actions">
        <button type="submit">{t("accounts.add.finish")}</button>
        <button type="button" onClick={props.onAbort}>{t("accounts.add.abort")}</button>
      </div>
    </form>
  );
}

function NameDialog(props: { title: string; initial: string; required?: boolean; onClose(): void; onSave(name: string): void }) {
  const { t } = useI18n();
  const [name, setName] = useState(props.initial);
  return (
    <Modal labelledBy="name-dialog-title" onClose={props.onClose}>
      <form onSubmit={(e) => { e.preventDefault(); if (name.trim()) props.onSave(name.trim()); }}>
        <h3 id="name-dialog-title">{props.title}</h3>
        <Field id="account-name" label={t("profiles.field.name")}>
          <input id="account-name" data-autofocus value={name} onChange={(e) => setName(e.target.value)} required={props.required} />
        </Field>
        <div className="dialog-actions">
          <button type="submit" disabled={!name.trim()}>{t("profiles.save")}</button>
          <button type="button" onClick={props.onClose}>{t("profiles.cancel")}</button>
        </div>
      </form>
    </Modal>
  );
}
