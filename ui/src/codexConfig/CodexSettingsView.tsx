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

  return (
    <div className="settings codex-settings">
      <h1>{t("view.codexSettings.title")}</h1>
      {error && <p role="alert">{error}</p>}
      {notice && <p role="status">{notice}</p>}

      <section aria-labelledby="codex-auth">
        <h2 id="codex-auth">{t("codexConfig.auth.title")}</h2>
        {auth && (
          <>
            <p data-testid="codex-auth-mode">{t(`codexConfig.auth.mode.${auth.mode}`)}</p>
            <p>
              <code>{auth.authFilePath}</code> {auth.authFileExists ? "" : t("codexConfig.auth.noFile")}
            </p>
            {auth.envApiKeyConflict && <p role="alert">{t("codexConfig.auth.envConflict")}</p>}
          </>
        )}
        {account && (
          <p data-testid="codex-account">
            {[account.name, account.email, account.plan].filter(Boolean).join(" · ")}
          </p>
        )}
      </section>

      <section aria-labelledby="codex-limits">
        <h2 id="codex-limits">{t("codexConfig.limits.title")}</h2>
        <button type="button" onClick={loadLimits}>
          {t("codexConfig.limits.refresh")}
        </button>
        {limits === null && <p className="empty">{t("codexConfig.limits.none")}</p>}
        {limits && (
          <>
            {limits.fiveHour && <Meter label={t("codexConfig.limits.fiveHour")} w={limits.fiveHour} />}
            {limits.weekly && <Meter label={t("codexConfig.limits.weekly")} w={limits.weekly} />}
            <p>{t(`codexConfig.limits.source.${limits.source}`)}</p>
            {limits.credits?.hasCredits && (
              <p>
                {limits.credits.unlimited
                  ? t("codexConfig.limits.creditsUnlimited")
                  : t("codexConfig.limits.credits", { balance: limits.credits.balance ?? "" })}
              </p>
            )}
            {(limits.resetCredits ?? []).map((c) => (
              <div key={c.id}>
                <span>{c.title ?? c.id}</span>{" "}
                <button
                  type="button"
                  onClick={() =>
                    void confirm(t("codexConfig.limits.useResetConfirm"), t("codexConfig.limits.useReset")).then((yes) => {
                      if (!yes) return;
                      consumeCodexResetCredit(c.id)
                        .then((outcome) => {
                          setNotice(t("codexConfig.limits.resetOutcome", { outcome }));
                          loadLimits();
                        })
                        .catch(fail);
                    })
                  }
                >
                  {t("codexConfig.limits.useReset")}
                </button>
              </div>
            ))}
          </>
        )}
      </section>

      <section aria-labelledby="codex-profiles">
        <h2 id="codex-profiles">{t("codexConfig.profiles.title")}</h2>
        {profiles.length === 0 && <p className="empty">{t("codexConfig.profiles.empty")}</p>}
        <ul aria-label={t("codexConfig.profiles.title")}>
          {profiles.map((p) => (
            <li key={p.id}>
              <strong>{p.name || t("codexConfig.profiles.unnamed")}</strong>{" "}
              <span>{p.auth_type === "oauth" ? t("codexConfig.profiles.login") : p.model || p.base_url}</span>{" "}
              {p.is_active ? (
                <span>{t("codexConfig.profiles.active")}</span>
              ) : (
                <button type="button" onClick={() => void act(switchCodexProfile(p.id))}>
                  {t("codexConfig.profiles.use")}
                </button>
              )}
              <button
                type="button"
                onClick={() =>
                  void confirm(t("codexConfig.profiles.confirmDelete", { name: p.name }), t("codexConfig.profiles.delete")).then(
                    (yes) => void (yes && act(deleteCodexProfile(p.id))),
                  )
                }
              >
                {t("codexConfig.profiles.delete")}
              </button>
            </li>
          ))}
        </ul>
        <button type="button" onClick={() => void act(switchCodexProfile(null))}>
          {t("codexConfig.profiles.useNone")}
        </button>
        <form onSubmit={addProfile} aria-label={t("codexConfig.profiles.add")}>
          {(["name", "provider", "baseUrl", "model"] as const).map((k) => (
            <label key={k}>
              {t(`codexConfig.profiles.field.${k}`)}
              <input value={draft[k]} onChange={(e) => setDraft({ ...draft, [k]: e.target.value })} />
            </label>
          ))}
          <label>
            {t("codexConfig.profiles.field.apiKey")}
            <input type="password" value={draft.apiKey} onChange={(e) => setDraft({ ...draft, apiKey: e.target.value })} />
          </label>
          <button type="submit">{t("codexConfig.profiles.add")}</button>
        </form>
      </section>

      <section aria-labelledby="codex-accounts">
        <h2 id="codex-accounts">{t("codexConfig.accounts.title")}</h2>
        {!loginPending ? (
          <button
            type="button"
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
          </button>
        ) : (
          <>
            <button
              type="button"
              onClick={() => void act(finalizeCodexLogin(null).then(() => setLoginPending(false)), t("codexConfig.accounts.saved"))}
            >
              {t("codexConfig.accounts.finish")}
            </button>
            <button type="button" onClick={() => void act(abortCodexLogin().then(() => setLoginPending(false)))}>
              {t("codexConfig.accounts.cancel")}
            </button>
          </>
        )}
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act(importCodexLogin(importName).then(() => setImportName("")), t("codexConfig.accounts.saved"));
          }}
        >
          <label>
            {t("codexConfig.accounts.importName")}
            <input value={importName} onChange={(e) => setImportName(e.target.value)} />
          </label>
          <button type="submit">{t("codexConfig.accounts.import")}</button>
        </form>
      </section>

      <section aria-labelledby="codex-mcp">
        <h2 id="codex-mcp">{t("codexConfig.mcp.title")}</h2>
        {servers.length === 0 && <p className="empty">{t("codexConfig.mcp.empty")}</p>}
        <ul aria-label={t("codexConfig.mcp.title")}>
          {servers.map((s) => (
            <li key={s.name}>
              <strong>{s.name}</strong> <code>{s.server_type === "stdio" ? [s.command, ...s.args].join(" ") : s.url}</code>
              <label>
                <input type="checkbox" checked={!s.disabled} onChange={() => void act(toggleCodexMcpServer(s.name, !s.disabled))} />
                {t("codexConfig.mcp.enabled")}
              </label>
              <button
                type="button"
                onClick={() =>
                  void confirm(t("codexConfig.mcp.confirmRemove", { name: s.name }), t("codexConfig.mcp.remove")).then(
                    (yes) => void (yes && act(removeCodexMcpServer(s.name))),
                  )
                }
              >
                {t("codexConfig.mcp.remove")}
              </button>
            </li>
          ))}
        </ul>
        <form onSubmit={addServer} aria-label={t("codexConfig.mcp.add")}>
          <label>
            {t("codexConfig.mcp.name")}
            <input value={server.name} onChange={(e) => setServer({ ...server, name: e.target.value })} />
          </label>
          <label>
            {t("codexConfig.mcp.kind")}
            <select value={server.kind} onChange={(e) => setServer({ ...server, kind: e.target.value })}>
              <option value="stdio">{t("codexConfig.mcp.stdio")}</option>
              <option value="http">{t("codexConfig.mcp.http")}</option>
            </select>
          </label>
          <label>
            {server.kind === "stdio" ? t("codexConfig.mcp.command") : t("codexConfig.mcp.url")}
            <input value={server.target} onChange={(e) => setServer({ ...server, target: e.target.value })} />
          </label>
          {server.kind === "stdio" && (
            <label>
              {t("codexConfig.mcp.args")}
              <textarea value={server.args} onChange={(e) => setServer({ ...server, args: e.target.value })} />
            </label>
          )}
          <label>
            {server.kind === "stdio" ? t("codexConfig.mcp.env") : t("codexConfig.mcp.headers")}
            <textarea value={server.pairs} onChange={(e) => setServer({ ...server, pairs: e.target.value })} />
          </label>
          <button type="submit">{t("codexConfig.mcp.add")}</button>
        </form>
      </section>
      {confirmDialog}
    </div>
  );
}
