import { useCallback, useEffect, useRef, useState } from "react";
import { getAllSettings, setSetting } from "../api/apiProfiles";
import {
  SCOPE_KEYS,
  exportSyncData,
  getSyncPreview,
  importSyncData,
  webdavPreview,
  webdavPull,
  webdavPush,
  webdavTestConnection,
  type ImportMode,
  type ScopeKey,
  type SyncImportResult,
  type SyncPreview,
  type SyncScope,
  type WebDavSyncInfo,
  type WebDavTarget,
} from "../api/sync";
import { pickFile, pickSavePath } from "../api/system";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { Modal } from "../main/Modal";
import { Button, Field, FormActions, FormSection } from "../components/form";
import { anySelected, defaultScope, refusalOf, validWebDavUrl, webdavFormFrom, webdavSettingsOf } from "./logic";

const FILTERS = [{ name: "JSON", extensions: ["json"] }];

function previewCount(p: SyncPreview | null, k: ScopeKey): string | null {
  if (!p) return null;
  const counts: Partial<Record<ScopeKey, number | boolean>> = {
    settings: p.settings_count,
    api_profiles: p.api_profiles_count,
    snippets: p.snippets_count,
    sessions: p.sessions_count,
    project_memories: p.memories_count,
    claude_config: p.has_claude_config,
    claude_settings: p.has_claude_settings,
    claude_credentials: p.has_claude_credentials,
  };
  const v = counts[k];
  if (typeof v === "number") return String(v);
  return v ? "✓" : "—";
}

export function resultText(t: Translate, r: SyncImportResult): string {
  const files = [
    r.claude_config_restored && ".claude.json",
    r.claude_settings_restored && "settings.json",
    r.claude_credentials_restored && ".credentials.json",
  ].filter(Boolean);
  const imported = t("sync.result", {
    settings: r.settings_count,
    profiles: r.api_profiles_count,
    snippets: r.snippets_count,
    sessions: r.sessions_count,
    memories: r.memories_count,
    files: files.length ? files.join(", ") : t("sync.none"),
  });
  const skipped = r.settings_skipped ?? [];
  return skipped.length ? `${imported}\n${t("sync.resultSkipped", { keys: skipped.join(", ") })}` : imported;
}

type Pending =
  | { kind: "confirmOverwrite"; run: () => Promise<void> }
  | { kind: "downgrade"; run: () => Promise<void> };

