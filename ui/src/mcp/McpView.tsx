import { useCallback, useEffect, useMemo, useState } from "react";
import { answersAll, useCapabilities } from "../api/capabilities";
import {
  addHttpMcpServer,
  addMcpServer,
  createMcpToken,
  deleteMcpToken,
  listMcpServers,
  listMcpTokens,
  MCP_AGENTS,
  removeMcpServer,
  toggleMcpServer,
  updateHttpMcpServer,
  updateMcpServer,
  type CreatedMcpToken,
  type McpAgent,
  type McpPlace,
  type McpServer,
  type McpToken,
} from "../api/mcpServers";
import { Picker } from "../components/Picker";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";
import { emptyForm, formFromServer, linesOf, mapOf, type ServerForm } from "./form";

const AGENT_LABELS: Record<McpAgent, string> = {
  "claude-code": "Claude Code", gemini: "Gemini CLI", "kimi-code": "Kimi Code", grok: "Grok",
  codebuddy: "CodeBuddy", antigravity: "Antigravity", pi: "Pi",
};

/** The agents whose list rows the back end answers. */
export function availableAgents(caps: ReturnType<typeof useCapabilities>): McpAgent[] {
  return (Object.keys(MCP_AGENTS) as McpAgent[]).filter((a) => {
    const r = MCP_AGENTS[a];
    return caps === undefined || answersAll(caps, [r.list, r.add, r.toggle, r.remove]);
  });
}

/** Every agent's MCP servers in one place, and the workbench's MCP access tokens. */
export function McpView() {
  const { t } = useI18n();
  const caps = useCapabilities();
  const agents = useMemo(() => availableAgents(caps), [caps]);
  const [agent, setAgent] = useState<McpAgent>("claude-code");
  const [host, setHost] = useState("");
  const [remote, setRemote] = useState(false);
  const [projectPath, setProjectPath] = useState("");
  const current = agents.includes(agent) ? agent : agents[0];
  const place: McpPlace = {
    workspaceId: remote && host.trim() ? `remote:${host.trim()}` : "local",
    projectPath: projectPath.trim() || undefined,
  };
  return (
    <div className="mcp-view" data-testid="mcp-view">
      <h1>{t("view.mcp.title")}</h1>
      <div className="field">
        <Picker
          label={t("mcp.agent")}
          testId="mcp-agent"
          value={current ?? ""}
          options={agents.map((a) => ({ value: a, label: AGENT_LABELS[a] }))}
          onChange={(v) => setAgent(v as McpAgent)}
        />
        <Picker
          label={t("mcp.workspace")}
          testId="mcp-workspace"
          value={remote ? "remote" : "local"}
          options={[
            { value: "local", label: t("mcp.workspace.local") },
            { value: "remote", label: t("mcp.workspace.remote") },
          ]}
          onChange={(v) => setRemote(v === "remote")}
        />
        {remote && (
          <input aria-label={t("mcp.hostId")} placeholder={t("mcp.hostId")} value={host} onChange={(e) => setHost(e.target.value)} />
        )}
        {current && MCP_AGENTS[current].project && (
          <input
            aria-label={t("mcp.projectPath")}
            placeholder={t("mcp.projectPath")}
            value={projectPath}
            onChange={(e) => setProjectPath(e.target.value)}
          />
        )}
      </div>
      {current ? <ServerList key={`${current}|${place.workspaceId}|${place.projectPath ?? ""}`} agent={current} place={place} /> : <p className="empty">{t("mcp.noAgents")}</p>}
      {(caps === undefined || answersAll(caps, ["list_mcp_tokens", "create_mcp_token", "delete_mcp_token"])) && <TokenSection />}
    </div>
  );
}

