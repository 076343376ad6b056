// How times, ages, counts and sizes read in the interface. The back end sends
// times in several forms (Unix seconds, milliseconds, RFC 3339 with "Z" or an
// offset, local "YYYY-MM-DD HH:MM:SS"); a person reads them in local time.
import { useMemo } from "react";
import { useI18n, type Language, type MessageKey, type Translate } from "../i18n";

// Numbers below this are seconds, above it milliseconds (1e11 s is the year 5138).
const SECONDS_LIMIT = 1e11;

/** A time the back end sent, as a Date; null when it is none or cannot be read. */
export function parseTime(value: unknown): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  let ms: number | null = null;
  if (typeof value === "number" && Number.isFinite(value)) {
    ms = Math.abs(value) < SECONDS_LIMIT ? value * 1000 : value;
  } else if (typeof value === "string") {
    const text = value.trim();
    if (text === "") return null;
    if (/^-?\d+(\.\d+)?$/.test(text)) return parseTime(Number(text));
    // "2026-01-02 03:04:05" is local time; the engine reads it with a "T".
    const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}/.test(text) ? text.replace(" ", "T") : text;
    const parsed = Date.parse(iso);
    ms = Number.isNaN(parsed) ? null : parsed;
  }
  if (ms === null) return null;
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? null : date;
}

const LOCALES: Record<Language, string> = { "zh-CN": "zh-CN", en: "en" };

/** A local date and time, minutes precise ("2026-03-04 15:06" style per language). */
export function formatDateTime(value: unknown, language: Language): string | null {
  const date = parseTime(value);
  if (!date) return null;
  return new Intl.DateTimeFormat(LOCALES[language], {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  }).format(date);
}

const UNITS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ["year", 365 * 24 * 3600],
  ["month", 30 * 24 * 3600],
  ["week", 7 * 24 * 3600],
  ["day", 24 * 3600],
  ["hour", 3600],
  ["minute", 60],
];

/** How long ago (or how far ahead) a time is: "3 hours ago", "3 小时前"; under a minute "just now". */
export function formatAge(value: unknown, language: Language, now: Date = new Date()): string | null {
  const date = parseTime(value);
  if (!date) return null;
  const seconds = Math.round((date.getTime() - now.getTime()) / 1000);
  const format = new Intl.RelativeTimeFormat(LOCALES[language], { numeric: "auto" });
  for (const [unit, size] of UNITS) {
    if (Math.abs(seconds) >= size) return format.format(Math.trunc(seconds / size), unit);
  }
  return format.format(0, "second");
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** A byte count in the largest unit that keeps it at 1 or more (1024 steps), one decimal below 10. */
export function formatSize(bytes: number, language: Language): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  const number = new Intl.NumberFormat(LOCALES[language], { maximumFractionDigits: digits }).format(value);
  return `${number} ${SIZE_UNITS[unit]}`;
}

/**
 * A counted text with the plural form the language needs: "{key}.one" for
 * exactly one where the language tells one from many, else "{key}.other".
 */
export function countText(t: Translate, language: Language, key: string, count: number, vars?: Record<string, string | number>): string {
  const form = new Intl.PluralRules(LOCALES[language]).select(count) === "one" ? "one" : "other";
  return t(`${key}.${form}` as MessageKey, { count, ...vars });
}

/** The helpers bound to the interface's language. */
export function useFormat() {
  const { t, language } = useI18n();
  return useMemo(
    () => ({
      dateTime: (value: unknown) => formatDateTime(value, language),
      age: (value: unknown, now?: Date) => formatAge(value, language, now),
      size: (bytes: number) => formatSize(bytes, language),
      count: (key: string, count: number, vars?: Record<string, string | number>) => countText(t, language, key, count, vars),
    }),
    [t, language],
  );
}
