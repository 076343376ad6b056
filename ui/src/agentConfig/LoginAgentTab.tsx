import { useEffect, useState, type FormEvent } from "react";
import type { AgentProfile } from "../api/agentConfig";
import {
  abortAntigravityNewLogin,
  ANTIGRAVITY_SETTINGS_COMMANDS,
  deleteAntigravityProfile,
  finalizeAntigravityNewLogin,
  getAntigravityAuthStatus,
  importAntigravityLogin,
  listAntigravityProfiles,
  prepareAntigravityNewLogin,
  readAntigravitySettings,
  switchAntigravityProfile,
  updateAntigravityProfile,
  writeAntigravitySettings,
} from "../api/antigravityConfig";
import {
  abortGrokNewLogin,
  createGrokProfile,
  deleteGrokProfile,
  finalizeGrokNewLogin,
  getGrokAuthStatus,
  getGrokQuota,
  GROK_SETTINGS_COMMANDS,
  importGrokLogin,
  listGrokProfiles,
  prepareGrokNewLogin,
  switchGrokProfile,
  updateGrokProfile,
  type GrokQuota,
  type KeyProfileDraft,
  type PrepareLogin,
} from "../api/grokConfig";
import {
  abortKimiNewLogin,
  createKimiProfile,
  deleteKimiProfile,
  finalizeKimiNewLogin,
  getKimiAuthStatus,
  importKimiLogin,
  KIMI_SETTINGS_COMMANDS,
  listKimiProfiles,
  prepareKimiNewLogin,
  setKimiDefaultModel,
  switchKimiProfile,
  updateKimiProfile,
  type KimiAuthStatus,
} from "../api/kimiConfig";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { useProfileList } from "./useProfileList";
import { FormError } from "../components/form";

export type LoginAgentId = "grok" | "kimi" | "antigravity";

/** The agents whose tab also keeps account logins, with the rows each needs. */
export const LOGIN_AGENTS: { id: LoginAgentId; label: string; commands: readonly string[] }[] = [
  { id: "grok", label: "Grok", commands: GROK_SETTINGS_COMMANDS },
  { id: "kimi", label: "Kimi Code", commands: KIMI_SETTINGS_COMMANDS },
  { id: "antigravity", label: "Antigravity", commands: ANTIGRAVITY_SETTINGS_COMMANDS },
];

interface LoginAgentApi {
  list: () => Promise<AgentProfile[]>;
  switchTo: (id: string | null) => Promise<null>;
  remove: (id: string) => Promise<null>;
  /** Key profiles; Antigravity keeps logins only. */
  create?: (d: KeyProfileDraft) => Promise<string>;
  update?: (id: string, d: KeyProfileDraft) => Promise<null>;
  importLogin: (name: string) => Promise<AgentProfile>;
  prepare: () => Promise<PrepareLogin>;
  finalize: (name?: string) => Promise<AgentProfile>;
  abort: () => Promise<null>;
  /** What the user runs in a terminal to sign in again. */
  loginCommand: string;
}

const APIS: Record<LoginAgentId, LoginAgentApi> = {
  grok: {
    list: listGrokProfiles,
    switchTo: switchGrokProfile,
    remove: deleteGrokProfile,
    create: createGrokProfile,
    update: updateGrokProfile,
    importLogin: importGrokLogin,
    prepare: prepareGrokNewLogin,
    finalize: finalizeGrokNewLogin,
    abort: abortGrokNewLogin,
    loginCommand: "grok login",
  },
  kimi: {
    list: listKimiProfiles,
    switchTo: switchKimiProfile,
    remove: deleteKimiProfile,
    create: createKimiProfile,
    update: updateKimiProfile,
    importLogin: importKimiLogin,
    prepare: prepareKimiNewLogin,
    finalize: finalizeKimiNewLogin,
    abort: abortKimiNewLogin,
    loginCommand: "kimi login",
  },
  antigravity: {
    list: listAntigravityProfiles,
    switchTo: switchAntigravityProfile,
    remove: deleteAntigravityProfile,
    importLogin: importAntigravityLogin,
    prepare: prepareAntigravityNewLogin,
    finalize: finalizeAntigravityNewLogin,
    abort: abortAntigravityNewLogin,
    loginCommand: "agy",
  },
};

const EMPTY_DRAFT: KeyProfileDraft = { name: "", baseUrl: "", apiKey: "", model: "" };

type T = ReturnType<typeof useI18n>["t"];

function modeText(t: T, mode: string): string {
  return t(`agentConfig.mode.${mode}` as MessageKey);
}

