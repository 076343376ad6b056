import { useCallback, useEffect, useState } from "react";
import {
  auditLog,
  cancelPairSessions,
  clearAuditLog,
  deleteDevice,
  localAddresses,
  onGatewayChange,
  pairedDevices,
  isLoopbackUrl,
  publicUrl,
  remoteStatus,
  renameDevice,
  revokeDevice,
  runSecurityAudit,
  startPairSession,
  startRemoteServer,
  stopRemoteServer,
  type AuditRow,
  type LocalAddress,
  type PairSession,
  type PairedDevice,
  type RemoteStatus,
  type SecurityAuditReport,
} from "../api/gateway";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { QrCode } from "./QrCode";

const LOOPBACK = "127.0.0.1";
const ALL_IPV4 = "0.0.0.0";
const ALL = "::";

/** Phones: the gateway's server, pairing by PIN and QR code, the paired devices, the audit log and the security self-check. */
export function PhonesView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [addresses, setAddresses] = useState<LocalAddress[]>([]);
  const [host, setHost] = useState(LOOPBACK);
  const [port, setPort] = useState("8765");
  const [basePath, setBasePath] = useState("");
  const [token, setToken] = useState("");
  const [pairing, setPairing] = useState<PairSession | null>(null);
  // The address the code carries: one of this computer only reaches no phone.
  const [pairedUrl, setPairedUrl] = useState<string | null>(null);
  const [left, setLeft] = useState(0);
  const [devices, setDevices] = useState<PairedDevice[]>([]);
  const [audit, setAudit] = useState<AuditRow[]>([]);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [checkUrl, setCheckUrl] = useState("");
  const [report, setReport] = useState<SecurityAuditReport | null>(null);

  const refresh = useCallback(async () => {
    const [s, d, a] = await Promise.all([remoteStatus(), pairedDevices(), auditLog(100)]);
    setStatus(s);
    setDevices(d);
    setAudit(a);
  }, []);

  useEffect(() => {
    refresh().catch((e) => setError(errorText(e)));
    localAddresses().then(setAddresses).catch(() => undefined);
    return onGatewayChange((event) => {
      if (event === "remote:device-paired") setPairing(null);
      refresh().catch(() => undefined);
    });
  }, [refresh, errorText]);

  useEffect(() => {
    if (!pairing) return;
    const until = Date.now() + pairing.expires_in_secs * 1000;
    setLeft(pairing.expires_in_secs);
    const timer = setInterval(() => {
      const s = Math.max(0, Math.round((until - Date.now()) / 1000));
      setLeft(s);
      if (s === 0) setPairing(null);
    }, 500);
    return () => clearInterval(timer);
  }, [pairing]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const running = status?.running === true;
  const portNumber = Number(port);
  const portValid = Number.isInteger(portNumber) && portNumber > 0 && portNumber < 65536;

  const start = () =>
    run(async () => {
      setStatus(await startRemoteServer(portNumber, host, basePath.trim() || null, token.trim() || null));
    });
  const stop = () =>
    run(async () => {
      setPairing(null);
      setStatus(await stopRemoteServer());
    });
  const pair = () =>
    run(async () => {
      const url = publicUrl(status?.host ?? host, status?.port ?? portNumber, status?.base_path ?? "", addresses);
      setPairing(await startPairSession(url));
      setPairedUrl(url);
    });
  const cancelPair = () =>
    run(async () => {
      await cancelPairSessions();
      setPairing(null);
    });
  const act = (work: () => Promise<unknown>) =>
    run(async () => {
      await work();
      await refresh();
    });

  const check = () =>
    run(async () => {
      setReport(await runSecurityAudit(checkUrl.trim() || null));
    });

  const hostChoices: { value: string; label: string }[] = [
    { value: LOOPBACK, label: t("phones.host.loopback") },
    ...addresses.map((a) => ({ value: a.ip, label: `${a.ip} · ${a.interface} · ${addressKind(a, t)}` })),
    { value: ALL_IPV4, label: t("phones.host.allIpv4") },
    { value: ALL, label: t("phones.host.all") },
  ];

  return (
    <div className="phones-view" data-testid="phones-view">
      <h1>{t("view.phones.title")}</h1>
      {error && <p role="alert">{error}</p>}

      <section aria-labelledby="phones-server">
        <h2 id="phones-server">{t("phones.server")}</h2>
        <p data-testid="phones-status">
          {running
            ? t("phones.running", { host: status?.host ?? "", port: String(status?.port ?? ""), base: status?.base_path ?? "" })
            : t("phones.stopped")}
        </p>
        <p className="phones-notice" data-testid="phones-plain-http">{t("phones.plainHttp")}</p>
        <label>
          {t("phones.host")}
          <select value={host} disabled={running || busy} onChange={(e) => setHost(e.target.value)} data-testid="phones-host">
            {hostChoices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        {host !== LOOPBACK && <p className="phones-notice" data-testid="phones-exposed">{t("phones.exposed")}</p>}
        <label>
          {t("phones.port")}
          <input value={port} disabled={running || busy} inputMode="numeric" onChange={(e) => setPort(e.target.value)} data-testid="phones-port" />
        </label>
        <label>
          {t("phones.basePath")}
          <input value={basePath} disabled={running || busy} placeholder="/gw" onChange={(e) => setBasePath(e.target.value)} data-testid="phones-base-path" />
        </label>
        <label>
          {t("phones.token")}
          <input type="password" autoComplete="off" value={token} disabled={running || busy} onChange={(e) => setToken(e.target.value)} data-testid="phones-token" />
        </label>
        {running ? (
          <button type="button" disabled={busy} onClick={stop} data-testid="phones-stop">
            {t("phones.stop")}
          </button>
        ) : (
          <button type="button" disabled={busy || !portValid} onClick={start} data-testid="phones-start">
            {t("phones.start")}
          </button>
        )}
      </section>

      <section aria-labelledby="phones-pair">
        <h2 id="phones-pair">{t("phones.pair")}</h2>
        {!pairing ? (
          <button type="button" disabled={busy || !running} onClick={pair} data-testid="phones-pair-start">
            {t("phones.pair.start")}
          </button>
        ) : (
          <div data-testid="phones-pairing">
            <p>
              {t("phones.pair.pin")} <strong data-testid="phones-pin">{pairing.pin}</strong>
            </p>
            {pairing.qr_payload && <QrCode text={pairing.qr_payload} label={t("phones.pair.qr")} />}
            {isLoopbackUrl(pairedUrl ?? "") && (
              <p role="alert" className="form-error" data-testid="phones-loopback">
                {t("phones.pair.loopback", { url: pairedUrl ?? "" })}
              </p>
            )}
            <p data-testid="phones-expires">{t("phones.pair.expires", { seconds: String(left) })}</p>
            <button type="button" disabled={busy} onClick={cancelPair} data-testid="phones-pair-cancel">
              {t("phones.pair.cancel")}
            </button>
          </div>
        )}
      </section>

      <section aria-labelledby="phones-devices">
        <h2 id="phones-devices">{t("phones.devices")}</h2>
        {devices.length === 0 ? (
          <p data-testid="phones-no-devices">{t("phones.devices.none")}</p>
        ) : (
          <table data-testid="phones-devices">
            <thead>
              <tr>
                <th>{t("phones.device.name")}</th>
                <th>{t("phones.device.pairedAt")}</th>
                <th>{t("phones.device.lastSeen")}</th>
                <th>{t("phones.device.status")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {devices.map((d) => (
                <tr key={d.device_id} data-testid={`phones-device-${d.device_id}`}>
                  <td>
                    {renaming?.id === d.device_id ? (
                      <input
                        value={renaming.name}
                        maxLength={64}
                        onChange={(e) => setRenaming({ id: d.device_id, name: e.target.value })}
                        data-testid="phones-rename-input"
                      />
                    ) : (
                      d.name
                    )}
                  </td>
                  <td>{d.paired_at}</td>
                  <td>{d.last_seen_at ?? "—"}</td>
                  <td>{d.status === "active" ? t("phones.device.active") : t("phones.device.revoked")}</td>
                  <td>
                    {renaming?.id === d.device_id ? (
                      <>
                        <button
                          type="button"
                          disabled={busy}
                          onClick={() => act(() => renameDevice(d.device_id, renaming.name)).then(() => setRenaming(null))}
                          data-testid="phones-rename-save"
                        >
                          {t("phones.device.save")}
                        </button>
                        <button type="button" onClick={() => setRenaming(null)}>
                          {t("phones.pair.cancel")}
                        </button>
                      </>
                    ) : (
                      <button type="button" disabled={busy} onClick={() => setRenaming({ id: d.device_id, name: d.name })} data-testid="phones-rename">
                        {t("phones.device.rename")}
                      </button>
                    )}
                    {d.status === "active" ? (
                      <button type="button" disabled={busy} onClick={() => act(() => revokeDevice(d.device_id))} data-testid="phones-revoke">
                        {t("phones.device.revoke")}
                      </button>
                    ) : (
                      <button type="button" disabled={busy} onClick={() => act(() => deleteDevice(d.device_id))} data-testid="phones-delete">
                        {t("phones.device.delete")}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      <section aria-labelledby="phones-check">
        <h2 id="phones-check">{t("phones.check")}</h2>
        <label>
          {t("phones.check.publicUrl")}
          <input
            value={checkUrl}
            placeholder="https://phone.example.org"
            onChange={(e) => setCheckUrl(e.target.value)}
            data-testid="phones-check-url"
          />
        </label>
        <button type="button" disabled={busy} onClick={check} data-testid="phones-check-run">
          {t("phones.check.run")}
        </button>
        {report && (
          <div data-testid="phones-check-report" data-overall={report.overall}>
            <p data-testid="phones-check-overall">
              {t("phones.check.overall", {
                level: t(`phones.check.level.${report.overall}`),
                pass: String(report.summary.pass),
                warn: String(report.summary.warn),
                fail: String(report.summary.fail),
                at: report.generated_at,
              })}
            </p>
            <table>
              <tbody>
                {report.items.map((item) => (
                  <tr key={item.id} data-level={item.level} data-testid={`phones-check-${item.id}`}>
                    <td className="phones-check-level">{t(`phones.check.level.${item.level}`)}</td>
                    <td>{item.title}</td>
                    <td>{item.summary}</td>
                    <td className="phones-check-detail">{item.detail ?? ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </section>

      <section aria-labelledby="phones-audit">
        <h2 id="phones-audit">{t("phones.audit")}</h2>
        <button type="button" disabled={busy || audit.length === 0} onClick={() => act(clearAuditLog)} data-testid="phones-audit-clear">
          {t("phones.audit.clear")}
        </button>
        {audit.length === 0 ? (
          <p data-testid="phones-audit-empty">{t("phones.audit.none")}</p>
        ) : (
          <table data-testid="phones-audit">
            <tbody>
              {audit.map((row) => (
                <tr key={row.id} data-status={row.status}>
                  <td>{row.ts}</td>
                  <td>{row.ip}</td>
                  <td>{row.action}</td>
                  <td>{row.target ?? ""}</td>
                  <td>{row.status}</td>
                  <td>{row.detail ?? ""}</td>
                  <td>{row.device_id ? devices.find((d) => d.device_id === row.device_id)?.name ?? row.device_id : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}

/** What kind of address a listening choice is, from its family and scope (the back end's label when unknown). */
function addressKind(a: LocalAddress, t: Translate): string {
  const key = `phones.address.${a.family}.${a.scope}`;
  return ADDRESS_KINDS.has(key) ? t(key as MessageKey) : a.label;
}
const ADDRESS_KINDS = new Set(["phones.address.ipv4.private", "phones.address.ipv4.cgnat", "phones.address.ipv4.public",
  "phones.address.ipv6.private", "phones.address.ipv6.public"]);
