// The sync: export and import of the workbench's data, the WebDAV folder, and sharing.
import { invoke } from "../ipc/invoke";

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

export interface SyncPreview {
  settings_count: number;
  api_profiles_count: number;
  snippets_count: number;
  sessions_count: number;
  memories_count: number;
  has_claude_config: boolean;
  has_claude_settings: boolean;
  has_claude_credentials: boolean;
}

export interface SyncImportResult {
  settings_count: number;
  api_profiles_count: number;
  snippets_count: number;
  sessions_count: number;
  memories_count: number;
  claude_config_restored: boolean;
  claude_settings_restored: boolean;
  claude_credentials_restored: boolean;
  /** Imported settings left out: those only this computer sets. */
  settings_skipped?: string[];
}

export interface WebDavSyncInfo {
  device_name: string;
  exported_at: string;
  app_version: string;
  is_encrypted: boolean;
}

export interface WebDavTarget {
  url: string;
  username: string;
  password: string;
  acceptInvalidCerts: boolean;
}

/** An empty password means "no password" to the back end; send it as absent. */
function password(p: string): string | undefined {
  return p === "" ? undefined : p;
}

export function getSyncPreview(): Promise<SyncPreview> {
  return invoke<SyncPreview>("get_sync_preview", {});
}

export function exportSyncData(scope: SyncScope, filePath: string, encryptionPassword: string): Promise<void> {
  return invoke<void>("export_sync_data", { scope, filePath, encryptionPassword: password(encryptionPassword) });
}

export function importSyncData(filePath: string, mode: ImportMode, encryptionPassword: string): Promise<SyncImportResult> {
  return invoke<SyncImportResult>("import_sync_data", { filePath, mode, encryptionPassword: password(encryptionPassword) });
}

export function webdavTestConnection(t: WebDavTarget): Promise<void> {
  return invoke<void>("webdav_test_connection", { ...t });
}

export function webdavPreview(t: WebDavTarget, encryptionPassword: string): Promise<WebDavSyncInfo> {
  return invoke<WebDavSyncInfo>("webdav_preview", { ...t, encryptionPassword: password(encryptionPassword) });
}

export function webdavPush(
  t: WebDavTarget,
  scope: SyncScope,
  encryptionPassword: string,
  allowPlaintextOverwrite = false,
): Promise<void> {
  return invoke<void>("webdav_push", {
    ...t,
    scope,
    encryptionPassword: password(encryptionPassword),
    allowPlaintextOverwrite,
  });
}

export function webdavPull(t: WebDavTarget, mode: ImportMode, encryptionPassword: string): Promise<SyncImportResult> {
  return invoke<SyncImportResult>("webdav_pull", { ...t, mode, encryptionPassword: password(encryptionPassword) });
}
