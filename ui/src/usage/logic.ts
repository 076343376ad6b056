// What the Usage view computes from the rows' answers: the heat map's grid and
// levels, compact token counts, money, the report's default period.
import type { ActivityDay } from "../api/usage";

/** "YYYY-MM-DD" of a date in local time. */
export function localDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export interface HeatCell {
  date: string;
  count: number;
  /** 0 (no session) to 4 (the busiest days). */
  level: number;
  /** The cell lies after today (the rest of the current week). */
  future: boolean;
}

/**
 * The heat map as weeks (columns, oldest first) of seven days, Monday first,
 * covering `days` days up to today. Days the back end did not list had no
 * session; levels split the busiest day's count in quarters.
 */
export function heatmapWeeks(rows: ActivityDay[], days: number, today: Date): HeatCell[][] {
  const counts = new Map(rows.map((r) => [r.date, r.count]));
  const max = rows.reduce((m, r) => Math.max(m, r.count), 0);
  const start = new Date(today.getFullYear(), today.getMonth(), today.getDate() - days);
  // Back to the Monday of the first week.
  start.setDate(start.getDate() - ((start.getDay() + 6) % 7));
  const todayText = localDate(today);
  const weeks: HeatCell[][] = [];
  for (const d = new Date(start); ; ) {
    const week: HeatCell[] = [];
    for (let i = 0; i < 7; i++) {
      const date = localDate(d);
      const count = counts.get(date) ?? 0;
      const level = count === 0 || max === 0 ? 0 : Math.min(4, Math.ceil((count / max) * 4));
      week.push({ date, count, level, future: date > todayText });
      d.setDate(d.getDate() + 1);
    }
    weeks.push(week);
    if (week[6]!.date >= todayText) break;
  }
  return weeks;
}

/**
 * The month each column of the heat map starts, where a label goes: the first
 * column, and every column whose Monday falls in another month than the
 * column before (0 = January); null where no label goes.
 */
export function monthStarts(weeks: HeatCell[][]): (number | null)[] {
  let last = -1;
  return weeks.map((week) => {
    const month = Number(week[0]!.date.slice(5, 7)) - 1;
    if (month === last) return null;
    last = month;
    return month;
  });
}

/** 999, 1.2K, 3.4M, 5.6B: compact counts for cards and axes. */
export function compactTokens(n: number): string {
  const units: [number, string][] = [
    [1e9, "B"],
    [1e6, "M"],
    [1e3, "K"],
  ];
  for (const [size, unit] of units) if (n >= size) return `${(n / size).toFixed(1)}${unit}`;
  return String(n);
}

/** US dollars with cents; below a cent with four places so small figures do not read as nothing. */
export function money(usd: number): string {
  if (usd !== 0 && Math.abs(usd) < 0.01) return `$${usd.toFixed(4)}`;
  return `$${usd.toFixed(2)}`;
}

/** Money on a chart's axis: two significant digits below a cent, so neighbouring ticks read apart. */
export function axisMoney(usd: number): string {
  if (usd === 0) return "$0";
  if (Math.abs(usd) < 0.01) return `$${Number(usd.toPrecision(2))}`;
  return money(usd);
}

/** The report's default period: the first day of this month to today. */
export function defaultPeriod(today: Date): { start: string; end: string } {
  return { start: localDate(new Date(today.getFullYear(), today.getMonth(), 1)), end: localDate(today) };
}

/** The last path segment of a project ("/home/u/app" gives "app"); the whole text when there is none. */
export function projectName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1]! : path;
}

/** The share of the context in use, when the window is known. */
export function contextShare(tokens: number, window: number): number | null {
  return window > 0 ? Math.min(100, (tokens / window) * 100) : null;
}
