import { useCallback, useEffect, useState, type FormEvent } from "react";
import {
  abortCodexLogin,
  addCodexHttpMcpServer,
  addCodexMcpServer,
  consumeCodexResetCredit,
  createCodexProfile,
  deleteCodexProfile,
  finalizeCodexLogin,
  getCodexAccountInfo,
  getCodexAuthStatus,
  getCodexRateLimits,
  importCodexLogin,
  listCodexMcpServers,
  listCodexProfiles,
  prepareCodexLogin,
  removeCodexMcpServer,
  switchCodexProfile,
  toggleCodexMcpServer,
  type CodexAccountInfo,
  type CodexAuthStatus,
  type CodexMcpServer,
  type CodexProfile,
  type CodexRateLimitWindow,
  type CodexRateLimits,
} from "../api/codexConfig";
import { Button, Field, FormActions, FormError, FormNotice, FormSection, RecordCard, RecordTable } from "../components/form";
import { useErrorText } from "../errors/errorText";
import { useFormat } from "../format";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";

/** "KEY=value" lines into a map; lines without "=" are left out. */
export function parsePairs(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) out[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return out;
}

function Meter({ label, w }: { label: string; w: CodexRateLimitWindow }) {
  const { t } = useI18n();
  const { dateTime } = useFormat();
  const used = Math.max(0, Math.min(100, w.usedPercent));
  return (
    <div className="meter">
      <span>{label}</span>
      <meter min={0} max={100} value={used} aria-label={label} />
      <span>{t("codexConfig.limits.used", { percent: String(Math.round(used)) })}</span>
      {w.resetsAt ? <span>{t("codexConfig.limits.resets", { time: dateTime(w.resetsAt) ?? "" })}</span> : null}
    </div>
  );
}

