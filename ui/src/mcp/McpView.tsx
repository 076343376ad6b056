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
} from "./serversApi";
import { Button, Field, FormActions, FormError, FormSection, RecordTable } from "../components/form";
import { MCP_HOST_COMMANDS } from "./hostApi";
import { McpHostSection } from "./McpHostSection";
import { Picker } from "../components/Picker";
import { useErrorText, useGuardedRun } from "../errors/errorText";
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
    <div className="mcp-view config-view" data-testid="mcp-view">
      <h1>{t("view.mcp.title")}</h1>
      <FormSection id="mcp-where" title={t("mcp.where")} description={t("mcp.where.help")}>
        <div className="form-row">
          <Field id="mcp-agent-picker" label={t("mcp.agent")}>
            <Picker
              id="mcp-agent-picker"
              testId="mcp-agent"
              value={current ?? ""}
              options={agents.map((a) => ({ value: a, label: AGENT_LABELS[a] }))}
              onChange={(v) => setAgent(v as McpAgent)}
            />
          </Field>
          <Field id="mcp-workspace-picker" label={t("mcp.workspace")}>
            <Picker
              id="mcp-workspace-picker"
              testId="mcp-workspace"
              value={remote ? "remote" : "local"}
              options={[
                { value: "local", label: t("mcp.workspace.local") },
                { value: "remote", label: t("mcp.workspace.remote") },
              ]}
              onChange={(v) => setRemote(v === "remote")}
            />
          </Field>
        </div>
        {remote && (
          <Field id="mcp-host" label={t("mcp.hostId")} help={t("mcp.hostId.help")}>
            <input id="mcp-host" value={host} onChange={(e) => setHost(e.target.value)} />
          </Field>
        )}
        {current && MCP_AGENTS[current].project && (
          <Field id="mcp-project" label={t("mcp.projectPath")} help={t("mcp.projectPath.help")}>
            <input id="mcp-project" value={projectPath} onChange={(e) => setProjectPath(e.target.value)} />
          </Field>
        )}
      </FormSection>
      {current ? <ServerList key={`${current}|${place.workspaceId}|${place.projectPath ?? ""}`} agent={current} place={place} /> : <p className="form-empty">{t("mcp.noAgents")}</p>}
      {(caps === undefined || answersAll(caps, MCP_HOST_COMMANDS)) && <McpHostSection />}
      {(caps === undefined || answersAll(caps, ["list_mcp_tokens", "create_mcp_token", "delete_mcp_token"])) && <TokenSection />}
    </div>
  );
}

