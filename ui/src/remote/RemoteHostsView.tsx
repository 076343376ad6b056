import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import {
  CONNECT_CANCELLED,
  cancelConnect,
  connectRemoteHost,
  createRemoteHost,
  deleteRemoteHost,
  disconnectRemoteHost,
  ensureRemoteMcp,
  isRemoteHostConnected,
  listRemoteHosts,
  onConnectionChange,
  REMOTE_INSTALL_COMMANDS,
  REMOTE_MCP_COMMANDS,
  REMOTE_SFTP_COMMANDS,
  REMOTE_PREVIEW_COMMANDS,
  REMOTE_TRANSFER_COMMANDS,
  REMOTE_SOCKS_COMMANDS,
  revokeRemoteMcp,
  testConnection,
  type AuthMethod,
  type NewHost,
  type RemoteEnvReport,
  type RemoteHost,
  type RemoteMcpSetup,
} from "../api/remoteHosts";
import { answersAll, useCapabilities } from "../api/capabilities";
import { InvokeError } from "../ipc/invoke";
import { Button, Field, FormActions, FormError, FormNotice, FormSection, RecordCard } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";
import { RemoteInstall } from "./RemoteInstall";
import { SftpBrowser } from "./SftpBrowser";
import { SocksStatus } from "./SocksStatus";
import { TransfersPanel } from "./Transfers";

const EMPTY_FORM = { alias: "", hostname: "", port: "22", username: "", authMethod: "key" as AuthMethod, key: "" };

function wasCancelled(e: unknown): boolean {
  return e instanceof InvokeError && e.message === CONNECT_CANCELLED;
}

