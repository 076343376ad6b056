import { useEffect, useState, type FormEvent } from "react";
import type { AgentProfile } from "./api";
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
} from "./antigravityApi";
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
} from "./grokApi";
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
} from "./kimiApi";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { useProfileList } from "./useProfileList";
import { Button, Field, FormActions, FormError, FormNotice, FormSection, RecordCard } from "../components/form";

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
  return (
    <p className="form-help" data-testid="agent-auth">
      {text}
    </p>
  );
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
    <FormSection
      id="grok-quota-section"
      title={t("agentConfig.grok.quota")}
      actions={
        <Button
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
        </Button>
      }
    >
      <FormError text={error} />
      {quota === null && (
        <p className="form-help" data-testid="grok-quota">
          {t("agentConfig.grok.noLogin")}
        </p>
      )}
      {quota && (
        <p className="form-help" data-testid="grok-quota">
          {lines(quota).join(" · ")}
        </p>
      )}
    </FormSection>
  );
}

function DefaultModel({ status, onSet }: { status: KimiAuthStatus; onSet: (alias: string) => void }) {
  const { t } = useI18n();
  const [alias, setAlias] = useState(status.defaultModel || status.modelAliases[0] || "");
  if (status.modelAliases.length === 0) return null;
  return (
    <FormSection
      id="kimi-default-model"
      title={t("agentConfig.kimi.defaultModelTitle")}
      description={status.needsDefaultModel ? t("agentConfig.kimi.needsDefault") : undefined}
    >
      <Field id="kimi-default-model-choice" label={t("agentConfig.kimi.defaultModel")}>
        <select id="kimi-default-model-choice" value={alias} onChange={(e) => setAlias(e.target.value)}>
          {status.modelAliases.map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
      </Field>
      <FormActions>
        <Button variant="primary" disabled={!alias || alias === status.defaultModel} onClick={() => onSet(alias)}>
          {t("agentConfig.kimi.setDefault")}
        </Button>
      </FormActions>
    </FormSection>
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
    <Field id={`agent-${agent}-${key}`} label={t(label)}>
      <input id={`agent-${agent}-${key}`} value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
    </Field>
  );
  const isLogin = (p: AgentProfile) => p.auth_type === "oauth";

  return (
    <div data-testid={`agent-tab-${agent}`}>
      <FormError text={error} />
      <FormNotice text={notice} />
      <FormSection id={`agent-${agent}-auth`} title={t("agentConfig.auth")}>
        <StatusLine agent={agent} reload={reload} onKimi={setKimi} />
      </FormSection>
      {agent === "grok" && <QuotaPanel />}
      {agent === "kimi" && kimi && (
        <DefaultModel key={`${reload}`} status={kimi} onSet={(alias) => void act(setKimiDefaultModel(alias))} />
      )}
      <FormSection
        id={`agent-${agent}-profiles`}
        title={t("agentConfig.profiles")}
        actions={
          profiles.some((p) => p.is_active) && (
            <Button onClick={() => void act(api.switchTo(null))}>{t("agentConfig.useNone")}</Button>
          )
        }
      >
        {profiles.length === 0 && <p className="form-empty">{t("agentConfig.empty")}</p>}
        {profiles.map((p) => (
          <RecordCard
            key={p.id}
            testId={`agent-profile-${p.id}`}
            active={p.is_active}
            title={p.name}
            badge={isLogin(p) ? t("agentConfig.kind.login") : t("agentConfig.kind.key")}
            meta={
              <>
                {!isLogin(p) && <span className="mono">{p.model}</span>}
                {p.is_active && <strong> {t("agentConfig.active")}</strong>}
              </>
            }
            actions={
              <>
                {!p.is_active && <Button onClick={() => void act(api.switchTo(p.id))}>{t("agentConfig.use")}</Button>}
                {!isLogin(p) && api.update && (
                  <Button
                    onClick={() => {
                      setEditing(p.id);
                      setDraft({ name: p.name, baseUrl: p.base_url, apiKey: p.api_key, model: p.model });
                    }}
                  >
                    {t("agentConfig.edit")}
                  </Button>
                )}
                <Button variant="danger" onClick={() => void remove(p)}>
                  {t("agentConfig.delete")}
                </Button>
              </>
            }
          >
            {agent === "antigravity" && (
              <Field id={`agent-proxy-${p.id}`} label={t("agentConfig.useProxy")} inline>
                <input
                  id={`agent-proxy-${p.id}`}
                  type="checkbox"
                  checked={Boolean(p.use_proxy)}
                  onChange={(e) => void act(updateAntigravityProfile(p.id, p.name, e.target.checked))}
                />
              </Field>
            )}
          </RecordCard>
        ))}
      </FormSection>
      {api.create && (
        <FormSection id={`agent-${agent}-profile-form`} title={t(editing ? "agentConfig.edit" : "agentConfig.add")}>
          <form aria-label={t(editing ? "agentConfig.edit" : "agentConfig.add")} onSubmit={submit}>
            {field("name", "agentConfig.field.name")}
            {field("baseUrl", "agentConfig.field.baseUrl")}
            {field("apiKey", "agentConfig.field.apiKey")}
            {field("model", "agentConfig.field.model")}
            <FormActions>
              <Button type="submit" variant="primary">
                {t(editing ? "agentConfig.save" : "agentConfig.add")}
              </Button>
            </FormActions>
          </form>
        </FormSection>
      )}
      <FormSection id={`agent-${agent}-login`} title={t("agentConfig.login.title")}>
        <Field id={`agent-${agent}-login-name`} label={t("agentConfig.login.name")}>
          <input id={`agent-${agent}-login-name`} value={loginName} onChange={(e) => setLoginName(e.target.value)} />
        </Field>
        {adding ? (
          <>
            <p className="form-help" data-testid="login-pending">
              {t("agentConfig.login.pending", { command: api.loginCommand })}
            </p>
            <FormActions>
              <Button onClick={() => void act(api.abort(), () => setAdding(false))}>{t("agentConfig.login.cancel")}</Button>
              <Button
                variant="primary"
                onClick={() =>
                  void act(api.finalize(loginName.trim() || undefined), (p) => {
                    setAdding(false);
                    setLoginName("");
                    saved(p);
                  })
                }
              >
                {t("agentConfig.login.finish")}
              </Button>
            </FormActions>
          </>
        ) : (
          <FormActions>
            <Button
              onClick={() =>
                void act(api.importLogin(loginName), (p) => {
                  setLoginName("");
                  saved(p);
                })
              }
            >
              {t("agentConfig.login.import")}
            </Button>
            <Button
              variant="primary"
              onClick={() =>
                void act(api.prepare(), (r) => {
                  setAdding(true);
                  setNotice(r.silentImported ? t("agentConfig.login.silentImported") : null);
                })
              }
            >
              {t("agentConfig.login.add")}
            </Button>
          </FormActions>
        )}
      </FormSection>
      {agent === "antigravity" && (
        <FormSection id="antigravity-file" title={t("agentConfig.file.antigravity")}>
          {fileText === null ? (
            <FormActions>
              <Button onClick={() => readAntigravitySettings().then(setFileText).catch(fail)}>{t("agentConfig.file.open")}</Button>
            </FormActions>
          ) : (
            <>
              <Field id="antigravity-file-text" label={t("agentConfig.file.text")}>
                <textarea id="antigravity-file-text" className="mono" value={fileText} onChange={(e) => setFileText(e.target.value)} rows={12} />
              </Field>
              <FormActions>
                <Button variant="primary" onClick={() => void act(writeAntigravitySettings(fileText))}>
                  {t("agentConfig.file.save")}
                </Button>
              </FormActions>
            </>
          )}
        </FormSection>
      )}
      {confirmDialog}
    </div>
  );
}
