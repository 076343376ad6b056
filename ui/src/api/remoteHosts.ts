// Saved SSH hosts: the records, connecting and disconnecting, the connection
// test, the events of the automatic reconnect, and remote MCP access (the
// workbench's MCP endpoint offered to Claude Code on a connected host).
import type { SettingKey } from "./generated";
import { getSetting, setSetting } from "./settings";
import { call, callVoid } from "./call";
import { listen, type Unlisten } from "../ipc/events";
import type * as gen from "./generated";
import { installProgressEvent, type InstallProgressEvent } from "../agents/installProgress";

export type AuthMethod = "key" | "password" | "agent";
export type ProxyMode = "direct" | "url" | "local";

export interface RemoteHost {
  id: string;
  alias: string;
  hostname: string;
  port: number;
  username: string;
  auth_method: AuthMethod;
  private_key_path: string | null;
  known_host_fingerprint: string | null;
  remote_claude_path: string | null;
  remote_claude_version: string | null;
  remote_home_dir: string | null;
  detected_tools: string | null;
  use_tmux: boolean;
  proxy_url: string | null;
  use_local_proxy: boolean;
  tool_paths: string | null;
  last_connected_at: string | null;
  created_at: string;
  updated_at: string;
}

export type ToolDetection = gen.ToolDetection;

export interface RemoteEnvReport {
  homeDir: string;
  shell: string;
  fingerprint: string;
  fingerprintVerification: "match" | "unknown" | "mismatch";
  tools: ToolDetection[];
  distroId: string | null;
  distroFamily: string | null;
  isRoot: boolean;
  resolvedPath: string;
  loginShell: string;
  shellProbeMode: string;
  npmPrefix: string | null;
}

export interface NewHost {
  alias: string;
  hostname: string;
  port: number;
  username: string;
  authMethod: AuthMethod;
  privateKeyPath?: string;
}

export interface Secrets {
  password?: string;
  passphrase?: string;
}

/** The text the back end gives a connect the user stopped. */
export const CONNECT_CANCELLED = "__CONNECT_CANCELLED__";

export const REMOTE_HOST_COMMANDS = [
  "list_remote_hosts",
  "create_remote_host",
  "delete_remote_host",
  "connect_remote_host",
  "disconnect_remote_host",
  "cancel_remote_connect",
  "is_remote_host_connected",
  "test_remote_host_connection",
] as const;

export function listRemoteHosts(): Promise<RemoteHost[]> {
  return call("list_remote_hosts", {}) as Promise<RemoteHost[]>;
}

export function createRemoteHost(input: NewHost): Promise<string> {
  return call("create_remote_host", { input });
}

export function deleteRemoteHost(id: string): Promise<void> {
  return callVoid("delete_remote_host", { id });
}

export function setProxyMode(id: string, mode: ProxyMode, proxyUrl?: string): Promise<void> {
  return callVoid("set_remote_host_proxy_mode", { id, mode, proxyUrl });
}

/** Secrets are sent only when typed; an empty field means "use what the keyring remembers". */
export function connectRemoteHost(
  hostId: string,
  secrets: Secrets,
  options: { remember?: boolean; resetHostKey?: boolean } = {},
): Promise<RemoteEnvReport> {
  return (call("connect_remote_host", {
    input: {
      hostId,
      password: secrets.password || undefined,
      passphrase: secrets.passphrase || undefined,
      remember: options.remember ?? false,
      resetHostKey: options.resetHostKey ?? false,
    },
  }) as Promise<RemoteEnvReport>);
}

export function cancelConnect(hostId: string): Promise<void> {
  return callVoid("cancel_remote_connect", { hostId });
}

export function disconnectRemoteHost(hostId: string): Promise<void> {
  return callVoid("disconnect_remote_host", { hostId });
}

export function isRemoteHostConnected(hostId: string): Promise<boolean> {
  return call("is_remote_host_connected", { hostId });
}

export function testConnection(host: NewHost, secrets: Secrets): Promise<RemoteEnvReport> {
  return (call("test_remote_host_connection", {
    input: { ...host, password: secrets.password || undefined, passphrase: secrets.passphrase || undefined },
  }) as Promise<RemoteEnvReport>);
}

/** The automatic reconnect's course: the host id of each change. */
export function onConnectionChange(cb: (hostId: string, state: "lost" | "back" | "gone") => void): Unlisten {
  const offs = [
    listen<string>("remote-host-disconnected", (id) => cb(id, "lost")),
    listen<string>("remote-host-reconnected", (id) => cb(id, "back")),
    listen<string>("remote-host-reconnect-failed", (id) => cb(id, "gone")),
  ];
  return () => offs.forEach((off) => off());
}

/** What remote MCP access set up on a host: the port on the host's loopback address and the registration. */
export type RemoteMcpSetup = gen.RemoteMcpSetup;

export const REMOTE_MCP_COMMANDS = ["ensure_remote_mcp", "revoke_remote_mcp"] as const;