/** Saved SSH hosts: add, test, connect with progress and cancel, disconnect, remove. */
export function RemoteHostsView() {
  const { t } = useI18n();
  const [ask, dialog] = useConfirm();
  const [hosts, setHosts] = useState<RemoteHost[]>([]);
  const [connected, setConnected] = useState<Record<string, boolean>>({});
  const [message, setMessage] = useState<string | null>(null);
  // Connecting, the MCP entry and the test run under names: each says on its own row or button that it is under way.
  const { error, busyWith, run, read, setError } = useGuardedRun();
  const [form, setForm] = useState(EMPTY_FORM);
  // Typed secrets live only in this view's memory; the list never shows them.
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(false);
  const caps = useCapabilities();
  const mcpOffered = caps !== undefined && answersAll(caps, REMOTE_MCP_COMMANDS);
  const socksOffered = caps !== undefined && answersAll(caps, REMOTE_SOCKS_COMMANDS);
  const filesOffered = caps !== undefined && answersAll(caps, REMOTE_SFTP_COMMANDS);
  const [browsing, setBrowsing] = useState<string | null>(null);
  const transfersOffered = caps !== undefined && answersAll(caps, REMOTE_TRANSFER_COMMANDS);
  const previewOffered = caps !== undefined && answersAll(caps, REMOTE_PREVIEW_COMMANDS);
  const installOffered = caps !== undefined && answersAll(caps, REMOTE_INSTALL_COMMANDS);
  const [mcpSetups, setMcpSetups] = useState<Record<string, RemoteMcpSetup>>({});

  // Only the newest look at the hosts is shown: an older one may answer after
  // a reconnect that a newer one has seen.
  const looks = useRef(0);
  const refresh = useCallback(async () => {
    const look = ++looks.current;
    await read(async () => {
      const list = await listRemoteHosts();
      const states = await Promise.all(list.map((h) => isRemoteHostConnected(h.id)));
      if (look !== looks.current) return;
      setHosts(list);
      setConnected(Object.fromEntries(list.map((h, i) => [h.id, states[i]!])));
    });
  }, [read]);
  const testing = busyWith("test");
  const connectingTo = (id: string) => busyWith(`connect:${id}`);
  const anyConnecting = hosts.some((h) => connectingTo(h.id));
  const mcpWorkingOn = (id: string) => busyWith(`mcp:${id}`);
  const anyMcpWork = hosts.some((h) => mcpWorkingOn(h.id));
  useEffect(() => {
    void refresh();
  }, [refresh]);
  useEffect(
    () =>
      onConnectionChange((id, state) => {
        setConnected((c) => ({ ...c, [id]: state !== "gone" }));
        const alias = hosts.find((h) => h.id === id)?.alias ?? id;
        setMessage(t(`remote.event.${state}`, { alias }));
        // A look at the hosts begun before the change may answer after it.
        void refresh();
      }),
    [hosts, t, refresh],
  );

  const secrets = (method: AuthMethod) =>
    method === "password" ? { password: secret } : method === "key" ? { passphrase: secret } : {};

  const report = (r: RemoteEnvReport, alias: string) => {
    if (r.fingerprintVerification === "unknown") return t("remote.firstKey", { alias, fingerprint: r.fingerprint });
    return t("remote.connected", { alias, home: r.homeDir });
  };

  const connect = async (host: RemoteHost, resetHostKey = false): Promise<void> => {
    setMessage(null);
    await run(async () => {
      try {
        const r = await connectRemoteHost(host.id, secrets(host.auth_method), { remember, resetHostKey });
        if (r.fingerprintVerification === "mismatch") {
          const trust = await ask(
            t("remote.keyChanged", {
              alias: host.alias,
              stored: host.known_host_fingerprint ?? "",
              presented: r.fingerprint,
            }),
            t("remote.trustNewKey"),
          );
          if (trust) return await connect(host, true);
          setError(t("remote.keyRefused", { alias: host.alias }));
        } else {
          setMessage(report(r, host.alias));
          setSecret("");
        }
      } catch (e) {
        // A cancelled connection is news, not a failure.
        if (!wasCancelled(e)) throw e;
        setMessage(t("remote.cancelled", { alias: host.alias }));
      }
    }, `connect:${host.id}`);
    await refresh();
  };

  const disconnect = async (host: RemoteHost) => {
    await read(() => disconnectRemoteHost(host.id));
    await refresh();
  };

  const enableMcp = async (host: RemoteHost) => {
    setMessage(null);
    await run(async () => {
      const setup = await ensureRemoteMcp(host.id);
      setMcpSetups((m) => ({ ...m, [host.id]: setup }));
      setMessage(t("remote.mcp.enabled", { alias: host.alias, port: setup.remotePort, entry: setup.entryName }));
    }, `mcp:${host.id}`);
  };

  const revokeMcp = async (host: RemoteHost) => {
    setMessage(null);
    await run(async () => {
      await revokeRemoteMcp(host.id);
      setMcpSetups((m) => Object.fromEntries(Object.entries(m).filter(([id]) => id !== host.id)));
      setMessage(t("remote.mcp.revoked", { alias: host.alias }));
    }, `mcp:${host.id}`);
  };

  const remove = async (host: RemoteHost) => {
    if (!(await ask(t("remote.confirmDelete", { alias: host.alias }), t("remote.delete")))) return;
    await read(() => deleteRemoteHost(host.id));
    await refresh();
  };

  // A field that is not right is said under that field.
  const [problem, setProblem] = useState<{ field: "alias" | "hostname" | "username" | "port" | "key"; text: string } | null>(null);
  const draft = (): NewHost | null => {
    const port = Number(form.port);
    setProblem(null);
    const missing = !form.alias.trim() ? "alias" : !form.hostname.trim() ? "hostname" : !form.username.trim() ? "username" : null;
    if (missing) {
      setProblem({ field: missing, text: t("remote.form.missing") });
      return null;
    }
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      setProblem({ field: "port", text: t("remote.form.badPort") });
      return null;
    }
    if (form.authMethod === "key" && !form.key.trim()) {
      setProblem({ field: "key", text: t("remote.form.needKey") });
      return null;
    }
    return {
      alias: form.alias.trim(),
      hostname: form.hostname.trim(),
      port,
      username: form.username.trim(),
      authMethod: form.authMethod,
      privateKeyPath: form.authMethod === "key" ? form.key.trim() : undefined,
    };
  };

  const add = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    const host = draft();
    if (!host) return;
    await read(async () => {
      await createRemoteHost(host);
      setForm(EMPTY_FORM);
      setMessage(t("remote.added", { alias: host.alias }));
    });
    await refresh();
  };

  const test = async () => {
    setError(null);
    setMessage(null);
    const host = draft();
    if (!host) return;
    await run(async () => {
      const r = await testConnection(host, secrets(host.authMethod));
      const found = r.tools.filter((x) => x.installed).map((x) => x.tool);
      setMessage(t("remote.testOk", { fingerprint: r.fingerprint, tools: found.join(", ") || "-" }));
    }, "test");
  };

  const fieldError = (field: NonNullable<typeof problem>["field"]) => (problem?.field === field ? problem.text : undefined);
  const input = (field: "alias" | "hostname" | "username" | "port" | "key", label: string, help?: string) => (
    <Field id={`remote-form-${field}`} label={label} help={help} error={fieldError(field)}>
      <input
        id={`remote-form-${field}`}
        inputMode={field === "port" ? "numeric" : undefined}
        value={form[field]}
        onChange={(e) => {
          setProblem(null);
          setForm({ ...form, [field]: e.target.value });
        }}
      />
    </Field>
  );

  return (
    <div className="remote-view config-view" data-testid="remote-view">
      <h1>{t("view.remote.title")}</h1>
      <FormError text={error} />
      <FormNotice text={message} />
      <FormSection id="remote-hosts" title={t("remote.hosts")}>
        {transfersOffered && <TransfersPanel />}
        <div className="remote-hosts" data-testid="remote-hosts">
          {hosts.length === 0 && <p className="form-empty">{t("remote.none")}</p>}
          {hosts.map((h) => (
            <RecordCard
              key={h.id}
              testId={`remote-host-${h.alias}`}
              active={!!connected[h.id]}
              title={h.alias}
              badge={connected[h.id] ? t("remote.state.on") : t("remote.state.off")}
              meta={
                <>
                  <span className="mono">
                    {h.username}@{h.hostname}:{h.port}
                  </span>{" "}
                  · {t(`remote.auth.${h.auth_method}`)}
                  {h.known_host_fingerprint && (
                    <>
                      {" "}
                      · <code className="fingerprint">{h.known_host_fingerprint}</code>
                    </>
                  )}
                </>
              }
              actions={
                <>
                  <Button variant="danger" disabled={connectingTo(h.id)} onClick={() => void remove(h)}>
                    {t("remote.delete")}
                  </Button>
                  {connectingTo(h.id) ? (
                    <>
                      <span role="progressbar" aria-label={t("remote.connecting")}>
                        {t("remote.connecting")}
                      </span>
                      <Button onClick={() => void cancelConnect(h.id)}>{t("remote.cancel")}</Button>
                    </>
                  ) : connected[h.id] ? (
                    <Button onClick={() => void disconnect(h)}>{t("remote.disconnect")}</Button>
                  ) : (
                    <Button variant="primary" disabled={anyConnecting} onClick={() => void connect(h)}>
                      {t("remote.connect")}
                    </Button>
                  )}
                </>
              }
            >
              {mcpOffered && connected[h.id] && (
                <div className="remote-mcp" role="group" aria-label={t("remote.mcp.title")} data-testid={`remote-mcp-${h.alias}`}>
                  <span>{t("remote.mcp.title")}: </span>
                  <Button disabled={anyMcpWork} onClick={() => void enableMcp(h)}>
                    {mcpWorkingOn(h.id) ? t("remote.mcp.working") : t("remote.mcp.enable")}
                  </Button>{" "}
                  <Button disabled={anyMcpWork} onClick={() => void revokeMcp(h)}>
                    {t("remote.mcp.revoke")}
                  </Button>
                  {mcpSetups[h.id] && (
                    <span className="form-help">
                      {" "}
                      {t("remote.mcp.state", { port: mcpSetups[h.id]!.remotePort, entry: mcpSetups[h.id]!.entryName })}
                    </span>
                  )}
                </div>
              )}
              {socksOffered && <SocksStatus hostId={h.id} alias={h.alias} />}
              {installOffered && connected[h.id] && <RemoteInstall hostId={h.id} alias={h.alias} />}
              {filesOffered && connected[h.id] && (
                <Button onClick={() => setBrowsing(browsing === h.id ? null : h.id)}>
                  {browsing === h.id ? t("remote.files.hide") : t("remote.files.browse")}
                </Button>
              )}
              {filesOffered && connected[h.id] && browsing === h.id && (
                <SftpBrowser hostId={h.id} alias={h.alias} transfers={transfersOffered} preview={previewOffered} />
              )}
            </RecordCard>
          ))}
        </div>
        <Field id="remote-secret" label={t("remote.secret")} help={t("remote.secret.help")}>
          <input
            id="remote-secret"
            type="password"
            autoComplete="off"
            value={secret}
            data-testid="remote-secret"
            onChange={(e) => setSecret(e.target.value)}
          />
        </Field>
        <Field id="remote-remember" label={t("remote.remember")} inline>
          <input id="remote-remember" type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
        </Field>
      </FormSection>
      <FormSection id="remote-add" title={t("remote.add")}>
        <form onSubmit={(e) => void add(e)} data-testid="remote-form">
          {input("alias", t("remote.form.alias"))}
          <div className="form-row">
            {input("hostname", t("remote.form.hostname"))}
            {input("port", t("remote.form.port"))}
          </div>
          {input("username", t("remote.form.username"))}
          <Field id="remote-form-auth" label={t("remote.form.auth")}>
            <select
              id="remote-form-auth"
              value={form.authMethod}
              onChange={(e) => setForm({ ...form, authMethod: e.target.value as AuthMethod })}
            >
              <option value="key">{t("remote.auth.key")}</option>
              <option value="password">{t("remote.auth.password")}</option>
            </select>
          </Field>
          {form.authMethod === "key" && input("key", t("remote.form.key"), t("remote.form.key.help"))}
          <FormActions>
            <Button disabled={testing} onClick={() => void test()}>
              {testing ? t("remote.testing") : t("remote.test")}
            </Button>
            <Button type="submit" variant="primary">
              {t("remote.add")}
            </Button>
          </FormActions>
        </form>
      </FormSection>
      {dialog}
    </div>
  );
}