function ServerList({ agent, place }: { agent: McpAgent; place: McpPlace }) {
  const { t } = useI18n();
  const { error, run: act, read } = useGuardedRun();
  const [confirm, confirmDialog] = useConfirm();
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [editing, setEditing] = useState<{ original: string | null; form: ServerForm } | null>(null);
  const rows = MCP_AGENTS[agent];
  const takesScope = rows.scope !== "none";

  // The list read after an action keeps the action's failure shown.
  const refresh = useCallback(() => {
    void read(() => listMcpServers(agent, place)).then((l) => l && setServers(l));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agent, place.workspaceId, place.projectPath, read]);
  useEffect(() => refresh(), [refresh]);

  const run = (p: Promise<unknown>) => act(() => p).then(refresh);

  const save = async (original: string | null, f: ServerForm) => {
    const common = { name: f.name, scope: f.scope };
    const done = await act(async () => {
      if (f.kind === "stdio") {
        const s = { ...common, command: f.command, args: linesOf(f.args), env: mapOf(f.env, "=") };
        await (original === null ? addMcpServer(agent, place, s) : updateMcpServer(agent, place, original, s));
      } else {
        const s = { ...common, serverType: f.kind, url: f.url, headers: mapOf(f.headers, ":") };
        await (original === null ? addHttpMcpServer(agent, place, s) : updateHttpMcpServer(agent, place, original, s));
      }
      return true;
    });
    if (done) setEditing(null);
    refresh();
  };

  return (
    <FormSection
      id="mcp-servers"
      title={t("mcp.servers")}
      actions={
        <Button variant="primary" data-testid="mcp-add" onClick={() => setEditing({ original: null, form: emptyForm() })}>
          {t("mcp.add")}
        </Button>
      }
    >
      <FormError text={error} />
      {editing && (
        <ServerEditor
          form={editing.form}
          takesScope={takesScope && (editing.original === null || rows.scope !== "adds")}
          onCancel={() => setEditing(null)}
          onSave={(f) => save(editing.original, f)}
        />
      )}
      {servers && (
        <RecordTable
          label={t("mcp.servers")}
          testId="mcp-servers"
          empty={t("mcp.empty")}
          rows={servers}
          rowKey={(s) => `${s.scope}:${s.name}`}
          rowTestId={(s) => `mcp-server-${s.name}`}
          columns={[
            {
              key: "name",
              header: t("mcp.name"),
              cell: (s: McpServer) => (
                <>
                  {s.name}
                  {s.disabled && <span className="record-badge"> {t("mcp.disabled")}</span>}
                </>
              ),
            },
            { key: "kind", header: t("mcp.kind"), cell: (s: McpServer) => s.serverType },
            { key: "target", header: t("mcp.target"), cell: (s: McpServer) => (s.command ? [s.command, ...s.args].join(" ") : s.url), mono: true },
            { key: "scope", header: t("mcp.scope"), cell: (s: McpServer) => s.scope ?? "" },
          ]}
          actions={(s) => (
            <>
              <Button onClick={() => run(toggleMcpServer(agent, place, s.name, !s.disabled, s.scope ?? "user"))}>
                {s.disabled ? t("mcp.enable") : t("mcp.disable")}
              </Button>
              <Button onClick={() => setEditing({ original: s.name, form: formFromServer(s) })}>{t("mcp.edit")}</Button>
              <Button
                variant="danger"
                onClick={async () => {
                  if (await confirm(t("mcp.removeConfirm", { name: s.name }), t("mcp.remove")))
                    run(removeMcpServer(agent, place, s.name, s.scope ?? "user"));
                }}
              >
                {t("mcp.remove")}
              </Button>
            </>
          )}
        />
      )}
      {confirmDialog}
    </FormSection>
  );
}

function ServerEditor(props: { form: ServerForm; takesScope: boolean; onCancel(): void; onSave(f: ServerForm): void }) {
  const { t } = useI18n();
  const [f, setF] = useState(props.form);
  const set = (k: keyof ServerForm) => (e: { target: { value: string } }) => setF({ ...f, [k]: e.target.value });
  return (
    <form
      className="mcp-editor record-card"
      data-testid="mcp-editor"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave(f);
      }}
    >
      <Field id="mcp-name" label={t("mcp.name")}>
        <input id="mcp-name" value={f.name} onChange={set("name")} data-testid="mcp-name" />
      </Field>
      <div className="form-row">
        <Field id="mcp-kind-picker" label={t("mcp.kind")} help={t("mcp.kind.help")}>
          <Picker
            id="mcp-kind-picker"
            testId="mcp-kind"
            value={f.kind}
            options={["stdio", "http", "sse"].map((k) => ({ value: k, label: k }))}
            onChange={(v) => setF({ ...f, kind: v as ServerForm["kind"] })}
          />
        </Field>
        {props.takesScope && (
          <Field id="mcp-scope-picker" label={t("mcp.scope")}>
            <Picker
              id="mcp-scope-picker"
              testId="mcp-scope"
              value={f.scope}
              options={[
                { value: "user", label: t("mcp.scope.user") },
                { value: "project", label: t("mcp.scope.project") },
              ]}
              onChange={(v) => setF({ ...f, scope: v })}
            />
          </Field>
        )}
      </div>
      {f.kind === "stdio" ? (
        <>
          <Field id="mcp-command" label={t("mcp.command")}>
            <input id="mcp-command" value={f.command} onChange={set("command")} data-testid="mcp-command" />
          </Field>
          <Field id="mcp-args" label={t("mcp.args")} help={t("mcp.args.help")}>
            <textarea id="mcp-args" value={f.args} onChange={set("args")} data-testid="mcp-args" />
          </Field>
          <Field id="mcp-env" label={t("mcp.env")} help={t("mcp.env.help")}>
            <textarea id="mcp-env" value={f.env} onChange={set("env")} placeholder="KEY=value" />
          </Field>
        </>
      ) : (
        <>
          <Field id="mcp-url" label={t("mcp.url")}>
            <input id="mcp-url" value={f.url} onChange={set("url")} data-testid="mcp-url" />
          </Field>
          <Field id="mcp-headers" label={t("mcp.headers")} help={t("mcp.headers.help")}>
            <textarea id="mcp-headers" value={f.headers} onChange={set("headers")} placeholder="Authorization: Bearer …" />
          </Field>
        </>
      )}
      <FormActions>
        <Button onClick={props.onCancel}>{t("mcp.cancel")}</Button>
        <Button type="submit" variant="primary" data-testid="mcp-save">
          {t("mcp.save")}
        </Button>
      </FormActions>
    </form>
  );
}

