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
import { Button, Field, FormError, FormSection } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { QrCode } from "./QrCode";

const LOOPBACK = "127.0.0.1";
// The names the view's works run under.
const SERVER = "server";
const PAIRING = "pairing";
const CHECK = "check";
const AUDIT = "audit";
const deviceWork = (id: string) => `device:${id}`;
const ALL_IPV4 = "0.0.0.0";
const ALL = "::";

/** Phones: the gateway's server, pairing by PIN and QR code, the paired devices, the audit log and the security self-check. */
export function PhonesView() {
  const { t } = useI18n();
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
  // Each control waits only for its own work: the server's start or stop, the
  // pairing, the self-check, the audit log, a device (by its id). A status the
  // gateway reports while the start is still answering may show "running"
  // before that work ends, and the pairing must be usable then.
  const { error, run, read, busyWith } = useGuardedRun();
  const [checkUrl, setCheckUrl] = useState("");
  const [report, setReport] = useState<SecurityAuditReport | null>(null);

  const refresh = useCallback(async () => {
    const [s, d, a] = await Promise.all([remoteStatus(), pairedDevices(), auditLog(100)]);
    setStatus(s);
    setDevices(d);
    setAudit(a);
  }, []);

  useEffect(() => {
    void read(refresh);
    localAddresses().then(setAddresses).catch(() => undefined);
    return onGatewayChange((event) => {
      if (event === "remote:device-paired") setPairing(null);
      refresh().catch(() => undefined);
    });
  }, [refresh, read]);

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

  const running = status?.running === true;
  const portNumber = Number(port);
  const portValid = Number.isInteger(portNumber) && portNumber > 0 && portNumber < 65536;

  const serverBusy = busyWith(SERVER);
  const start = () =>
    run(async () => {
      setStatus(await startRemoteServer(portNumber, host, basePath.trim() || null, token.trim() || null));
    }, SERVER);
  const stop = () =>
    run(async () => {
      setPairing(null);
      setStatus(await stopRemoteServer());
    }, SERVER);
  const pair = () =>
    run(async () => {
      const url = publicUrl(status?.host ?? host, status?.port ?? portNumber, status?.base_path ?? "", addresses);
      setPairing(await startPairSession(url));
      setPairedUrl(url);
    }, PAIRING);
  const cancelPair = () =>
    run(async () => {
      await cancelPairSessions();
      setPairing(null);
    }, PAIRING);
  /** A work on a device or the audit log, the lists read again after it. */
  const act = (name: string, work: () => Promise<unknown>) =>
    run(async () => {
      await work();
      await refresh();
    }, name);

  const check = () =>
    run(async () => {
      setReport(await runSecurityAudit(checkUrl.trim() || null));
    }, CHECK);

  const hostChoices: { value: string; label: string }[] = [
    { value: LOOPBACK, label: t("phones.host.loopback") },
    ...addresses.map((a) => ({ value: a.ip, label: `${a.ip} · ${a.interface} · ${addressKind(a, t)}` })),
    { value: ALL_IPV4, label: t("phones.host.allIpv4") },
    { value: ALL, label: t("phones.host.all") },
  ];

  return (
    <div className="phones-view" data-testid="phones-view">
      <h1>{t("view.phones.title")}</h1>
      <FormError text={error} />

      <FormSection id="phones-server" title={t("phones.server")}>
        <p data-testid="phones-status">
          {running
            ? t("phones.running", { host: status?.host ?? "", port: String(status?.port ?? ""), base: status?.base_path ?? "" })
            : t("phones.stopped")}
        </p>
        <p className="phones-notice" data-testid="phones-plain-http">{t("phones.plainHttp")}</p>
        <Field id="phones-host" label={t("phones.host")}>
          <select id="phones-host" value={host} disabled={running || serverBusy} onChange={(e) => setHost(e.target.value)} data-testid="phones-host">
            {hostChoices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </Field>
        {host !== LOOPBACK && <p className="phones-notice" data-testid="phones-exposed">{t("phones.exposed")}</p>}
        <Field id="phones-port" label={t("phones.port")}>
          <input id="phones-port" value={port} disabled={running || serverBusy} inputMode="numeric" onChange={(e) => setPort(e.target.value)} data-testid="phones-port" />
        </Field>
        <Field id="phones-base-path" label={t("phones.basePath")}>
          <input id="phones-base-path" value={basePath} disabled={running || serverBusy} placeholder="/gw" onChange={(e) => setBasePath(e.target.value)} data-testid="phones-base-path" />
        </Field>
        <Field id="phones-token" label={t("phones.token")}>
          <input id="phones-token" type="password" autoComplete="off" value={token} disabled={running || serverBusy} onChange={(e) => setToken(e.target.value)} data-testid="phones-token" />
        </Field>
        {running ? (
          <Button disabled={serverBusy} onClick={stop} data-testid="phones-stop">
            {t("phones.stop")}
          </Button>
        ) : (
          <Button variant="primary" disabled={serverBusy || !portValid} onClick={start} data-testid="phones-start">
            {t("phones.start")}
          </Button>
        )}
      </FormSection>

      <FormSection id="phones-pair" title={t("phones.pair")}>
        {!pairing ? (
          <Button variant="primary" disabled={busyWith(PAIRING) || !running} onClick={pair} data-testid="phones-pair-start">
            {t("phones.pair.start")}
          </Button>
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
            <Button disabled={busyWith(PAIRING)} onClick={cancelPair} data-testid="phones-pair-cancel">
              {t("phones.pair.cancel")}
            </Button>
          </div>
        )}
      </FormSection>

      <FormSection id="phones-devices" title={t("phones.devices")}>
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
                        aria-label={t("phones.device.name")}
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
                        <Button
                          variant="primary"
                          disabled={busyWith(deviceWork(d.device_id))}
                          onClick={() => act(deviceWork(d.device_id), () => renameDevice(d.device_id, renaming.name)).then(() => setRenaming(null))}
                          data-testid="phones-rename-save"
                        >
                          {t("phones.device.save")}
                        </Button>
                        <Button onClick={() => setRenaming(null)}>{t("phones.pair.cancel")}</Button>
                      </>
                    ) : (
                      <Button disabled={busyWith(deviceWork(d.device_id))} onClick={() => setRenaming({ id: d.device_id, name: d.name })} data-testid="phones-rename">
                        {t("phones.device.rename")}
                      </Button>
                    )}
                    {d.status === "active" ? (
                      <Button variant="danger" disabled={busyWith(deviceWork(d.device_id))} onClick={() => act(deviceWork(d.device_id), () => revokeDevice(d.device_id))} data-testid="phones-revoke">
                        {t("phones.device.revoke")}
                      </Button>
                    ) : (
                      <Button variant="danger" disabled={busyWith(deviceWork(d.device_id))} onClick={() => act(deviceWork(d.device_id), () => deleteDevice(d.device_id))} data-testid="phones-delete">
                        {t("phones.device.delete")}
                      </Button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </FormSection>

      <FormSection id="phones-check" title={t("phones.check")}>
        <Field id="phones-check-url" label={t("phones.check.publicUrl")}>
          <input
            id="phones-check-url"
            value={checkUrl}
            placeholder="https://phone.example.org"
            onChange={(e) => setCheckUrl(e.target.value)}
            data-testid="phones-check-url"
          />
        </Field>
        <Button disabled={busyWith(CHECK)} onClick={check} data-testid="phones-check-run">
          {t("phones.check.run")}
        </Button>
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
      </FormSection>

      <FormSection
        id="phones-audit"
        title={t("phones.audit")}
        actions={
          <Button disabled={busyWith(AUDIT) || audit.length === 0} onClick={() => act(AUDIT, clearAuditLog)} data-testid="phones-audit-clear">
            {t("phones.audit.clear")}
          </Button>
        }
      >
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
      </FormSection>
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