/** Export, import and WebDAV sync of the workbench's data. */
export function SyncView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [preview, setPreview] = useState<SyncPreview | null>(null);
  const [scope, setScope] = useState<SyncScope>(defaultScope);
  const [syncPassword, setSyncPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [mode, setMode] = useState<ImportMode>("merge");
  const [dav, setDav] = useState<WebDavTarget | null>(null);
  const [remote, setRemote] = useState<WebDavSyncInfo | null>(null);
  const [busy, setBusy] = useState<MessageKey | null>(null);
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const passwordRef = useRef<HTMLInputElement>(null);

  const refresh = useCallback(() => {
    getSyncPreview()
      .then(setPreview)
      .catch((e) => setStatus({ ok: false, text: errorText(e) }));
  }, [errorText]);

  useEffect(() => {
    refresh();
    getAllSettings()
      .then((s) => setDav(webdavFormFrom(s)))
      .catch((e) => setStatus({ ok: false, text: errorText(e) }));
  }, [refresh, errorText]);

  const run = async (label: MessageKey, work: () => Promise<string | void>) => {
    setBusy(label);
    setStatus(null);
    try {
      const text = await work();
      setStatus({ ok: true, text: text ?? t("sync.done") });
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
      // A sealed file: the password field is where the answer goes.
      if (refusalOf(e) === "needPassword") passwordRef.current?.focus();
    } finally {
      setBusy(null);
    }
  };

  const withOverwriteCheck = (work: () => Promise<void>) => {
    if (mode === "overwrite") setPending({ kind: "confirmOverwrite", run: work });
    else void work();
  };

  const exportFile = () =>
    run("sync.export", async () => {
      const path = await pickSavePath("brinvel-sync.json", FILTERS);
      if (path === null) return t("sync.cancelled");
      await exportSyncData(scope, path, syncPassword);
      return t("sync.exported", { path });
    });

  const importFile = async () => {
    let path: string | null;
    try {
      path = await pickFile(FILTERS);
    } catch (e) {
      setStatus({ ok: false, text: errorText(e) });
      return;
    }
    if (path === null) return;
    const chosen = path;
    withOverwriteCheck(() =>
      run("sync.import", async () => {
        const r = await importSyncData(chosen, mode, syncPassword);
        refresh();
        return resultText(t, r);
      }),
    );
  };

  const davOk = dav !== null && validWebDavUrl(dav.url);
  const saveDav = () =>
    run("sync.saveWebdav", async () => {
      for (const [k, v] of webdavSettingsOf(dav!)) await setSetting(k, v);
      return t("sync.saved");
    });
  const test = () =>
    run("sync.test", async () => {
      await webdavTestConnection(dav!);
      return t("sync.testOk");
    });
  const previewRemote = () =>
    run("sync.previewRemote", async () => {
      setRemote(null);
      const info = await webdavPreview(dav!, syncPassword);
      setRemote(info);
      return undefined;
    });
  const push = (allowPlain = false): Promise<void> =>
    run("sync.push", async () => {
      try {
        await webdavPush(dav!, scope, syncPassword, allowPlain);
      } catch (e) {
        if (refusalOf(e) === "downgrade") {
          setPending({ kind: "downgrade", run: () => push(true) });
          return errorText(e);
        }
        throw e;
      }
      return t("sync.pushed");
    });
  const pull = () =>
    withOverwriteCheck(() =>
      run("sync.pull", async () => {
        const r = await webdavPull(dav!, mode, syncPassword);
        refresh();
        return resultText(t, r);
      }),
    );

  const field = (k: "url" | "username" | "password") => ({
    value: dav?.[k] ?? "",
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => dav && setDav({ ...dav, [k]: e.target.value }),
  });
  const disabled = busy !== null;

  return (
    <div className="sync-view config-view" data-testid="sync-view">
      <h1>{t("sync.heading")}</h1>

      <FormSection id="sync-what" title={t("sync.scope")}>
        {SCOPE_KEYS.map((k) => (
          <Field
            key={k}
            id={`sync-scope-${k}`}
            inline
            label={
              <>
                {t(`sync.scope.${k}` as MessageKey)}
                {previewCount(preview, k) !== null && <span className="count"> ({previewCount(preview, k)})</span>}
              </>
            }
          >
            <input
              id={`sync-scope-${k}`}
              type="checkbox"
              checked={scope[k]}
              onChange={(e) => setScope({ ...scope, [k]: e.target.checked })}
            />
          </Field>
        ))}
        {scope.claude_credentials && <p className="warning">{t("sync.credentialsWarning")}</p>}
        <Field id="sync-password" label={t("sync.password")} help={syncPassword === "" ? t("sync.plainHint") : undefined}>
          <div className="input-with-button">
            <input
              id="sync-password"
              ref={passwordRef}
              type={showPassword ? "text" : "password"}
              value={syncPassword}
              autoComplete="new-password"
              onChange={(e) => setSyncPassword(e.target.value)}
            />
            <Button aria-pressed={showPassword} onClick={() => setShowPassword(!showPassword)}>
              {showPassword ? t("profiles.hideKey") : t("profiles.showKey")}
            </Button>
          </div>
        </Field>
        <Field id="sync-mode" label={t("sync.mode")}>
          <select id="sync-mode" value={mode} onChange={(e) => setMode(e.target.value as ImportMode)}>
            <option value="merge">{t("sync.mode.merge")}</option>
            <option value="overwrite">{t("sync.mode.overwrite")}</option>
          </select>
        </Field>
      </FormSection>

      <FormSection id="sync-file" title={t("sync.file")}>
        <FormActions>
          <Button disabled={disabled} onClick={() => void importFile()}>
            {t("sync.import")}
          </Button>
          <Button variant="primary" disabled={disabled || !anySelected(scope)} onClick={() => void exportFile()}>
            {t("sync.export")}
          </Button>
        </FormActions>
      </FormSection>

      <FormSection id="sync-webdav" title={t("sync.webdav")}>
        <form
          className="sync-webdav"
          onSubmit={(e) => {
            e.preventDefault();
            void saveDav();
          }}
        >
          <Field id="sync-url" label={t("sync.url")}>
            <input
              id="sync-url"
              {...field("url")}
              placeholder="https://dav.example.com/brinvel"
              aria-invalid={dav !== null && dav.url !== "" && !davOk}
            />
          </Field>
          <Field id="sync-username" label={t("sync.username")}>
            <input id="sync-username" {...field("username")} autoComplete="off" />
          </Field>
          <Field id="sync-dav-password" label={t("sync.davPassword")}>
            <input id="sync-dav-password" {...field("password")} type="password" autoComplete="off" />
          </Field>
          <Field id="sync-invalid-certs" label={t("sync.acceptInvalidCerts")} inline>
            <input
              id="sync-invalid-certs"
              type="checkbox"
              checked={dav?.acceptInvalidCerts ?? false}
              onChange={(e) => dav && setDav({ ...dav, acceptInvalidCerts: e.target.checked })}
            />
          </Field>
          {dav?.acceptInvalidCerts && <p className="warning">{t("sync.insecureWarning")}</p>}
          <FormActions>
            <Button disabled={disabled || !davOk} onClick={() => void test()}>
              {t("sync.test")}
            </Button>
            <Button disabled={disabled || !davOk} onClick={() => void previewRemote()}>
              {t("sync.previewRemote")}
            </Button>
            <Button disabled={disabled || !davOk} onClick={() => pull()}>
              {t("sync.pull")}
            </Button>
            <Button disabled={disabled || !davOk || !anySelected(scope)} onClick={() => void push()}>
              {t("sync.push")}
            </Button>
            <Button type="submit" variant="primary" disabled={disabled || dav === null}>
              {t("sync.saveWebdav")}
            </Button>
          </FormActions>
        </form>
      </FormSection>

      {remote && (
        <dl className="sync-remote form-facts" data-testid="sync-remote">
          <dt>{t("sync.remote.device")}</dt>
          <dd>{remote.device_name}</dd>
          <dt>{t("sync.remote.exportedAt")}</dt>
          <dd>{remote.exported_at}</dd>
          <dt>{t("sync.remote.version")}</dt>
          <dd>{remote.app_version}</dd>
          <dt>{t("sync.remote.encrypted")}</dt>
          <dd>{remote.is_encrypted ? t("sync.yes") : t("sync.no")}</dd>
        </dl>
      )}

      {busy && (
        <div className="sync-progress" role="status">
          <progress aria-label={t(busy)} />
          {t("sync.working", { action: t(busy) })}
        </div>
      )}
      {status && (
        <p role={status.ok ? "status" : "alert"} className={status.ok ? "form-help" : "form-error"}>
          {status.text}
        </p>
      )}

      {pending && (
        <Modal labelledBy="sync-dialog-title" onClose={() => setPending(null)} testId="sync-dialog">
          <h3 id="sync-dialog-title">
            {pending.kind === "confirmOverwrite" ? t("sync.confirmOverwrite.title") : t("sync.downgrade.title")}
          </h3>
          <p>{pending.kind === "confirmOverwrite" ? t("sync.confirmOverwrite.body") : t("sync.downgrade.body")}</p>
          <div className="dialog-actions">
            <Button data-autofocus onClick={() => setPending(null)}>
              {t("sync.cancel")}
            </Button>
            <Button
              variant="danger"
              onClick={() => {
                const next = pending.run;
                setPending(null);
                void next();
              }}
            >
              {pending.kind === "confirmOverwrite" ? t("sync.confirmOverwrite.go") : t("sync.downgrade.go")}
            </Button>
          </div>
        </Modal>
      )}
    </div>
  );
}