/** Forwards a port of the host to the workbench's MCP endpoint and registers it in the host's Claude Code. */
export function ensureRemoteMcp(hostId: string): Promise<RemoteMcpSetup> {
  return call("ensure_remote_mcp", { workspaceId: `remote:${hostId}` });
}

/** Removes the host's registration and its token (the forward ends with the connection). */
export function revokeRemoteMcp(hostId: string): Promise<void> {
  return callVoid("revoke_remote_mcp", { workspaceId: `remote:${hostId}` });
}

export const REMOTE_SOCKS_COMMANDS = ["ensure_remote_socks_proxy", "get_remote_socks_proxy_port"] as const;

/** Starts (once) the local SOCKS5 proxy whose connections leave from the host; its port on 127.0.0.1. */
export function ensureRemoteSocksProxy(hostId: string): Promise<number> {
  return call("ensure_remote_socks_proxy", { hostId });
}

/** The port of the host's running SOCKS5 proxy, or null when none runs. */
export function getRemoteSocksProxyPort(hostId: string): Promise<number | null> {
  return call("get_remote_socks_proxy_port", { hostId });
}

/** One entry of a host's directory over SFTP. */
export type SftpEntry = gen.SftpEntry;

export type SftpListing = gen.SftpListing;

export const REMOTE_SFTP_COMMANDS = ["sftp_list_dir", "sftp_make_dir", "sftp_rename", "sftp_chmod", "sftp_remove_file"] as const;

/** "" and "~" list the server's start directory (normally the user's home). */
export function sftpListDir(hostId: string, path: string): Promise<SftpListing> {
  return call("sftp_list_dir", { hostId, path });
}

export function sftpMakeDir(hostId: string, parentPath: string, name: string): Promise<string> {
  return call("sftp_make_dir", { hostId, parentPath, name });
}

export function sftpRename(hostId: string, path: string, newName: string): Promise<string> {
  return call("sftp_rename", { hostId, path, newName });
}

export function sftpChmod(hostId: string, path: string, mode: string): Promise<void> {
  return callVoid("sftp_chmod", { hostId, path, mode });
}

export const REMOTE_PREVIEW_COMMANDS = ["read_remote_file_as_data_url"] as const;

/** An image file of the host as a data URL (at most 8 MiB). */
export function readRemoteFileAsDataUrl(hostId: string, path: string): Promise<string> {
  return call("read_remote_file_as_data_url", { hostId, path });
}

export function sftpRemoveFile(hostId: string, path: string): Promise<void> {
  return callVoid("sftp_remove_file", { hostId, path });
}

/** One "sftp-transfer-progress" event: zero or more "running", then one final status. */
export interface TransferProgress {
  id: number;
  kind: "download" | "upload";
  name: string;
  transferred: number;
  total: number;
  status: "running" | "done" | "error" | "cancelled";
  error: string | null;
  target: string;
}

export const REMOTE_TRANSFER_COMMANDS = ["sftp_upload", "sftp_download", "sftp_transfer_cancel"] as const;

export function sftpDownload(hostId: string, remotePath: string, localDir: string): Promise<number> {
  return call("sftp_download", { hostId, remotePath, localDir });
}

export function sftpUpload(hostId: string, localPaths: string[], remoteDir: string): Promise<number[]> {
  return call("sftp_upload", { hostId, localPaths, remoteDir });
}

export function sftpTransferCancel(id: number): Promise<void> {
  return callVoid("sftp_transfer_cancel", { id });
}

export function onTransferProgress(cb: (p: TransferProgress) => void): Unlisten {
  return listen<TransferProgress>("sftp-transfer-progress", cb);
}

export const REMOTE_INSTALL_COMMANDS = ["install_remote_tool", "install_remote_nodejs"] as const;

/** Installs or upgrades an agent on a connected host (npm, or the vendor's script); answers its output or message. */
export function installRemoteTool(hostId: string, toolId: string, version?: string): Promise<string> {
  return call("install_remote_tool", version ? { hostId, toolId, version } : { hostId, toolId });
}

/** Installs Node.js and npm with the host's package manager; answers the command's output. */
export function installRemoteNodejs(hostId: string, distroFamily: string, isRoot: boolean): Promise<string> {
  return call("install_remote_nodejs", { hostId, distroFamily, isRoot });
}

/** The setting that names where the Debian and RHEL families' Node.js setup script is fetched from. */
export const NODE_SETUP_BASE_SETTING = "ssh.nodeSetupScriptBaseUrl" satisfies SettingKey;

/** The stored address of the Node.js setup script ("" when none is set). */
export async function getNodeSetupBase(): Promise<string> {
  return (await getSetting(NODE_SETUP_BASE_SETTING)) ?? "";
}

export function setNodeSetupBase(url: string): Promise<void> {
  return setSetting(NODE_SETUP_BASE_SETTING, url);
}

/**
 * The progress of the installs running on hosts, as it arrives: the
 * installer's lines with the step each marks, the host's output with none.
 */
export function onRemoteInstallProgress(cb: (event: InstallProgressEvent) => void): Unlisten {
  return listen<unknown>("remote-install-progress", (payload) => {
    const event = installProgressEvent(payload);
    if (event) cb(event);
  });
}
