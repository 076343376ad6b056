// Rate limits and token usage as meters: how full a window is, how much is
// left, and when it resets, in the reader's own time and language.
import type { RateLimitSnapshot, RateLimitWindow, ThreadTokenUsage } from "./api";
import type { MessageKey, Translate } from "../i18n";

export type Level = "ok" | "warn" | "full";

export interface Meter {
  /** "primary", "secondary" or "context". */
  id: string;
  usedPercent: number;
  remainingPercent: number;
  level: Level;
  /** Reset time in milliseconds since the epoch, or null when the server gave none. */
  resetsAt: number | null;
  /** The window ended before now: its percentage no longer counts. */
  expired: boolean;
  windowMins: number | null;
}

// From here on a person should slow down before the window runs out.
const WARN_AT = 80;

function clampPercent(p: number): number {
  if (!Number.isFinite(p)) return 0;
  return Math.min(100, Math.max(0, p));
}

function levelOf(used: number): Level {
  return used >= 100 ? "full" : used >= WARN_AT ? "warn" : "ok";
}

/** A window as a meter at time `now` (ms); a window whose reset has passed shows as empty. */
export function windowMeter(id: string, w: RateLimitWindow, now: number): Meter {
  const resetsAt = typeof w.resetsAt === "number" && Number.isFinite(w.resetsAt) ? w.resetsAt * 1000 : null;
  const expired = resetsAt !== null && resetsAt <= now;
  const used = expired ? 0 : clampPercent(w.usedPercent);
  return {
    id,
    usedPercent: used,
    remainingPercent: 100 - used,
    level: levelOf(used),
    resetsAt,
    expired,
    windowMins: w.windowDurationMins ?? null,
  };
}

/** The snapshot's windows that exist, short window first. */
export function rateMeters(s: RateLimitSnapshot | null, now: number): Meter[] {
  if (!s) return [];
  const out: Meter[] = [];
  if (s.primary) out.push(windowMeter("primary", s.primary, now));
  if (s.secondary) out.push(windowMeter("secondary", s.secondary, now));
  return out;
}

/** How much of the model's context the last turn filled, or null when the window is unknown. */
export function contextMeter(u: ThreadTokenUsage | null): Meter | null {
  if (!u || !u.modelContextWindow || u.modelContextWindow <= 0) return null;
  const used = clampPercent((u.last.totalTokens / u.modelContextWindow) * 100);
  return {
    id: "context",
    usedPercent: used,
    remainingPercent: 100 - used,
    level: levelOf(used),
    resetsAt: null,
    expired: false,
    windowMins: null,
  };
}

/**
 * A rolling update carries only what changed: a value it leaves out (null)
 * keeps the one seen before rather than clearing it.
 */
export function mergeRateLimits(prev: RateLimitSnapshot | null, next: RateLimitSnapshot): RateLimitSnapshot {
  if (!prev) return next;
  const out: Record<string, unknown> = { ...prev };
  for (const [k, v] of Object.entries(next)) if (v !== null && v !== undefined) out[k] = v;
  return out as unknown as RateLimitSnapshot;
}

/** The window's name: its length in the largest whole unit. */
export function windowLabel(mins: number | null, t: Translate): string {
  if (mins === null || mins <= 0) return t("codex.usage.window.unknown");
  if (mins % 1440 === 0) return mins === 10080 ? t("codex.usage.window.week") : t("codex.usage.window.days", { n: mins / 1440 });
  if (mins % 60 === 0) return t("codex.usage.window.hours", { n: mins / 60 });
  return t("codex.usage.window.minutes", { n: mins });
}

/** Time left until `at`, rounded up to the minute, as days, hours and minutes. */
export function timeLeft(at: number, now: number): { days: number; hours: number; minutes: number } {
  const total = Math.max(0, Math.ceil((at - now) / 60000));
  return { days: Math.floor(total / 1440), hours: Math.floor((total % 1440) / 60), minutes: total % 60 };
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "in 2 h 14 min · 15:30", with the weekday and date when the reset is not today. */
export function resetText(at: number, now: number, t: Translate, language: string): string {
  const { days, hours, minutes } = timeLeft(at, now);
  const parts: string[] = [];
  // Two units are enough to plan by; minutes stop mattering once days are counted.
  if (days) parts.push(t("codex.usage.unit.days", { n: days }));
  if (hours) parts.push(t("codex.usage.unit.hours", { n: hours }));
  if (!days && (minutes || !hours)) parts.push(t("codex.usage.unit.minutes", { n: minutes }));
  const when = new Date(at);
  const clock: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", hourCycle: "h23" };
  const local = sameDay(when, new Date(now))
    ? new Intl.DateTimeFormat(language, clock).format(when)
    : new Intl.DateTimeFormat(language, { ...clock, weekday: "short", month: "short", day: "numeric" }).format(when);
  return t("codex.usage.resets", { left: parts.join(" "), at: local });
}

/** Token counts in a short form ("12K", "1.2M" / "1.2万"). */
export function tokenCount(n: number | null | undefined, language: string): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  return new Intl.NumberFormat(language, { notation: "compact", maximumFractionDigits: 1 }).format(n);
}

export const levelKey: Record<Level, MessageKey> = {
  ok: "codex.usage.level.ok",
  warn: "codex.usage.level.warn",
  full: "codex.usage.level.full",
};
