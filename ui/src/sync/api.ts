// The sync: export and import of the workbench's data, the WebDAV folder, and sharing.
import { call, callVoid } from "../api/call";
import type * as gen from "../api/generated";

export const SCOPE_KEYS = [
  "settings",
  "api_profiles",
  "snippets",
  "sessions",
  "project_memories",
  "claude_config",
  "claude_settings",
  "claude_credentials",
] as const;
export type ScopeKey = (typeof SCOPE_KEYS)[number];
export type SyncScope = Record<ScopeKey, boolean>;
export type ImportMode = "overwrite" | "merge";

export type SyncPreview = gen.SyncPreview;

export type SyncImportResult = gen.SyncImportResult;

export type WebDavSyncInfo = gen.WebDavSyncInfo;

export interface WebDavTarget {
  url: string;
  username: string;
  password: string;
  acceptInvalidCerts: boolean;
  /** The user's explicit choice to send the password over plain http to a network address. */
  allowPlainHttp: boolean;
}

/** An empty password means "no password" to the back end; send it as absent. */
function password(p: string): string | undefined {
  return p === "" ? undefined : p;
}

export function getSyncPreview(): Promise<SyncPreview> {
  return call("get_sync_preview", {});
}

export function exportSyncData(scope: SyncScope, filePath: string, encryptionPassword: string): Promise<void> {
  return callVoid("export_sync_data", { scope, filePath, encryptionPassword: password(encryptionPassword) });
}

export function importSyncData(filePath: string, mode: ImportMode, encryptionPassword: string): Promise<SyncImportResult> {
  return call("import_sync_data", { filePath, mode, encryptionPassword: password(encryptionPassword) });
}

export function webdavTestConnection(t: WebDavTarget): Promise<void> {
  return callVoid("webdav_test_connection", { ...t });
}

export function webdavPreview(t: WebDavTarget, encryptionPassword: string): Promise<WebDavSyncInfo> {
  return call("webdav_preview", { ...t, encryptionPassword: password(encryptionPassword) });
}

export function webdavPush(
  t: WebDavTarget,
  scope: SyncScope,
  encryptionPassword: string,
  allowPlaintextOverwrite = false,
  allowPlaintextSecrets = false,
): Promise<void> {
  return callVoid("webdav_push", {
    ...t,
    scope,
    encryptionPassword: password(encryptionPassword),
    allowPlaintextOverwrite,
    allowPlaintextSecrets,
  });
}

export function webdavPull(t: WebDavTarget, mode: ImportMode, encryptionPassword: string): Promise<SyncImportResult> {
  return call("webdav_pull", { ...t, mode, encryptionPassword: password(encryptionPassword) });
}