// "a, b" -> ["a", "b"]; nothing given -> null (no limit).
function listOf(text: string): string[] | null {
  const items = text.split(",").map((s) => s.trim()).filter(Boolean);
  return items.length ? items : null;
}

function TokenSection() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [confirm, confirmDialog] = useConfirm();
  const [tokens, setTokens] = useState<McpToken[]>([]);
  const [name, setName] = useState("");
  const [scope, setScope] = useState("");
  const [allowlist, setAllowlist] = useState("");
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
    <FormSection id="mcp-tokens" title={t("mcp.tokens")} description={t("mcp.tokens.help")}>
      <FormError text={error} />
      <form
        onSubmit={(e) => {
          e.preventDefault();
          createMcpToken(name, listOf(scope), listOf(allowlist))
            .then((c) => {
              setCreated(c);
              setCopied(false);
              setName("");
              setScope("");
              setAllowlist("");
              setError(null);
              refresh();
            })
            .catch((e) => setError(errorText(e)));
        }}
      >
        <Field id="mcp-token-name" label={t("mcp.tokenName")}>
          <div className="field-with-button">
            <input id="mcp-token-name" value={name} onChange={(e) => setName(e.target.value)} data-testid="mcp-token-name" />
            <Button type="submit" variant="primary" data-testid="mcp-token-create">
              {t("mcp.tokenCreate")}
            </Button>
          </div>
        </Field>
        <Field id="mcp-token-scope" label={t("mcpHost.tokenScope")}>
          <input id="mcp-token-scope" value={scope} onChange={(e) => setScope(e.target.value)} data-testid="mcp-token-scope" />
        </Field>
        <Field id="mcp-token-allowlist" label={t("mcpHost.tokenAllowlist")}>
          <input id="mcp-token-allowlist" value={allowlist} onChange={(e) => setAllowlist(e.target.value)} data-testid="mcp-token-allowlist" />
        </Field>
      </form>
      {created && (
        <div className="mcp-token-once record-card" data-testid="mcp-token-once">
          <p>{t("mcp.tokenOnce", { name: created.name })}</p>
          <div className="field-with-button">
            <input id="mcp-token-value" readOnly value={created.token} data-testid="mcp-token-value" onFocus={(e) => e.target.select()} />
            <Button onClick={() => copy(created.token)} data-testid="mcp-token-copy">
              {copied ? t("mcp.copied") : t("mcp.copy")}
            </Button>
            <Button onClick={() => setCreated(null)}>{t("mcp.tokenDone")}</Button>
          </div>
        </div>
      )}
      <RecordTable
        label={t("mcp.tokens")}
        testId="mcp-token-list"
        empty={t("mcp.tokensEmpty")}
        rows={tokens}
        rowKey={(k) => k.id}
        columns={[
          { key: "name", header: t("mcp.name"), cell: (k: McpToken) => k.name },
          { key: "scope", header: t("mcp.scope"), cell: (k: McpToken) => k.scopeWorkspaceIds?.join(", ") || t("mcpHost.scopeFull") },
          { key: "allowlist", header: t("mcpHost.tokenAllowlist"), cell: (k: McpToken) => k.ipAllowlist?.join(", ") || t("mcpHost.scopeFull") },
          { key: "created", header: t("mcp.tokenCreated"), cell: (k: McpToken) => k.createdAt },
          { key: "used", header: t("mcp.tokenUsed"), cell: (k: McpToken) => k.lastUsedAt ?? t("mcp.never") },
        ]}
        actions={(k) => (
          <Button
            variant="danger"
            onClick={async () => {
              if (await confirm(t("mcp.tokenDeleteConfirm", { name: k.name }), t("mcp.remove")))
                deleteMcpToken(k.id)
                  .then(refresh)
                  .catch((e) => setError(errorText(e)));
            }}
          >
            {t("mcp.remove")}
          </Button>
        )}
      />
      {confirmDialog}
    </FormSection>
  );
}