/** How the agent is signed in now, in one line. */
function StatusLine({ agent, reload, onKimi }: { agent: LoginAgentId; reload: number; onKimi: (s: KimiAuthStatus) => void }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [text, setText] = useState("");
  useEffect(() => {
    const fail = (e: unknown) => setText(errorText(e));
    if (agent === "grok") getGrokAuthStatus().then((s) => setText(modeText(t, s.mode))).catch(fail);
    else if (agent === "kimi")
      getKimiAuthStatus()
        .then((s) => {
          setText(modeText(t, s.mode));
          onKimi(s);
        })
        .catch(fail);
    else
      getAntigravityAuthStatus()
        .then((s) => {
          const parts = [modeText(t, s.mode)];
          if (s.hasCredential && s.expired) parts.push(t("agentConfig.login.expired"));
          else if (s.hasCredential && s.expiresAt) parts.push(t("agentConfig.login.expires", { time: s.expiresAt }));
          setText(parts.join(" · "));
        })
        .catch(fail);
  }, [agent, reload, t, errorText, onKimi]);
  return <p data-testid="agent-auth">{text}</p>;
}

function QuotaPanel() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [quota, setQuota] = useState<GrokQuota | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const lines = (q: GrokQuota) => {
    const out: string[] = [];
    if (q.plan) out.push(q.plan);
    if (q.weeklyUsagePercent !== null) out.push(t("agentConfig.grok.weekly", { percent: q.weeklyUsagePercent }));
    if (q.monthlyUsedUsd !== null || q.monthlyLimitUsd !== null)
      out.push(t("agentConfig.grok.monthly", { used: q.monthlyUsedUsd ?? "?", limit: q.monthlyLimitUsd ?? "?" }));
    return out.length ? out : [t("agentConfig.grok.noData")];
  };
  return (
    <section>
      <h2>{t("agentConfig.grok.quota")}</h2>
      <button
        type="button"
        onClick={() =>
          getGrokQuota()
            .then((q) => {
              setError(null);
              setQuota(q);
            })
            .catch((e: unknown) => setError(errorText(e)))
        }
      >
        {t("agentConfig.grok.checkQuota")}
      </button>
      <FormError text={error} />
      {quota === null && <p data-testid="grok-quota">{t("agentConfig.grok.noLogin")}</p>}
      {quota && <p data-testid="grok-quota">{lines(quota).join(" · ")}</p>}
    </section>
  );
}

