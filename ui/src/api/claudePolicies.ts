// Claude Code's behaviour switches in its user settings.json (artifacts, the
// online account's connectors), the dangerous-command guard, and the one-time
// notice that points the user at them.
import { invoke } from "../ipc/invoke";

/** What decided the artifact switch: the file, its older key, the environment, or nothing. */
export type ArtifactSource = "default" | "userSettings" | "legacyUserSettings" | "envVar";

export interface ArtifactPolicy {
  enabled: boolean;
  source: ArtifactSource;
  /** False when the environment decides: a change to the file would not show. */
  writable: boolean;
  settingsPath: string;
}

export interface ConnectorsPolicy {
  enabled: boolean;
  source: "default" | "userSettings";
  /** The environment variable that also gates the connectors is set. */
  envGatePresent: boolean;
  settingsPath: string;
}

export interface BehaviorNotice {
  shouldPrompt: boolean;
  version: string;
}

export function getArtifactPolicy(): Promise<ArtifactPolicy> {
  return invoke<ArtifactPolicy>("get_claude_artifact_policy");
}

export function setArtifactPolicy(allow: boolean): Promise<ArtifactPolicy> {
  return invoke<ArtifactPolicy>("set_claude_artifact_policy", { allow });
}

export function getConnectorsPolicy(): Promise<ConnectorsPolicy> {
  return invoke<ConnectorsPolicy>("get_claude_connectors_policy");
}

export function setConnectorsPolicy(allow: boolean): Promise<ConnectorsPolicy> {
  return invoke<ConnectorsPolicy>("set_claude_connectors_policy", { allow });
}

export function getBehaviorNotice(): Promise<BehaviorNotice> {
  return invoke<BehaviorNotice>("get_claude_behavior_notice");
}

export function dismissBehaviorNotice(version: string): Promise<void> {
  return invoke("dismiss_claude_behavior_notice", { version }).then(() => undefined);
}

export function isDangerGuardInstalled(): Promise<boolean> {
  return invoke<boolean>("is_danger_guard_installed");
}

export function installDangerGuard(): Promise<void> {
  return invoke("install_danger_guard").then(() => undefined);
}

export function uninstallDangerGuard(): Promise<void> {
  return invoke("uninstall_danger_guard").then(() => undefined);
}

/** The rows the behaviour section cannot work without. */
export const CLAUDE_POLICY_COMMANDS = [
  "get_claude_artifact_policy",
  "set_claude_artifact_policy",
  "get_claude_connectors_policy",
  "set_claude_connectors_policy",
  "get_claude_behavior_notice",
  "dismiss_claude_behavior_notice",
  "is_danger_guard_installed",
  "install_danger_guard",
  "uninstall_danger_guard",
] as const;
