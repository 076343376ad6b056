// The phone gateway: its server, the machine's addresses, pairing, paired devices and the audit log.
import { call } from "./call";
import { listen, listenEvent, type Unlisten } from "../ipc/events";
import type * as gen from "./generated";

export type RemoteStatus = gen.RemoteStatus;

export interface LocalAddress {
  interface: string;
  ip: string;
  family: "ipv4" | "ipv6";
  scope: "private" | "public" | "cgnat";
  label: string;
}

export type PairSession = gen.PairSessionInfo;

export interface PairedDevice {
  device_id: string;
  name: string;
  token_hash: string;
  paired_at: string;
  last_seen_at: string | null;
  status: "active" | "revoked" | string;
}

export type AuditRow = gen.RemoteAuditLog;

export const GATEWAY_COMMANDS = [
  "start_remote_server",
  "stop_remote_server",
  "get_remote_status",
  "list_local_addresses",
  "start_pair_session",
  "cancel_pair_sessions",
  "list_paired_devices",
  "revoke_paired_device",
  "delete_paired_device",
  "rename_paired_device",
  "list_remote_audit_log",
  "clear_remote_audit_log",
  "run_security_audit",
  "remote_chat_bridge_result",
] as const;

export const remoteStatus = () => call("get_remote_status", {});
export const startRemoteServer = (port: number, host: string | null, basePath: string | null, token: string | null) =>
  call("start_remote_server", { port, host, basePath, token });
export const stopRemoteServer = () => call("stop_remote_server", {});
export const localAddresses = () => (call("list_local_addresses", {}) as Promise<LocalAddress[]>);
export const startPairSession = (publicUrl: string | null) => call("start_pair_session", { publicUrl });
export const cancelPairSessions = () => (call("cancel_pair_sessions", {}) as Promise<null>);
export const pairedDevices = () => (call("list_paired_devices", {}) as Promise<PairedDevice[]>);
export const revokeDevice = (deviceId: string) => call("revoke_paired_device", { deviceId });
export const deleteDevice = (deviceId: string) => call("delete_paired_device", { deviceId });
export const renameDevice = (deviceId: string, newName: string) => call("rename_paired_device", { deviceId, newName });
export const auditLog = (limit?: number) => call("list_remote_audit_log", { limit: limit ?? null });
export const clearAuditLog = () => call("clear_remote_audit_log", {});

export type CheckLevel = "pass" | "warn" | "fail" | "info";
export interface SecurityCheckItem {
  id: string;
  title: string;
  level: CheckLevel;
  summary: string;
  detail: string | null;
}
export interface SecurityAuditReport {
  generated_at: string;
  overall: "pass" | "warn" | "fail";
  items: SecurityCheckItem[];
  summary: { pass: number; warn: number; fail: number };
}
export const runSecurityAudit = (publicUrl: string | null) => (call("run_security_audit", { publicUrl }) as Promise<SecurityAuditReport>);

/** The main window's answer to a phone's prompt or interrupt (only the main window may answer). */
export const chatBridgeResult = (reqId: string, ok: boolean, detail: string | null) =>
  call("remote_chat_bridge_result", { reqId, ok, detail });

/** Calls `cb` whenever something the Phones view shows may have changed. */
export function onGatewayChange(cb: (event: string) => void): Unlisten {
  const names = [
    "remote:audit-log",
    "remote:device-paired",
    "remote:device-revoked",
    "remote:status-tick",
    "remote:emergency-stopped",
    "remote:auth-lockout",
  ];
  const offs = names.map((name) => listen(name, () => cb(name)));
  return () => offs.forEach((off) => off());
}

/** What a phone did that the desktop shows while it happens. */
export type PhoneActivity =
  | { kind: "upload"; name: string; path: string }
  | { kind: "prompt"; pty: number; text: string }
  | { kind: "key"; pty: number; key: string }
  | { kind: "session"; id: string };

/** Calls `cb` for each upload, typing, key press and new session a phone makes. */
export function onPhoneActivity(cb: (a: PhoneActivity) => void): Unlisten {
  const offs = [
    listenEvent("mobile-attachment-received", (e) => cb({ kind: "upload", name: e.original || e.filename, path: e.path })),
    listenEvent("remote:prompt-from-mobile", (e) => cb({ kind: "prompt", pty: e.pty_id, text: e.text + (e.truncated ? "…" : "") })),
    listenEvent("remote:key-from-mobile", (e) => cb({ kind: "key", pty: e.pty_id, key: e.key })),
    listenEvent("remote:session-created", (id) => cb({ kind: "session", id })),
  ];
  return () => offs.forEach((off) => off());
}

/** Whether an address names this computer only (127.0.0.0/8, ::1, localhost): no phone can reach it. */
export function isLoopbackUrl(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  return host === "localhost" || host === "[::1]" || host === "::1" || /^127(\.\d{1,3}){3}$/.test(host);
}

/** The address a phone uses: the chosen host (a concrete address for "all interfaces"), the port and the base path. */
export function publicUrl(host: string, port: number, basePath: string, addresses: readonly LocalAddress[]): string {
  let h = host;
  if (h === "0.0.0.0" || h === "::" || h === "") h = addresses[0]?.ip ?? "127.0.0.1";
  if (h.includes(":") && !h.startsWith("[")) h = `[${h}]`;
  return `http://${h}:${port}${basePath}`;
}
