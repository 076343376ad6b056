// Claude Code's behaviour switches in its user settings.json (artifacts, the
// online account's connectors), the dangerous-command guard, and the one-time
// notice that points the user at them.
import { call } from "../api/call";
import type * as gen from "../api/generated";

/** What decided the artifact switch: the file, its older key, the environment, or nothing. */
export type ArtifactSource = "default" | "userSettings" | "legacyUserSettings" | "envVar";

export type ArtifactPolicy = gen.ArtifactPolicy;

export interface ConnectorsPolicy {
  enabled: boolean;
  source: "default" | "userSettings";
  /** The environment variable that also gates the connectors is set. */
  envGatePresent: boolean;
  settingsPath: string;
}

export type BehaviorNotice = gen.BehaviorNotice;

export function getArtifactPolicy(): Promise<ArtifactPolicy> {
  return call("get_claude_artifact_policy");
}

export function setArtifactPolicy(allow: boolean): Promise<ArtifactPolicy> {
  return call("set_claude_artifact_policy", { allow });
}

export function getConnectorsPolicy(): Promise<ConnectorsPolicy> {
  return call("get_claude_connectors_policy") as Promise<ConnectorsPolicy>;
}

export function setConnectorsPolicy(allow: boolean): Promise<ConnectorsPolicy> {
  return call("set_claude_connectors_policy", { allow }) as Promise<ConnectorsPolicy>;
}

export function getBehaviorNotice(): Promise<BehaviorNotice> {
  return call("get_claude_behavior_notice");
}

export function dismissBehaviorNotice(version: string): Promise<void> {
  return call("dismiss_claude_behavior_notice", { version }).then(() => undefined);
}

export function isDangerGuardInstalled(): Promise<boolean> {
  return call("is_danger_guard_installed");
}

export function installDangerGuard(): Promise<void> {
  return call("install_danger_guard").then(() => undefined);
}

export function uninstallDangerGuard(): Promise<void> {
  return call("uninstall_danger_guard").then(() => undefined);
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