function DefaultModel({ status, onSet }: { status: KimiAuthStatus; onSet: (alias: string) => void }) {
  const { t } = useI18n();
  const [alias, setAlias] = useState(status.defaultModel || status.modelAliases[0] || "");
  if (status.modelAliases.length === 0) return null;
  return (
    <section>
      <h2>{t("agentConfig.kimi.defaultModel")}</h2>
      {status.needsDefaultModel && <p>{t("agentConfig.kimi.needsDefault")}</p>}
      <label>
        {t("agentConfig.kimi.defaultModel")}
        <select value={alias} onChange={(e) => setAlias(e.target.value)}>
          {status.modelAliases.map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
      </label>
      <button type="button" disabled={!alias || alias === status.defaultModel} onClick={() => onSet(alias)}>
        {t("agentConfig.kimi.setDefault")}
      </button>
    </section>
  );
}

/** Grok, Kimi Code or Antigravity: sign-in, profiles (keys and account logins), adding an account. */
export function LoginAgentTab({ agent }: { agent: LoginAgentId }) {
  const { t } = useI18n();
  const api = APIS[agent];
  const { profiles, error, reload, fail, load, act, remove, confirmDialog } = useProfileList(api);
  const [notice, setNotice] = useState<string | null>(null);
  const [draft, setDraft] = useState(EMPTY_DRAFT);
  const [editing, setEditing] = useState<string | null>(null);
  const [loginName, setLoginName] = useState("");
  const [adding, setAdding] = useState(false);
  const [kimi, setKimi] = useState<KimiAuthStatus | null>(null);
  const [fileText, setFileText] = useState<string | null>(null);
  useEffect(load, [load]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const done = () => {
      setDraft(EMPTY_DRAFT);
      setEditing(null);
    };
    if (editing && api.update) void act(api.update(editing, draft), done);
    else if (api.create) void act(api.create(draft), done);
  };
  const saved = (p: AgentProfile) => setNotice(t("agentConfig.login.saved", { name: p.name }));
  const field = (key: keyof KeyProfileDraft, label: MessageKey) => (
    <label>
      {t(label)}
      <input value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
    </label>
  );
  const isLogin = (p: AgentProfile) => p.auth_type === "oauth";

  return (
    <div data-testid={`agent-tab-${agent}`}>
      <FormError text={error} />
      {notice && <p role="status">{notice}</p>}
      <section>
        <h2>{t("agentConfig.auth")}</h2>
        <StatusLine agent={agent} reload={reload} onKimi={setKimi} />
      </section>
      {agent === "grok" && <QuotaPanel />}
      {agent === "kimi" && kimi && (
        <DefaultModel key={`${reload}`} status={kimi} onSet={(alias) => void act(setKimiDefaultModel(alias))} />
      )}
      <section>
        <h2>{t("agentConfig.profiles")}</h2>
        {profiles.length === 0 && <p>{t("agentConfig.empty")}</p>}
        <ul>
          {profiles.map((p) => (
            <li key={p.id} data-testid={`agent-profile-${p.id}`}>
              <span>{p.name}</span>{" "}
              <span>{isLogin(p) ? t("agentConfig.kind.login") : t("agentConfig.kind.key")}</span>{" "}
              {!isLogin(p) && <span>{p.model}</span>}
              {p.is_active ? (
                <strong>{t("agentConfig.active")}</strong>
              ) : (
                <button type="button" onClick={() => void act(api.switchTo(p.id))}>
                  {t("agentConfig.use")}
                </button>
              )}
              {!isLogin(p) && api.update && (
                <button
                  type="button"
                  onClick={() => {
                    setEditing(p.id);
                    setDraft({ name: p.name, baseUrl: p.base_url, apiKey: p.api_key, model: p.model });
                  }}
                >
                  {t("agentConfig.edit")}
                </button>
              )}
              {agent === "antigravity" && (
                <label>
                  <input
                    type="checkbox"
                    checked={Boolean(p.use_proxy)}
                    onChange={(e) => void act(updateAntigravityProfile(p.id, p.name, e.target.checked))}
                  />
                  {t("agentConfig.useProxy")}
                </label>
              )}
              <button type="button" onClick={() => void remove(p)}>
                {t("agentConfig.delete")}
              </button>
            </li>
          ))}
        </ul>
        {profiles.some((p) => p.is_active) && (
          <button type="button" onClick={() => void act(api.switchTo(null))}>
            {t("agentConfig.useNone")}
          </button>
        )}
        {api.create && (
          <form aria-label={t(editing ? "agentConfig.edit" : "agentConfig.add")} onSubmit={submit}>
            {field("name", "agentConfig.field.name")}
            {field("baseUrl", "agentConfig.field.baseUrl")}
            {field("apiKey", "agentConfig.field.apiKey")}
            {field("model", "agentConfig.field.model")}
            <button type="submit">{t(editing ? "agentConfig.save" : "agentConfig.add")}</button>
          </form>
        )}
      </section>
      <section>
        <h2>{t("agentConfig.login.title")}</h2>
        <label>
          {t("agentConfig.field.name")}
          <input aria-label={t("agentConfig.login.name")} value={loginName} onChange={(e) => setLoginName(e.target.value)} />
        </label>
        {adding ? (
          <>
            <p data-testid="login-pending">{t("agentConfig.login.pending", { command: api.loginCommand })}</p>
            <button
              type="button"
              onClick={() =>
                void act(api.finalize(loginName.trim() || undefined), (p) => {
                  setAdding(false);
                  setLoginName("");
                  saved(p);
                })
              }
            >
              {t("agentConfig.login.finish")}
            </button>
            <button type="button" onClick={() => void act(api.abort(), () => setAdding(false))}>
              {t("agentConfig.login.cancel")}
            </button>
          </>
        ) : (
          <>
            <button
              type="button"
              onClick={() =>
                void act(api.importLogin(loginName), (p) => {
                  setLoginName("");
                  saved(p);
                })
              }
            >
              {t("agentConfig.login.import")}
            </button>
            <button
              type="button"
              onClick={() =>
                void act(api.prepare(), (r) => {
                  setAdding(true);
                  setNotice(r.silentImported ? t("agentConfig.login.silentImported") : null);
                })
              }
            >
              {t("agentConfig.login.add")}
            </button>
          </>
        )}
      </section>
      {agent === "antigravity" && (
        <section>
          <h2>{t("agentConfig.file.antigravity")}</h2>
          {fileText === null ? (
            <button type="button" onClick={() => readAntigravitySettings().then(setFileText).catch(fail)}>
              {t("agentConfig.file.open")}
            </button>
          ) : (
            <>
              <textarea aria-label={t("agentConfig.file.text")} value={fileText} onChange={(e) => setFileText(e.target.value)} rows={12} />
              <button type="button" onClick={() => void act(writeAntigravitySettings(fileText))}>
                {t("agentConfig.file.save")}
              </button>
            </>
          )}
        </section>
      )}
      {confirmDialog}
    </div>
  );
}
