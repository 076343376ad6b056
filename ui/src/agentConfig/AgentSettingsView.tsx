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
} from "../api/agentConfig";
import { answersAll, useCapabilities } from "../api/capabilities";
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
  return <p data-testid="agent-auth">{text}</p>;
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
  const field = (key: keyof typeof EMPTY_DRAFT, label: MessageKey) => (
    <label>
      {t(label)}
      <input value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
    </label>
  );

  return (
    <div data-testid={`agent-tab-${agent}`}>
      {error && <p role="alert">{error}</p>}
      <section>
        <h2>{t("agentConfig.auth")}</h2>
        <StatusLine agent={agent} reload={reload} />
      </section>
      <section>
        <h2>{t("agentConfig.profiles")}</h2>
        {profiles.length === 0 && <p>{t("agentConfig.empty")}</p>}
        <ul>
          {profiles.map((p) => (
            <li key={p.id} data-testid={`agent-profile-${p.id}`}>
              <span>{p.name}</span> <span>{p.provider}</span> <span>{p.model}</span>
              {p.is_active ? (
                <strong>{t("agentConfig.active")}</strong>
              ) : (
                <button type="button" onClick={() => void act(api.switchTo(p.id))}>
                  {t("agentConfig.use")}
                </button>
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
        <form aria-label={t("agentConfig.add")} onSubmit={add}>
          {field("name", "agentConfig.field.name")}
          {field("provider", "agentConfig.field.provider")}
          {field("apiKey", "agentConfig.field.apiKey")}
          {field("baseUrl", "agentConfig.field.baseUrl")}
          {field("model", "agentConfig.field.model")}
          <button type="submit">{t("agentConfig.add")}</button>
        </form>
      </section>
      {agent === "pi" && canImport && (
        <section>
          <form
            aria-label={t("agentConfig.pi.import")}
            onSubmit={(e) => {
              e.preventDefault();
              void act(importPiCredential(importDraft.provider, importDraft.name));
            }}
          >
            <label>
              {t("agentConfig.field.provider")}
              <input value={importDraft.provider} onChange={(e) => setImportDraft({ ...importDraft, provider: e.target.value })} />
            </label>
            <label>
              {t("agentConfig.field.name")}
              <input value={importDraft.name} onChange={(e) => setImportDraft({ ...importDraft, name: e.target.value })} />
            </label>
            <button type="submit">{t("agentConfig.pi.import")}</button>
          </form>
        </section>
      )}
      {api.readFile && api.writeFile && (
        <section>
          <h2>{t(agent === "gemini" ? "agentConfig.file.gemini" : "agentConfig.file.opencode")}</h2>
          {fileText === null ? (
            <button type="button" onClick={() => api.readFile!().then(setFileText).catch(fail)}>
              {t("agentConfig.file.open")}
            </button>
          ) : (
            <>
              <textarea aria-label={t("agentConfig.file.text")} value={fileText} onChange={(e) => setFileText(e.target.value)} rows={12} />
              <button type="button" onClick={() => void act(api.writeFile!(fileText))}>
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
    <div className="settings agent-settings">
      <h1>{t("view.agentSettings.title")}</h1>
      <div role="tablist">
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
