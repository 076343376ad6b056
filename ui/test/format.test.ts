import { describe, expect, it } from "vitest";
import { compareVersions, installOffer, versionNumber } from "../src/agents/versions";
import { countText, formatAge, formatDateTime, formatSize, parseTime } from "../src/format";
import { translate, type Language } from "../src/i18n";

describe("parseTime", () => {
  const at = Date.UTC(2026, 0, 2, 3, 4, 5);
  it.each([
    ["Unix seconds as a number", at / 1000, at],
    ["Unix seconds as a text", String(at / 1000), at],
    ["milliseconds", at, at],
    ["RFC 3339 with Z", "2026-01-02T03:04:05Z", at],
    ["RFC 3339 with an offset", "2026-01-02T11:04:05+08:00", at],
    ["RFC 3339 with fractions", "2026-01-02T03:04:05.000Z", at],
  ])("%s", (_what, value, ms) => {
    expect(parseTime(value)?.getTime()).toBe(ms);
  });

  it("a local time with a space is local", () => {
    expect(parseTime("2026-01-02 03:04:05")?.getTime()).toBe(new Date(2026, 0, 2, 3, 4, 5).getTime());
  });

  it.each([[""], ["soon"], [null], [undefined], [{}], [Number.NaN]])("%s is no time", (value) => {
    expect(parseTime(value)).toBeNull();
  });
});

describe("formatDateTime", () => {
  it("shows local time without the zone letter or seconds", () => {
    const text = formatDateTime("2026-01-02T03:04:05Z", "en")!;
    const local = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));
    expect(text).not.toContain("Z");
    expect(text).not.toContain("T");
    expect(text).toContain(String(local.getFullYear()));
    expect(text).toContain(`${String(local.getHours()).padStart(2, "0")}:${String(local.getMinutes()).padStart(2, "0")}`);
  });
  it("Unix seconds read as a date, not as a number", () => {
    expect(formatDateTime(1797178697, "en")).not.toContain("1797178697");
    expect(formatDateTime(1797178697, "en")).toContain("2026");
  });
  it("nothing readable gives null", () => {
    expect(formatDateTime("never", "zh-CN")).toBeNull();
  });
});

describe("formatAge", () => {
  const now = new Date(Date.UTC(2026, 5, 15, 12, 0, 0));
  const ago = (seconds: number) => new Date(now.getTime() - seconds * 1000).toISOString();
  it.each([
    [20, "en", "now"],
    [60, "en", "1 minute ago"],
    [5 * 60, "en", "5 minutes ago"],
    [3600, "en", "1 hour ago"],
    [3 * 3600, "en", "3 hours ago"],
    [24 * 3600, "en", "yesterday"],
    [3 * 24 * 3600, "en", "3 days ago"],
    [14 * 24 * 3600, "en", "2 weeks ago"],
    [400 * 24 * 3600, "en", "last year"],
    [3 * 3600, "zh-CN", "3小时前"],
    [24 * 3600, "zh-CN", "昨天"],
    [5 * 60, "zh-CN", "5分钟前"],
  ] as const)("%i s before, in %s: %s", (seconds, language, expected) => {
    expect(formatAge(ago(seconds), language as Language, now)?.replace(/\s+/g, language === "en" ? " " : "")).toBe(expected);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "en", "0 B"],
    [1023, "en", "1,023 B"],
    [1024, "en", "1 KB"],
    [1536, "en", "1.5 KB"],
    [10 * 1024 + 400, "en", "10 KB"],
    [5 * 1024 * 1024, "zh-CN", "5 MB"],
    [3.25 * 1024 ** 3, "en", "3.3 GB"],
    [-1, "en", "—"],
  ] as const)("%d bytes in %s: %s", (bytes, language, expected) => {
    expect(formatSize(bytes, language as Language)).toBe(expected);
  });
});

describe("countText", () => {
  it.each([
    ["en", 0, "0 versions listed; the newest is 1.0.0."],
    ["en", 1, "1 version listed; the newest is 1.0.0."],
    ["en", 2, "2 versions listed; the newest is 1.0.0."],
    ["zh-CN", 1, "共 1 个版本，最新为 1.0.0。"],
    ["zh-CN", 5, "共 5 个版本，最新为 1.0.0。"],
  ] as const)("%s, %d", (language, count, expected) => {
    const t = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate(language, key, vars);
    expect(countText(t, language, "agents.versionsListed", count, { newest: "1.0.0" })).toBe(expected);
  });
});

describe("agent versions", () => {
  it.each([
    ["2.0.14 (Claude Code)", "2.0.14"],
    ["codex-cli 0.46.0", "0.46.0"],
    ["v1.2", "1.2"],
    ["1.3.0-beta.2", "1.3.0-beta.2"],
    ["installed", null],
    [null, null],
  ])("the number in %s is %s", (text, expected) => {
    expect(versionNumber(text)).toBe(expected);
  });

  it.each([
    ["1.2.10", "1.2.9", 1],
    ["1.2.0", "1.2.0", 0],
    ["1.2", "1.2.0", 0],
    ["1.3.0-beta", "1.3.0", -1],
    ["0.9.9", "1.0.0", -1],
  ])("%s against %s", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it.each([
    ["not installed", false, null, null, { kind: "install" }],
    ["installed, nothing listed yet", true, "2.1.3", null, { kind: "check" }],
    ["installed newest", true, "2.1.3 (Claude Code)", ["2.1.3", "2.1.2"], { kind: "upToDate", version: "2.1.3" }],
    ["installed newer than listed", true, "2.2.0", ["2.1.3"], { kind: "upToDate", version: "2.2.0" }],
    ["an older one installed", true, "2.1.2", ["2.1.10", "2.1.2"], { kind: "upgrade", to: "2.1.10" }],
    ["installed without a version text", true, "installed", ["2.1.3"], { kind: "upgrade", to: "2.1.3" }],
  ] as const)("%s", (_what, installed, detected, versions, expected) => {
    expect(installOffer(installed, detected, versions)).toEqual(expected);
  });
});
