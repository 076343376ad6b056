import { useCallback, useEffect, useState, type FormEvent } from "react";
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
  REMOTE_MCP_COMMANDS,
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
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";

const EMPTY_FORM = { alias: "", hostname: "", port: "22", username: "", authMethod: "key" as AuthMethod, key: "" };

function wasCancelled(e: unknown): boolean {
  return e instanceof InvokeError && e.message === CONNECT_CANCELLED;
}

/** Saved SSH hosts: add, test, connect with progress and cancel, disconnect, remove. */
export function RemoteHostsView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [ask, dialog] = useConfirm();
  const [hosts, setHosts] = useState<RemoteHost[]>([]);
  const [connected, setConnected] = useState<Record<string, boolean>>({});
  const [connecting, setConnecting] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState(EMPTY_FORM);
  // Typed secrets live only in this view's memory; the list never shows them.
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(false);
  const [testing, setTesting] = useState(false);
  const caps = useCapabilities();
  const mcpOffered = caps !== undefined && answersAll(caps, REMOTE_MCP_COMMANDS);
  const [mcpBusy, setMcpBusy] = useState<string | null>(null);
  const [mcpSetups, setMcpSetups] = useState<Record<string, RemoteMcpSetup>>({});

  const refresh = useCallback(async () => {
    try {
      const list = await listRemoteHosts();
      setHosts(list);
      const states = await Promise.all(list.map((h) => isRemoteHostConnected(h.id)));
      setConnected(Object.fromEntries(list.map((h, i) => [h.id, states[i]!])));
    } catch (e) {
      setError(errorText(e));
    }
  }, [errorText]);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  useEffect(
    () =>
      onConnectionChange((id, state) => {
        setConnected((c) => ({ ...c, [id]: state !== "gone" }));
        const alias = hosts.find((h) => h.id === id)?.alias ?? id;
        setMessage(t(`remote.event.${state}`, { alias }));
      }),
    [hosts, t],
  );

  const secrets = (method: AuthMethod) =>
    method === "password" ? { password: secret } : method === "key" ? { passphrase: secret } : {};

  const report = (r: RemoteEnvReport, alias: string) => {
    if (r.fingerprintVerification === "unknown") return t("remote.firstKey", { alias, fingerprint: r.fingerprint });
    return t("remote.connected", { alias, home: r.homeDir });
  };

  const connect = async (host: RemoteHost, resetHostKey = false) => {
    setConnecting(host.id);
    setError(null);
    setMessage(null);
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
      if (wasCancelled(e)) setMessage(t("remote.cancelled", { alias: host.alias }));
      else setError(errorText(e));
    } finally {
      setConnecting(null);
      await refresh();
    }
  };

  const disconnect = async (host: RemoteHost) => {
    try {
      await disconnectRemoteHost(host.id);
    } catch (e) {
      setError(errorText(e));
    }
    await refresh();
  };

  const enableMcp = async (host: RemoteHost) => {
    setMcpBusy(host.id);
    setError(null);
    setMessage(null);
    try {
      const setup = await ensureRemoteMcp(host.id);
      setMcpSetups((m) => ({ ...m, [host.id]: setup }));
      setMessage(t("remote.mcp.enabled", { alias: host.alias, port: setup.remotePort, entry: setup.entryName }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setMcpBusy(null);
    }
  };

  const revokeMcp = async (host: RemoteHost) => {
    setMcpBusy(host.id);
    setError(null);
    setMessage(null);
    try {
      await revokeRemoteMcp(host.id);
      setMcpSetups((m) => Object.fromEntries(Object.entries(m).filter(([id]) => id !== host.id)));
      setMessage(t("remote.mcp.revoked", { alias: host.alias }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setMcpBusy(null);
    }
  };

  const remove = async (host: RemoteHost) => {
    if (!(await ask(t("remote.confirmDelete", { alias: host.alias }), t("remote.delete")))) return;
    try {
      await deleteRemoteHost(host.id);
    } catch (e) {
      setError(errorText(e));
    }
    await refresh();
  };

  const draft = (): NewHost | null => {
    const port = Number(form.port);
    if (!form.alias.trim() || !form.hostname.trim() || !form.username.trim()) {
      setError(t("remote.form.missing"));
      return null;
    }
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      setError(t("remote.form.badPort"));
      return null;
    }
    if (form.authMethod === "key" && !form.key.trim()) {
      setError(t("remote.form.needKey"));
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
    try {
      await createRemoteHost(host);
      setForm(EMPTY_FORM);
      setMessage(t("remote.added", { alias: host.alias }));
    } catch (err) {
      setError(errorText(err));
    }
    await refresh();
  };

  const test = async () => {
    setError(null);
    setMessage(null);
    const host = draft();
    if (!host) return;
    setTesting(true);
    try {
      const r = await testConnection(host, secrets(host.authMethod));
      const found = r.tools.filter((x) => x.installed).map((x) => x.tool);
      setMessage(t("remote.testOk", { fingerprint: r.fingerprint, tools: found.join(", ") || "-" }));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setTesting(false);
    }
  };

  return (
    <div className="remote-view" data-testid="remote-view">
      <h1>{t("view.remote.title")}</h1>
      {error && <p role="alert">{error}</p>}
      {message && <p role="status">{message}</p>}
      <ul className="remote-hosts" data-testid="remote-hosts">
        {hosts.length === 0 && <li>{t("remote.none")}</li>}
        {hosts.map((h) => (
          <li key={h.id} data-testid={`remote-host-${h.alias}`}>
            <strong>{h.alias}</strong> {h.username}@{h.hostname}:{h.port} · {t(`remote.auth.${h.auth_method}`)} ·{" "}
            {connected[h.id] ? t("remote.state.on") : t("remote.state.off")}
            {h.known_host_fingerprint && <code className="fingerprint">{h.known_host_fingerprint}</code>}
            {connecting === h.id ? (
              <>
                <span role="progressbar" aria-label={t("remote.connecting")}>
                  {t("remote.connecting")}
                </span>
                <button type="button" onClick={() => void cancelConnect(h.id)}>
                  {t("remote.cancel")}
                </button>
              </>
            ) : connected[h.id] ? (
              <button type="button" onClick={() => void disconnect(h)}>
                {t("remote.disconnect")}
              </button>
            ) : (
              <button type="button" disabled={connecting !== null} onClick={() => void connect(h)}>
                {t("remote.connect")}
              </button>
            )}
            <button type="button" disabled={connecting === h.id} onClick={() => void remove(h)}>
              {t("remote.delete")}
            </button>
            {mcpOffered && connected[h.id] && (
              <span
                className="remote-mcp"
                role="group"
                aria-label={t("remote.mcp.title")}
                data-testid={`remote-mcp-${h.alias}`}
              >
                {t("remote.mcp.title")}:{" "}
                <button type="button" disabled={mcpBusy !== null} onClick={() => void enableMcp(h)}>
                  {mcpBusy === h.id ? t("remote.mcp.working") : t("remote.mcp.enable")}
                </button>
                <button type="button" disabled={mcpBusy !== null} onClick={() => void revokeMcp(h)}>
                  {t("remote.mcp.revoke")}
                </button>
                {mcpSetups[h.id] && (
                  <span>
                    {t("remote.mcp.state", { port: mcpSetups[h.id]!.remotePort, entry: mcpSetups[h.id]!.entryName })}
                  </span>
                )}
              </span>
            )}
          </li>
        ))}
      </ul>
      <label>
        {t("remote.secret")}
        <input
          type="password"
          autoComplete="off"
          value={secret}
          data-testid="remote-secret"
          onChange={(e) => setSecret(e.target.value)}
        />
      </label>
      <label>
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
        {t("remote.remember")}
      </label>
      <form onSubmit={(e) => void add(e)} data-testid="remote-form">
        <h2>{t("remote.add")}</h2>
        <label>
          {t("remote.form.alias")}
          <input value={form.alias} onChange={(e) => setForm({ ...form, alias: e.target.value })} />
        </label>
        <label>
          {t("remote.form.hostname")}
          <input value={form.hostname} onChange={(e) => setForm({ ...form, hostname: e.target.value })} />
        </label>
        <label>
          {t("remote.form.port")}
          <input inputMode="numeric" value={form.port} onChange={(e) => setForm({ ...form, port: e.target.value })} />
        </label>
        <label>
          {t("remote.form.username")}
          <input value={form.username} onChange={(e) => setForm({ ...form, username: e.target.value })} />
        </label>
        <label>
          {t("remote.form.auth")}
          <select
            value={form.authMethod}
            onChange={(e) => setForm({ ...form, authMethod: e.target.value as AuthMethod })}
          >
            <option value="key">{t("remote.auth.key")}</option>
            <option value="password">{t("remote.auth.password")}</option>
          </select>
        </label>
        {form.authMethod === "key" && (
          <label>
            {t("remote.form.key")}
            <input value={form.key} onChange={(e) => setForm({ ...form, key: e.target.value })} />
          </label>
        )}
        <button type="submit">{t("remote.add")}</button>
        <button type="button" disabled={testing} onClick={() => void test()}>
          {testing ? t("remote.testing") : t("remote.test")}
        </button>
      </form>
      {dialog}
    </div>
  );
}
