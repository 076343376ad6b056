// What the Claude accounts page and the rotation panel decide without the back end.
import type { MessageKey } from "../i18n";
import type { ApiProfile, RotationConfig, RotationProfileMeta } from "../api/apiProfiles";

const REFRESH_EXPIRED = "[OAUTH_REFRESH_EXPIRED]";

/** A switch refused because the login's refresh token is recorded as expired; a forced switch may still work. */
export function isRefreshExpired(message: string): boolean {
  return message.trimStart().startsWith(REFRESH_EXPIRED);
}

/** The refusal's text without its bracketed code, as a person reads it. */
export function withoutCode(message: string): string {
  const m = message.trimStart();
  return m.startsWith(REFRESH_EXPIRED) ? m.slice(REFRESH_EXPIRED.length).trim() : message;
}

/** Claude Code's login profiles on this machine, oldest first as the back end lists them. */
export function claudeLogins(all: readonly ApiProfile[]): ApiProfile[] {
  return all.filter((p) => p.tool_id === "claude-code" && p.auth_type === "oauth" && p.workspace_id === "local");
}

export type ExpiryState = "unknown" | "expired" | "soon" | "valid";

/** Access tokens renew themselves while Claude Code runs; "soon" means within the hour. */
export function expiryState(expiresAt: number | null | undefined, nowMs: number): ExpiryState {
  if (expiresAt === null || expiresAt === undefined) return "unknown";
  if (expiresAt <= nowMs) return "expired";
  if (expiresAt - nowMs < 3_600_000) return "soon";
  return "valid";
}

export const EXPIRY_KEYS: Record<ExpiryState, MessageKey> = {
  unknown: "accounts.expiry.unknown",
  expired: "accounts.expiry.expired",
  soon: "accounts.expiry.soon",
  valid: "accounts.expiry.valid",
};

/** The bounds the back end applies, shown before saving so the form never surprises. */
export function clampRotation(c: RotationConfig): RotationConfig {
  const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.round(v))) : lo);
  return { ...c, max_switches_per_hour: clamp(c.max_switches_per_hour, 1, 20), proactive_threshold: clamp(c.proactive_threshold, 50, 99) };
}

/** The rotation rows in the order shown, with their order numbers 0, 1, 2, … and enrolment. */
export function orderEntries(meta: readonly RotationProfileMeta[]): [string, number, boolean][] {
  return meta.map((m, i) => [m.profile_id, i, m.rotation_enrolled]);
}

export const HEALTH_KEYS: Record<string, MessageKey> = {
  available: "rotation.health.available",
  cooling: "rotation.health.cooling",
  unreachable: "rotation.health.unreachable",
};

/** A profile's name for the log, or a shortened id when it is gone. */
export function profileLabel(id: string | null, profiles: readonly ApiProfile[]): string {
  if (!id) return "—";
  return profiles.find((p) => p.id === id)?.name ?? `${id.slice(0, 8)}…`;
}