function ServerList({ agent, place }: { agent: McpAgent; place: McpPlace }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [confirm, confirmDialog] = useConfirm();
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ original: string | null; form: ServerForm } | null>(null);
  const rows = MCP_AGENTS[agent];
  const takesScope = rows.scope !== "none";

  const refresh = useCallback(() => {
    listMcpServers(agent, place)
      .then((l) => {
        setServers(l);
        setError(null);
      })
      .catch((e) => setError(errorText(e)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agent, place.workspaceId, place.projectPath, errorText]);
  useEffect(() => refresh(), [refresh]);

  const run = (p: Promise<unknown>) =>
    p.then(() => refresh()).catch((e) => {
      setError(errorText(e));
      refresh();
    });

  const save = async (original: string | null, f: ServerForm) => {
    const common = { name: f.name, scope: f.scope };
    try {
      if (f.kind === "stdio") {
        const s = { ...common, command: f.command, args: linesOf(f.args), env: mapOf(f.env, "=") };
        await (original === null ? addMcpServer(agent, place, s) : updateMcpServer(agent, place, original, s));
      } else {
        const s = { ...common, serverType: f.kind, url: f.url, headers: mapOf(f.headers, ":") };
        await (original === null ? addHttpMcpServer(agent, place, s) : updateHttpMcpServer(agent, place, original, s));
      }
      setEditing(null);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    refresh();
  };

  return (
    <section aria-labelledby="mcp-servers">
      <h2 id="mcp-servers">{t("mcp.servers")}</h2>
      {error && <p role="alert">{error}</p>}
      <button type="button" data-testid="mcp-add" onClick={() => setEditing({ original: null, form: emptyForm() })}>
        {t("mcp.add")}
      </button>
      {editing && (
        <ServerEditor
          form={editing.form}
          takesScope={takesScope && (editing.original === null || rows.scope !== "adds")}
          onCancel={() => setEditing(null)}
          onSave={(f) => save(editing.original, f)}
        />
      )}
      {servers && servers.length === 0 && <p className="empty">{t("mcp.empty")}</p>}
      {servers && servers.length > 0 && (
        <table data-testid="mcp-servers">
          <HeadRow labels={[t("mcp.name"), t("mcp.kind"), t("mcp.target"), t("mcp.scope")]} />
          <tbody>
            {servers.map((s) => (
              <tr key={`${s.scope}:${s.name}`} data-testid={`mcp-server-${s.name}`}>
                <td>
                  {s.name}
                  {s.disabled && <span className="badge"> {t("mcp.disabled")}</span>}
                </td>
                <td>{s.serverType}</td>
                <td>{s.command ? [s.command, ...s.args].join(" ") : s.url}</td>
                <td>{s.scope ?? ""}</td>
                <td>
                  <button type="button" onClick={() => run(toggleMcpServer(agent, place, s.name, !s.disabled, s.scope ?? "user"))}>
                    {s.disabled ? t("mcp.enable") : t("mcp.disable")}
                  </button>
                  <button type="button" onClick={() => setEditing({ original: s.name, form: formFromServer(s) })}>
                    {t("mcp.edit")}
                  </button>
                  <button
                    type="button"
                    onClick={async () => {
                      if (await confirm(t("mcp.removeConfirm", { name: s.name }), t("mcp.remove")))
                        run(removeMcpServer(agent, place, s.name, s.scope ?? "user"));
                    }}
                  >
                    {t("mcp.remove")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {confirmDialog}
    </section>
  );
}

function ServerEditor(props: { form: ServerForm; takesScope: boolean; onCancel(): void; onSave(f: ServerForm): void }) {
  const { t } = useI18n();
  const [f, setF] = useState(props.form);
  const set = (k: keyof ServerForm) => (e: { target: { value: string } }) => setF({ ...f, [k]: e.target.value });
  return (
    <form
      className="mcp-editor"
      data-testid="mcp-editor"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave(f);
      }}
    >
      <label>
        {t("mcp.name")}
        <input value={f.name} onChange={set("name")} data-testid="mcp-name" />
      </label>
      <Picker
        label={t("mcp.kind")}
        testId="mcp-kind"
        value={f.kind}
        options={["stdio", "http", "sse"].map((k) => ({ value: k, label: k }))}
        onChange={(v) => setF({ ...f, kind: v as ServerForm["kind"] })}
      />
      {props.takesScope && (
        <Picker
          label={t("mcp.scope")}
          testId="mcp-scope"
          value={f.scope}
          options={[
            { value: "user", label: t("mcp.scope.user") },
            { value: "project", label: t("mcp.scope.project") },
          ]}
          onChange={(v) => setF({ ...f, scope: v })}
        />
      )}
      {f.kind === "stdio" ? (
        <>
          <label>
            {t("mcp.command")}
            <input value={f.command} onChange={set("command")} data-testid="mcp-command" />
          </label>
          <label>
            {t("mcp.args")}
            <textarea value={f.args} onChange={set("args")} data-testid="mcp-args" />
          </label>
          <label>
            {t("mcp.env")}
            <textarea value={f.env} onChange={set("env")} placeholder="KEY=value" />
          </label>
        </>
      ) : (
        <>
          <label>
            {t("mcp.url")}
            <input value={f.url} onChange={set("url")} data-testid="mcp-url" />
          </label>
          <label>
            {t("mcp.headers")}
            <textarea value={f.headers} onChange={set("headers")} placeholder="Authorization: Bearer …" />
          </label>
        </>
      )}
      <button type="submit" data-testid="mcp-save">
        {t("mcp.save")}
      </button>
      <button type="button" onClick={props.onCancel}>
        {t("mcp.cancel")}
      </button>
    </form>
  );
}

// A table's header row; the last, unlabelled column holds each row's buttons.
function HeadRow({ labels }: { labels: string[] }) {
  return (
    <thead>
      <tr>
        {labels.map((l) => (
          <th key={l}>{l}</th>
        ))}
        <th />
      </tr>
    </thead>
  );
}

function TokenSection() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [confirm, confirmDialog] = useConfirm();
  const [tokens, setTokens] = useState<McpToken[]>([]);
  const [name, setName] = useState("");
  const [created, setCreated] = useState<CreatedMcpToken | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(() => {
    listMcpTokens()
      .then(setTokens)
      .catch((e) => setError(errorText(e)));
  }, [errorText]);
  useEffect(() => refresh(), [refresh]);

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // Without the clipboard interface the token stays selected for Ctrl+C.
      (document.getElementById("mcp-token-value") as HTMLInputElement | null)?.select();
    }
  };

  return (
    <section aria-labelledby="mcp-tokens">
      <h2 id="mcp-tokens">{t("mcp.tokens")}</h2>
      {error && <p role="alert">{error}</p>}
      <form
        className="field"
        onSubmit={(e) => {
          e.preventDefault();
          createMcpToken(name, null)
            .then((c) => {
              setCreated(c);
              setCopied(false);
              setName("");
              setError(null);
              refresh();
            })
            .catch((e) => setError(errorText(e)));
        }}
      >
        <input aria-label={t("mcp.tokenName")} placeholder={t("mcp.tokenName")} value={name} onChange={(e) => setName(e.target.value)} data-testid="mcp-token-name" />
        <button type="submit" data-testid="mcp-token-create">
          {t("mcp.tokenCreate")}
        </button>
      </form>
      {created && (
        <div className="mcp-token-once" data-testid="mcp-token-once">
          <p>{t("mcp.tokenOnce", { name: created.name })}</p>
          <input id="mcp-token-value" readOnly value={created.token} data-testid="mcp-token-value" onFocus={(e) => e.target.select()} />
          <button type="button" onClick={() => copy(created.token)} data-testid="mcp-token-copy">
            {copied ? t("mcp.copied") : t("mcp.copy")}
          </button>
          <button type="button" onClick={() => setCreated(null)}>
            {t("mcp.tokenDone")}
          </button>
        </div>
      )}
      {tokens.length === 0 ? (
        <p className="empty">{t("mcp.tokensEmpty")}</p>
      ) : (
        <table data-testid="mcp-token-list">
          <HeadRow labels={[t("mcp.name"), t("mcp.tokenCreated"), t("mcp.tokenUsed")]} />
          <tbody>
            {tokens.map((k) => (
              <tr key={k.id}>
                <td>{k.name}</td>
                <td>{k.createdAt}</td>
                <td>{k.lastUsedAt ?? t("mcp.never")}</td>
                <td>
                  <button
                    type="button"
                    onClick={async () => {
                      if (await confirm(t("mcp.tokenDeleteConfirm", { name: k.name }), t("mcp.remove")))
                        deleteMcpToken(k.id)
                          .then(refresh)
                          .catch((e) => setError(errorText(e)));
                    }}
                  >
                    {t("mcp.remove")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {confirmDialog}
    </section>
  );
}
