import { useEffect, useState, type FormEvent } from "react";
import {
  AGENT_APIS,
  AGENT_SETTINGS_COMMANDS,
  getGeminiAuthStatus,
  getOpenCodeAuthStatus,
  getPiAuthStatus,
  importPiCredential,
  type AgentId,
  type GeminiAuthStatus,
  type OpenCodeAuthStatus,
  type PiAuthStatus,
} from "./api";
import { answersAll, useCapabilities } from "../api/capabilities";
import { Button, Field, FormActions, FormError, FormSection, RecordCard } from "../components/form";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { LOGIN_AGENTS, LoginAgentTab, type LoginAgentId } from "./LoginAgentTab";
import { useProfileList } from "./useProfileList";

const AGENTS: { id: AgentId; label: string }[] = [
  { id: "gemini", label: "Gemini CLI" },
  { id: "opencode", label: "OpenCode" },
  { id: "pi", label: "Pi" },
];

const EMPTY_DRAFT = { name: "", provider: "", apiKey: "", baseUrl: "", model: "" };

function StatusLine({ agent, reload }: { agent: AgentId; reload: number }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [text, setText] = useState<string>("");
  useEffect(() => {
    const fail = (e: unknown) => setText(errorText(e));
    if (agent === "gemini")
      getGeminiAuthStatus()
        .then((s: GeminiAuthStatus) => setText(t(`agentConfig.mode.${s.mode}` as MessageKey)))
        .catch(fail);
    else if (agent === "opencode")
      getOpenCodeAuthStatus()
        .then((s: OpenCodeAuthStatus) => setText(t(`agentConfig.mode.${s.mode}` as MessageKey)))
        .catch(fail);
    else
      getPiAuthStatus()
        .then((s: PiAuthStatus) =>
          setText(
            s.credentials.length === 0
              ? t("agentConfig.pi.noCredentials")
              : s.credentials.map((c) => `${c.provider} (${c.authType})`).join(", "),
          ),
        )
        .catch(fail);
  }, [agent, reload, t, errorText]);
  return (
    <p className="form-help" data-testid="agent-auth">
      {text}
    </p>
  );
}

