// The quota monitor: the watched accounts with their meters, a check now,
// the refresh of every account, the switches of tools and accounts.
import { call } from "./call";
import type { SettingKey } from "./generated";
import { getSetting, setSetting } from "./settings";

export type MeterKind = "window" | "requests" | "credits" | "balance" | "pool";
export type Entitlement = "limited" | "unlimited" | "unsupported";

export interface QuotaMeter {
  id: string;
  label: string;
  kind: MeterKind;
  entitlement: Entitlement;
  usedPercent?: number;
  remainingPercent?: number;
  used?: number;
  limit?: number;
  remaining?: number;
  unit?: string;
  resetsAt?: string;
  countsTowardHealth: boolean;
}

export type QuotaErrorKind = "credential" | "rateLimited" | "network" | "upstream" | "format";

export interface QuotaAccountView {
  accountKey: string;
  toolId: string;
  email: string | null;
  plan: string | null;
  profileId: string | null;
  meters: QuotaMeter[];
  lastSuccessAt: string | null;
  errorKind: QuotaErrorKind | null;
  statusCode: number;
  lastError: string | null;
  lastProbeAt: string | null;
  nextProbeAt: string | null;
  consecutiveErrors: number;
  refreshExpiresAt: number | null;
  linkedProfileIds: string[];
  quotaEnrolled: boolean;
  quotaEnrollable: boolean;
}

export interface QuotaToolCapability {
  toolId: string;
  displayName: string;
  enabled: boolean;
  canProbeInactive: boolean;
}

export const QUOTA_COMMANDS = [
  "list_quota_accounts",
  "run_quota_check_now",
  "refresh_all_quota_accounts",
  "list_quota_tool_capabilities",
  "set_quota_tool_enabled",
  "set_quota_account_enrolled",
  "get_setting",
  "set_setting",
] as const;

export const MONITOR_SETTING = "quota.monitorEnabled" satisfies SettingKey;

export const listQuotaAccounts = () => (call("list_quota_accounts") as Promise<QuotaAccountView[]>);
export const runQuotaCheckNow = () => call("run_quota_check_now");
export const refreshAllQuotaAccounts = () => call("refresh_all_quota_accounts");
export const listQuotaTools = () => (call("list_quota_tool_capabilities") as Promise<QuotaToolCapability[]>);
export const setQuotaToolEnabled = (toolId: string, enabled: boolean) => call("set_quota_tool_enabled", { toolId, enabled });
export const setQuotaAccountEnrolled = (profileIds: string[], enrolled: boolean) =>
  call("set_quota_account_enrolled", { profileIds, enrolled });
export const getMonitorEnabled = (): Promise<boolean> => getSetting(MONITOR_SETTING);
export const markQuotaExhausted = (toolId: string) =>
  (call("quota_mark_exhausted", { toolId }) as Promise<{ registered: boolean; monitorEnabled: boolean }>);
export const setMonitorEnabled = (on: boolean) => setSetting(MONITOR_SETTING, on);

/** The meter's used share: none unless limited; usedPercent, else 100 − remainingPercent. */
export function meterUsed(m: QuotaMeter): number | undefined {
  if (m.entitlement !== "limited") return undefined;
  if (m.usedPercent !== undefined) return m.usedPercent;
  if (m.remainingPercent !== undefined) return 100 - m.remainingPercent;
  return undefined;
}
