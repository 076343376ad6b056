// Desktop integration: notification channels, their test send and the two
// switches, keep-awake, and the figures of the memory view.
import type { SettingKey } from "../api/generated";
import { getSetting, setSetting } from "../api/settings";
import { call } from "../api/call";
import type * as gen from "../api/generated";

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

export type NotificationConfig = gen.NotificationConfig;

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

export type NotificationSendResult = gen.NotificationSendResult;

export const listChannels = () => call("list_notifications");
export const createChannel = (input: ChannelInput) => call("create_notification", { input });
export const updateChannel = (id: number, input: Partial<ChannelInput>) =>
  call("update_notification", { id, input });
export const deleteChannel = (id: number) => call("delete_notification", { id });
/** Sends the fixed test message through the channel as it stands in the form (saved or not). */
export const testChannel = (config: NotificationConfig) => call("test_notification", { config });

export interface NotificationSwitches {
  enabled: boolean;
  desktop: boolean;
}

const SWITCH_SETTINGS = { enabled: "notifications_enabled", desktop: "notifications_desktop" } as const satisfies Record<
  keyof NotificationSwitches,
  SettingKey
>;

/** The master switch and the desktop switch, each with its declared fallback. */
export async function notificationSwitches(): Promise<NotificationSwitches> {
  const [enabled, desktop] = await Promise.all([getSetting(SWITCH_SETTINGS.enabled), getSetting(SWITCH_SETTINGS.desktop)]);
  return { enabled, desktop };
}

export const setNotificationSwitch = (which: keyof NotificationSwitches, on: boolean) =>
  setSetting(SWITCH_SETTINGS[which], on);

export type MemoryInfo = gen.MemoryInfo;

export type ProcessGroup = gen.ProcessGroup;

export type ReclaimCandidates = gen.ReclaimCandidates;

export const memoryInfo = () => call("get_memory_info");
export const reclaimCandidates = (minMb?: number) =>
  call("list_reclaim_candidates", { minMb: minMb ?? null });