function AgentTab({ agent, canImport }: { agent: AgentId; canImport: boolean }) {
  const { t } = useI18n();
  const api = AGENT_APIS[agent];
  const { profiles, error, reload, fail, load, act, remove, confirmDialog } = useProfileList(api);
  const [draft, setDraft] = useState(EMPTY_DRAFT);
  const [fileText, setFileText] = useState<string | null>(null);
  const [importDraft, setImportDraft] = useState({ provider: "", name: "" });

  useEffect(() => {
    setFileText(null);
    load();
  }, [load]);

  const add = (e: FormEvent) => {
    e.preventDefault();
    void act(api.create(draft).then(() => setDraft(EMPTY_DRAFT)));
  };
  const field = (key: keyof typeof EMPTY_DRAFT, label: MessageKey, help?: MessageKey) => (
    <Field id={`agent-${agent}-new-${key}`} label={t(label)} help={help ? t(help) : undefined}>
      <input
        id={`agent-${agent}-new-${key}`}
        type={key === "apiKey" ? "password" : "text"}
        autoComplete="off"
        value={draft[key]}
        onChange={(e) => setDraft({ ...draft, [key]: e.target.value })}
      />
    </Field>
  );

  return (
    <div data-testid={`agent-tab-${agent}`}>
      <FormError text={error} />
      <FormSection id={`agent-${agent}-auth`} title={t("agentConfig.auth")}>
        <StatusLine agent={agent} reload={reload} />
      </FormSection>
      <FormSection
        id={`agent-${agent}-profiles`}
        title={t("agentConfig.profiles")}
        actions={
          profiles.some((p) => p.is_active) ? (
            <Button onClick={() => void act(api.switchTo(null))}>{t("agentConfig.useNone")}</Button>
          ) : undefined
        }
      >
        {profiles.length === 0 && <p className="form-empty">{t("agentConfig.empty")}</p>}
        {profiles.map((p) => (
          <RecordCard
            key={p.id}
            testId={`agent-profile-${p.id}`}
            active={p.is_active}
            title={p.name}
            badge={p.is_active ? t("agentConfig.active") : undefined}
            meta={[p.provider, p.model].filter(Boolean).join(" · ")}
            actions={
              <>
                <Button variant="danger" onClick={() => void remove(p)}>
                  {t("agentConfig.delete")}
                </Button>
                {!p.is_active && (
                  <Button variant="primary" onClick={() => void act(api.switchTo(p.id))}>
                    {t("agentConfig.use")}
                  </Button>
                )}
              </>
            }
          />
        ))}
      </FormSection>
      <FormSection id={`agent-${agent}-add`} title={t("agentConfig.add")}>
        <form aria-label={t("agentConfig.add")} onSubmit={add}>
          {field("name", "agentConfig.field.name")}
          <div className="form-row">
            {field("provider", "agentConfig.field.provider")}
            {field("model", "agentConfig.field.model")}
          </div>
          {field("apiKey", "agentConfig.field.apiKey")}
          {field("baseUrl", "agentConfig.field.baseUrl", "profiles.help.baseUrl")}
          <FormActions>
            <Button type="submit" variant="primary">
              {t("agentConfig.add")}
            </Button>
          </FormActions>
        </form>
      </FormSection>
      {agent === "pi" && canImport && (
        <FormSection id="agent-pi-import" title={t("agentConfig.pi.import")}>
          <form
            aria-label={t("agentConfig.pi.import")}
            onSubmit={(e) => {
              e.preventDefault();
              void act(importPiCredential(importDraft.provider, importDraft.name));
            }}
          >
            <div className="form-row">
              <Field id="agent-pi-import-provider" label={t("agentConfig.field.provider")}>
                <input
                  id="agent-pi-import-provider"
                  value={importDraft.provider}
                  onChange={(e) => setImportDraft({ ...importDraft, provider: e.target.value })}
                />
              </Field>
              <Field id="agent-pi-import-name" label={t("agentConfig.field.name")}>
                <input id="agent-pi-import-name" value={importDraft.name} onChange={(e) => setImportDraft({ ...importDraft, name: e.target.value })} />
              </Field>
            </div>
            <FormActions>
              <Button type="submit" variant="primary">
                {t("agentConfig.pi.import")}
              </Button>
            </FormActions>
          </form>
        </FormSection>
      )}
      {api.readFile && api.writeFile && (
        <FormSection id={`agent-${agent}-file`} title={t(agent === "gemini" ? "agentConfig.file.gemini" : "agentConfig.file.opencode")}>
          {fileText === null ? (
            <Button onClick={() => api.readFile!().then(setFileText).catch(fail)}>{t("agentConfig.file.open")}</Button>
          ) : (
            <>
              <Field id={`agent-${agent}-file-text`} label={t("agentConfig.file.text")}>
                <textarea
                  id={`agent-${agent}-file-text`}
                  className="mono"
                  value={fileText}
                  onChange={(e) => setFileText(e.target.value)}
                  rows={12}
                />
              </Field>
              <FormActions>
                <Button variant="primary" onClick={() => void act(api.writeFile!(fileText))}>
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

const isLoginAgent = (id: AgentId | LoginAgentId): id is LoginAgentId => LOGIN_AGENTS.some((a) => a.id === id);

/** One tab per agent (Gemini CLI, OpenCode, Pi, Grok, Kimi Code, Antigravity) with its sign-in, profiles and files. */
export function AgentSettingsView() {
  const { t } = useI18n();
  const caps = useCapabilities();
  // Until the list arrives every tab is offered; then only agents whose rows exist.
  const offered: { id: AgentId | LoginAgentId; label: string }[] = [
    ...AGENTS.filter((a) => caps === undefined || answersAll(caps, AGENT_SETTINGS_COMMANDS[a.id])),
    ...LOGIN_AGENTS.filter((a) => caps === undefined || answersAll(caps, a.commands)),
  ];
  const [chosen, setTab] = useState<AgentId | LoginAgentId | null>(null);
  const tab = chosen && offered.some((a) => a.id === chosen) ? chosen : offered[0]?.id;
  return (
    <div className="agent-settings config-view">
      <h1>{t("view.agentSettings.title")}</h1>
      <div role="tablist" className="view-tabs">
        {offered.map((a) => (
          <button key={a.id} role="tab" aria-selected={tab === a.id} onClick={() => setTab(a.id)}>
            {a.label}
          </button>
        ))}
      </div>
      {tab && isLoginAgent(tab) && <LoginAgentTab key={tab} agent={tab} />}
      {tab && !isLoginAgent(tab) && (
        <AgentTab key={tab} agent={tab} canImport={caps === undefined || answersAll(caps, ["import_pi_credential_as_profile"])} />
      )}
    </div>
  );
}
