// What the Sync view computes without the back end: the WebDAV form from the
// stored settings and back, the default scope, and which refusals need the user.
import { SCOPE_KEYS, type SyncScope, type WebDavTarget } from "./api";
import type { StoredSettings } from "../api/apiProfiles";
import type { SettingKey } from "../api/generated";

export const WEBDAV_KEYS = {
  url: "sync.webdavUrl",
  username: "sync.webdavUsername",
  password: "sync.webdavPassword",
  acceptInvalidCerts: "sync.webdavAcceptInvalidCerts",
  allowPlainHttp: "sync.webdavAllowPlainHttp",
} as const;

export function webdavFormFrom(settings: StoredSettings): WebDavTarget {
  return {
    url: settings[WEBDAV_KEYS.url] ?? "",
    username: settings[WEBDAV_KEYS.username] ?? "",
    password: settings[WEBDAV_KEYS.password] ?? "",
    // Skipping the certificate check is an explicit choice, never a default.
    acceptInvalidCerts: settings[WEBDAV_KEYS.acceptInvalidCerts] === "true",
    // Sending the password unencrypted over the network is an explicit choice too.
    allowPlainHttp: settings[WEBDAV_KEYS.allowPlainHttp] === "true",
  };
}

export function webdavSettingsOf(form: WebDavTarget): [SettingKey, string][] {
  return [
    [WEBDAV_KEYS.url, form.url.trim()],
    [WEBDAV_KEYS.username, form.username],
    [WEBDAV_KEYS.password, form.password],
    [WEBDAV_KEYS.acceptInvalidCerts, form.acceptInvalidCerts ? "true" : "false"],
    [WEBDAV_KEYS.allowPlainHttp, form.allowPlainHttp ? "true" : "false"],
  ];
}

/** Everything but the agent's login: credentials move only when asked for. */
export function defaultScope(): SyncScope {
  const scope = Object.fromEntries(SCOPE_KEYS.map((k) => [k, true])) as SyncScope;
  scope.claude_credentials = false;
  return scope;
}

export function anySelected(scope: SyncScope): boolean {
  return SCOPE_KEYS.some((k) => scope[k]);
}

/** An address the WebDAV commands can use: http or https with a host. */
export function validWebDavUrl(url: string): boolean {
  try {
    const u = new URL(url.trim());
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch {
    return false;
  }
}

/**
 * An address the password would cross the network to in clear: plain http to
 * anything but this machine. The back end refuses it unless the form says so.
 */
export function plainHttpToNetwork(url: string): boolean {
  try {
    const u = new URL(url.trim());
    return u.protocol === "http:" && !["127.0.0.1", "localhost", "[::1]"].includes(u.hostname.toLowerCase());
  } catch {
    return false;
  }
}

export type Refusal = "needPassword" | "downgrade" | "plainSecrets" | "plainHttp" | "other";

/** The coded refusals the view answers with a question rather than a message. */
export function refusalOf(e: unknown): Refusal {
  const code = (e as { code?: unknown } | null)?.code;
  if (code === "NEED_PASSWORD") return "needPassword";
  if (code === "PLAINTEXT_DOWNGRADE") return "downgrade";
  if (code === "PLAINTEXT_SECRETS") return "plainSecrets";
  if (code === "PLAIN_HTTP") return "plainHttp";
  return "other";
}