/** Codex's own settings: profiles and accounts, how it is signed in, its usage windows and its MCP servers. */
export function CodexSettingsView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [confirm, confirmDialog] = useConfirm();
  const [profiles, setProfiles] = useState<CodexProfile[]>([]);
  const [auth, setAuth] = useState<CodexAuthStatus | null>(null);
  const [account, setAccount] = useState<CodexAccountInfo | null>(null);
  const [limits, setLimits] = useState<CodexRateLimits | null | undefined>(undefined);
  const [servers, setServers] = useState<CodexMcpServer[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [loginPending, setLoginPending] = useState(false);
  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText]);

  const load = useCallback(() => {
    listCodexProfiles().then(setProfiles).catch(fail);
    getCodexAuthStatus().then(setAuth).catch(fail);
    getCodexAccountInfo().then(setAccount).catch(fail);
    listCodexMcpServers().then(setServers).catch(fail);
  }, [fail]);
  const loadLimits = useCallback(() => {
    getCodexRateLimits().then(setLimits).catch(fail);
  }, [fail]);
  useEffect(() => {
    load();
    loadLimits();
  }, [load, loadLimits]);

  const act = (p: Promise<unknown>, done?: string) =>
    p
      .then(() => {
        setError(null);
        if (done) setNotice(done);
        load();
      })
      .catch(fail);

  const [draft, setDraft] = useState({ name: "", provider: "", apiKey: "", baseUrl: "", model: "" });
  const addProfile = (e: FormEvent) => {
    e.preventDefault();
    void act(createCodexProfile(draft).then(() => setDraft({ name: "", provider: "", apiKey: "", baseUrl: "", model: "" })));
  };
  const [importName, setImportName] = useState("");
  const [server, setServer] = useState({ name: "", kind: "stdio", target: "", args: "", pairs: "" });
  const addServer = (e: FormEvent) => {
    e.preventDefault();
    const pairs = parsePairs(server.pairs);
    const call =
      server.kind === "stdio"
        ? addCodexMcpServer(server.name, server.target, server.args.split("\n").filter((a) => a !== ""), pairs)
        : addCodexHttpMcpServer(server.name, server.target, pairs);
    void act(call.then(() => setServer({ name: "", kind: "stdio", target: "", args: "", pairs: "" })));
  };

  const confirmed = (question: string, verb: string, work: () => void) =>
    void confirm(question, verb).then((yes) => {
      if (yes) work();
    });

  return (
    <div className="codex-settings config-view">
      <h1>{t("view.codexSettings.title")}</h1>
      <FormError text={error} />
      <FormNotice text={notice} />

      <FormSection id="codex-auth" title={t("codexConfig.auth.title")}>
        {auth && (
          <dl className="record-facts">
            <dt>{t("codexConfig.auth.how")}</dt>
            <dd data-testid="codex-auth-mode">{t(`codexConfig.auth.mode.${auth.mode}`)}</dd>
            <dt>{t("codexConfig.auth.file")}</dt>
            <dd className="mono">
              {auth.authFilePath} {auth.authFileExists ? "" : t("codexConfig.auth.noFile")}
            </dd>
            {account && (
              <>
                <dt>{t("codexConfig.auth.account")}</dt>
                <dd data-testid="codex-account">{[account.name, account.email, account.plan].filter(Boolean).join(" · ")}</dd>
              </>
            )}
          </dl>
        )}
        {!auth && account && <p data-testid="codex-account">{[account.name, account.email, account.plan].filter(Boolean).join(" · ")}</p>}
        {auth?.envApiKeyConflict && (
          <p role="alert" className="form-error">
            {t("codexConfig.auth.envConflict")}
          </p>
        )}
      </FormSection>

      <FormSection id="codex-limits" title={t("codexConfig.limits.title")} actions={<Button onClick={loadLimits}>{t("codexConfig.limits.refresh")}</Button>}>
        {limits === null && <p className="form-empty">{t("codexConfig.limits.none")}</p>}
        {limits && (
          <>
            {limits.fiveHour && <Meter label={t("codexConfig.limits.fiveHour")} w={limits.fiveHour} />}
            {limits.weekly && <Meter label={t("codexConfig.limits.weekly")} w={limits.weekly} />}
            <p className="form-help">{t(`codexConfig.limits.source.${limits.source}`)}</p>
            {limits.credits?.hasCredits && (
              <p>
                {limits.credits.unlimited
                  ? t("codexConfig.limits.creditsUnlimited")
                  : t("codexConfig.limits.credits", { balance: limits.credits.balance ?? "" })}
              </p>
            )}
            {(limits.resetCredits ?? []).length > 0 && (
              <RecordTable
                label={t("codexConfig.limits.useReset")}
                rows={limits.resetCredits ?? []}
                rowKey={(c) => c.id}
                columns={[{ key: "title", header: t("codexConfig.limits.resetCredit"), cell: (c: { id: string; title?: string | null }) => c.title ?? c.id }]}
                actions={(c) => (
                  <Button
                    onClick={() =>
                      confirmed(t("codexConfig.limits.useResetConfirm"), t("codexConfig.limits.useReset"), () =>
                        consumeCodexResetCredit(c.id)
                          .then((outcome) => {
                            setNotice(t("codexConfig.limits.resetOutcome", { outcome }));
                            loadLimits();
                          })
                          .catch(fail),
                      )
                    }
                  >
                    {t("codexConfig.limits.useReset")}
                  </Button>
                )}
              />
            )}
          </>
        )}
      </FormSection>

      <FormSection
        id="codex-profiles"
        title={t("codexConfig.profiles.title")}
        actions={<Button onClick={() => void act(switchCodexProfile(null))}>{t("codexConfig.profiles.useNone")}</Button>}
      >
        {profiles.length === 0 && <p className="form-empty">{t("codexConfig.profiles.empty")}</p>}
        <div role="list" aria-label={t("codexConfig.profiles.title")}>
          {profiles.map((p) => (
            <div role="listitem" key={p.id}>
              <RecordCard
                active={p.is_active}
                title={p.name || t("codexConfig.profiles.unnamed")}
                badge={p.is_active ? t("codexConfig.profiles.active") : undefined}
                meta={p.auth_type === "oauth" ? t("codexConfig.profiles.login") : p.model || p.base_url}
                actions={
                  <>
                    <Button
                      variant="danger"
                      onClick={() =>
                        confirmed(t("codexConfig.profiles.confirmDelete", { name: p.name }), t("codexConfig.profiles.delete"), () =>
                          void act(deleteCodexProfile(p.id)),
                        )
                      }
                    >
                      {t("codexConfig.profiles.delete")}
                    </Button>
                    {!p.is_active && (
                      <Button variant="primary" onClick={() => void act(switchCodexProfile(p.id))}>
                        {t("codexConfig.profiles.use")}
                      </Button>
                    )}
                  </>
                }
              />
            </div>
          ))}
        </div>
      </FormSection>

      <FormSection id="codex-profile-add" title={t("codexConfig.profiles.add")}>
        <form onSubmit={addProfile} aria-label={t("codexConfig.profiles.add")}>
          <div className="form-row">
            {(["name", "provider"] as const).map((k) => (
              <Field key={k} id={`codex-profile-${k}`} label={t(`codexConfig.profiles.field.${k}`)}>
                <input id={`codex-profile-${k}`} value={draft[k]} onChange={(e) => setDraft({ ...draft, [k]: e.target.value })} />
              </Field>
            ))}
          </div>
          <Field id="codex-profile-baseUrl" label={t("codexConfig.profiles.field.baseUrl")} help={t("profiles.help.baseUrl")}>
            <input id="codex-profile-baseUrl" value={draft.baseUrl} onChange={(e) => setDraft({ ...draft, baseUrl: e.target.value })} />
          </Field>
          <Field id="codex-profile-model" label={t("codexConfig.profiles.field.model")}>
            <input id="codex-profile-model" value={draft.model} onChange={(e) => setDraft({ ...draft, model: e.target.value })} />
          </Field>
          <Field id="codex-profile-apiKey" label={t("codexConfig.profiles.field.apiKey")}>
            <input
              id="codex-profile-apiKey"
              type="password"
              autoComplete="off"
              value={draft.apiKey}
              onChange={(e) => setDraft({ ...draft, apiKey: e.target.value })}
            />
          </Field>
          <FormActions>
            <Button type="submit" variant="primary">
              {t("codexConfig.profiles.add")}
            </Button>
          </FormActions>
        </form>
      </FormSection>

      <FormSection
        id="codex-accounts"
        title={t("codexConfig.accounts.title")}
        actions={
          !loginPending ? (
            <Button
              onClick={() =>
                prepareCodexLogin()
                  .then((r) => {
                    setLoginPending(true);
                    setNotice(t("codexConfig.accounts.loginNow", { home: r.codexHomeLabel }));
                    load();
                  })
                  .catch(fail)
              }
            >
              {t("codexConfig.accounts.addAccount")}
            </Button>
          ) : (
            <>
              <Button onClick={() => void act(abortCodexLogin().then(() => setLoginPending(false)))}>{t("codexConfig.accounts.cancel")}</Button>
              <Button
                variant="primary"
                onClick={() => void act(finalizeCodexLogin(null).then(() => setLoginPending(false)), t("codexConfig.accounts.saved"))}
              >
                {t("codexConfig.accounts.finish")}
              </Button>
            </>
          )
        }
      >
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act(importCodexLogin(importName).then(() => setImportName("")), t("codexConfig.accounts.saved"));
          }}
        >
          <Field id="codex-import-name" label={t("codexConfig.accounts.importName")} help={t("codexConfig.accounts.importHelp")}>
            <div className="field-with-button">
              <input id="codex-import-name" value={importName} onChange={(e) => setImportName(e.target.value)} />
              <Button type="submit">{t("codexConfig.accounts.import")}</Button>
            </div>
          </Field>
        </form>
      </FormSection>

      <FormSection id="codex-mcp" title={t("codexConfig.mcp.title")}>
        <RecordTable
          label={t("codexConfig.mcp.title")}
          empty={t("codexConfig.mcp.empty")}
          rows={servers}
          rowKey={(s) => s.name}
          columns={[
            { key: "name", header: t("codexConfig.mcp.name"), cell: (s: CodexMcpServer) => s.name },
            {
              key: "target",
              header: t("codexConfig.mcp.target"),
              cell: (s: CodexMcpServer) => (s.server_type === "stdio" ? [s.command, ...s.args].join(" ") : s.url),
              mono: true,
            },
            {
              key: "enabled",
              header: t("codexConfig.mcp.enabled"),
              cell: (s: CodexMcpServer) => (
                <input
                  type="checkbox"
                  aria-label={t("codexConfig.mcp.enabled")}
                  checked={!s.disabled}
                  onChange={() => void act(toggleCodexMcpServer(s.name, !s.disabled))}
                />
              ),
            },
          ]}
          actions={(s) => (
            <Button
              variant="danger"
              onClick={() =>
                confirmed(t("codexConfig.mcp.confirmRemove", { name: s.name }), t("codexConfig.mcp.remove"), () => void act(removeCodexMcpServer(s.name)))
              }
            >
              {t("codexConfig.mcp.remove")}
            </Button>
          )}
        />
      </FormSection>

      <FormSection id="codex-mcp-add" title={t("codexConfig.mcp.add")}>
        <form onSubmit={addServer} aria-label={t("codexConfig.mcp.add")}>
          <div className="form-row">
            <Field id="codex-mcp-name" label={t("codexConfig.mcp.name")}>
              <input id="codex-mcp-name" value={server.name} onChange={(e) => setServer({ ...server, name: e.target.value })} />
            </Field>
            <Field id="codex-mcp-kind" label={t("codexConfig.mcp.kind")}>
              <select id="codex-mcp-kind" value={server.kind} onChange={(e) => setServer({ ...server, kind: e.target.value })}>
                <option value="stdio">{t("codexConfig.mcp.stdio")}</option>
                <option value="http">{t("codexConfig.mcp.http")}</option>
              </select>
            </Field>
          </div>
          <Field id="codex-mcp-target" label={server.kind === "stdio" ? t("codexConfig.mcp.command") : t("codexConfig.mcp.url")}>
            <input id="codex-mcp-target" value={server.target} onChange={(e) => setServer({ ...server, target: e.target.value })} />
          </Field>
          {server.kind === "stdio" && (
            <Field id="codex-mcp-args" label={t("codexConfig.mcp.args")}>
              <textarea id="codex-mcp-args" value={server.args} onChange={(e) => setServer({ ...server, args: e.target.value })} />
            </Field>
          )}
          <Field id="codex-mcp-pairs" label={server.kind === "stdio" ? t("codexConfig.mcp.env") : t("codexConfig.mcp.headers")}>
            <textarea id="codex-mcp-pairs" value={server.pairs} onChange={(e) => setServer({ ...server, pairs: e.target.value })} />
          </Field>
          <FormActions>
            <Button type="submit" variant="primary">
              {t("codexConfig.mcp.add")}
            </Button>
          </FormActions>
        </form>
      </FormSection>
      {confirmDialog}
    </div>
  );
}
