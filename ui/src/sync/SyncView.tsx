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
} from "./api";
import { pickFile, pickSavePath } from "../api/system";
import { useErrorText, useGuardedRun } from "../errors/errorText";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { Modal } from "../main/Modal";
import { Button, Field, FormActions, FormSection } from "../components/form";
import {
  anySelected,
  defaultScope,
  plainHttpToNetwork,
  refusalOf,
  validWebDavUrl,
  webdavFormFrom,
  webdavSettingsOf,
} from "./logic";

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
  const lines = [imported];
  if (r.unsealed) lines.push(t("sync.resultUnsealed"));
  if (skipped.length) lines.push(t("sync.resultSkipped", { keys: skipped.join(", ") }));
  return lines.join("\n");
}

// The questions the view asks before it goes on; each names its texts.
type Pending = { kind: "confirmOverwrite" | "downgrade" | "plainSecrets"; run: () => Promise<void> };
const QUESTION_TEXTS: Record<Pending["kind"], { title: MessageKey; body: MessageKey; go: MessageKey }> = {
  confirmOverwrite: {
    title: "sync.confirmOverwrite.title",
    body: "sync.confirmOverwrite.body",
    go: "sync.confirmOverwrite.go",
  },
  downgrade: { title: "sync.downgrade.title", body: "sync.downgrade.body", go: "sync.downgrade.go" },
  plainSecrets: { title: "sync.plainSecrets.title", body: "sync.plainSecrets.body", go: "sync.plainSecrets.go" },
};

/** The view's actions, each named by its text while it runs. */
const ACTIONS = ["sync.export", "sync.import", "sync.saveWebdav", "sync.test", "sync.previewRemote", "sync.push", "sync.pull"] as const satisfies readonly MessageKey[];
type Action = (typeof ACTIONS)[number];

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
  // A push or pull goes on in the back end when the person leaves the view:
  // what it is doing and how it ended are kept for the view's return.
  const { busyWith, error, run: guard, read, note: done, setNote: setDone } = useGuardedRun("sync");
  // The action under way, named beside the progress.
  const busy = ACTIONS.find(busyWith) ?? null;
  // What the last action did, or why it failed, in one place.
  const status = error !== null ? { ok: false, text: error } : done !== null ? { ok: true, text: done } : null;
  const [pending, setPending] = useState<Pending | null>(null);
  const passwordRef = useRef<HTMLInputElement>(null);

  const refresh = useCallback(() => {
    void read(async () => setPreview(await getSyncPreview()));
  }, [read]);

  useEffect(() => {
    refresh();
    void read(async () => setDav(webdavFormFrom(await getAllSettings())));
  }, [refresh, read]);

  const run = async (label: Action, work: () => Promise<string | void>) => {
    setDone(null);
    await guard(async () => {
      try {
        const text = await work();
        setDone(text ?? t("sync.done"));
      } catch (e) {
        // A sealed file: the password field is where the answer goes.
        if (refusalOf(e) === "needPassword") passwordRef.current?.focus();
        throw e;
      }
    }, label);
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
    const path = await read(() => pickFile(FILTERS));
    if (path === null || path === undefined) return;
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
  // Each consent is asked once and carried into the next attempt.
  const push = (allowOverwrite = false, allowSecrets = false): Promise<void> =>
    run("sync.push", async () => {
      try {
        await webdavPush(dav!, scope, syncPassword, allowOverwrite, allowSecrets);
      } catch (e) {
        const refusal = refusalOf(e);
        if (refusal === "plainSecrets") {
          setPending({ kind: "plainSecrets", run: () => push(allowOverwrite, true) });
          return errorText(e);
        }
        if (refusal === "downgrade") {
          setPending({ kind: "downgrade", run: () => push(true, allowSecrets) });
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
          {dav !== null && plainHttpToNetwork(dav.url) && (
            <>
              <Field id="sync-plain-http" label={t("sync.allowPlainHttp")} inline>
                <input
                  id="sync-plain-http"
                  type="checkbox"
                  checked={dav.allowPlainHttp}
                  onChange={(e) => setDav({ ...dav, allowPlainHttp: e.target.checked })}
                />
              </Field>
              <p className="warning">{t(dav.allowPlainHttp ? "sync.plainHttpWarning" : "sync.plainHttpRefused")}</p>
            </>
          )}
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
          {!remote.is_encrypted && (
            <dd className="form-help" data-testid="sync-remote-left-out">
              {t("sync.remote.leftOut", { keys: (remote.left_out ?? []).join(", ") || t("sync.none") })}
            </dd>
          )}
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
          <h3 id="sync-dialog-title">{t(QUESTION_TEXTS[pending.kind].title)}</h3>
          <p>{t(QUESTION_TEXTS[pending.kind].body)}</p>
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
              {t(QUESTION_TEXTS[pending.kind].go)}
            </Button>
          </div>
        </Modal>
      )}
    </div>
  );
}
