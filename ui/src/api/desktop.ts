// Desktop integration: notification channels, their test send and the two
// switches, keep-awake, and the figures of the memory view.
import { invoke } from "../ipc/invoke";

export const CHANNEL_KINDS = ["dingtalk", "wework", "feishu", "slack", "generic", "email"] as const;
export type ChannelKind = (typeof CHANNEL_KINDS)[number];

export const CHANNEL_EVENTS = [
  "answer_done",
  "session_error",
  "long_running",
  "idle_waiting_input",
  "quota_recovered",
  "quota_low",
  "quota_credential",
] as const;
export type ChannelEvent = (typeof CHANNEL_EVENTS)[number];

/** Six bullets: the back end's stand-in for a stored e-mail password. */
export const SECRET_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022";

export interface NotificationConfig {
  id: number;
  name: string;
  provider: string;
  webhook_url: string;
  secret: string;
  enabled: boolean;
  events: string[];
  long_running_threshold: number;
  template: string;
  created_at: string;
  updated_at: string;
}

export interface ChannelInput {
  name: string;
  provider: string;
  webhook_url: string;
  secret: string;
  enabled: boolean;
  events: string[];
  long_running_threshold: number;
  template: string;
}

export interface NotificationSendResult {
  ok: boolean;
  status: number | null;
  elapsed_ms: number;
  error: string | null;
}

export const listChannels = () => invoke<NotificationConfig[]>("list_notifications");
export const createChannel = (input: ChannelInput) => invoke<NotificationConfig>("create_notification", { input });
export const updateChannel = (id: number, input: Partial<ChannelInput>) =>
  invoke<null>("update_notification", { id, input });
export const deleteChannel = (id: number) => invoke<boolean>("delete_notification", { id });
/** Sends the fixed test message through the channel as it stands in the form (saved or not). */
export const testChannel = (config: NotificationConfig) => invoke<NotificationSendResult>("test_notification", { config });

export interface NotificationSwitches {
  enabled: boolean;
  desktop: boolean;
}

/** The master switch (off unless stored "true") and the desktop switch (on unless stored otherwise). */
export async function notificationSwitches(): Promise<NotificationSwitches> {
  const all = await invoke<Record<string, string>>("get_all_settings");
  return {
    enabled: all["notifications_enabled"] === "true",
    desktop: (all["notifications_desktop"] ?? "true") === "true",
  };
}

export const setNotificationSwitch = (which: keyof NotificationSwitches, on: boolean) =>
  invoke<null>("set_setting", {
    key: which === "enabled" ? "notifications_enabled" : "notifications_desktop",
    value: on ? "true" : "false",
  });

export interface MemoryInfo {
  available_memory: number;
  total_memory: number;
  usage_percent: number;
}

export interface ProcessGroup {
  name: string;
  count: number;
  commitMb: number;
  workingSetMb: number;
  pids: number[];
  windowTitles: string[];
  blockedCount: number;
  risky: boolean;
}

export interface ReclaimCandidates {
  groups: ProcessGroup[];
  ownCommitMb: number;
  ownProcessCount: number;
  shell: { count: number; commitMb: number; estimatedFreeMb: number } | null;
}

export const memoryInfo = () => invoke<MemoryInfo>("get_memory_info");
export const reclaimCandidates = (minMb?: number) =>
  invoke<ReclaimCandidates>("list_reclaim_candidates", { minMb: minMb ?? null });
