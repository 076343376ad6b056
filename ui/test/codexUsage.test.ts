import { describe, expect, it } from "vitest";
import type { RateLimitSnapshot, ThreadTokenUsage } from "../src/codex/api";
import { applyAccountBatch, emptyAccount } from "../src/codex/accountState";
import { applyBatch, emptyChat } from "../src/codex/chatState";
import { moveInOrder, otherParts, queuedText } from "../src/codex/queue";
import { contextMeter, mergeRateLimits, rateMeters, resetText, timeLeft, windowLabel, windowMeter } from "../src/codex/usage";
import { translate, type MessageKey } from "../src/i18n";

const en = (key: MessageKey, vars?: Record<string, string | number>) => translate("en", key, vars);
const zh = (key: MessageKey, vars?: Record<string, string | number>) => translate("zh-CN", key, vars);
// A fixed local moment: 2025-03-14 10:00 in whatever zone the tests run.
const NOW = new Date(2025, 2, 14, 10, 0, 0).getTime();
const sec = (ms: number) => ms / 1000;

describe("rate-limit meters", () => {
  it.each([
    // used, resets in (min), -> used shown, remaining, level, expired
    [42.5, 60, 42.5, 57.5, "ok", false],
    [80, 60, 80, 20, "warn", false],
    [100, 60, 100, 0, "full", false],
    [130, 60, 100, 0, "full", false],
    [-5, 60, 0, 100, "ok", false],
    [Number.NaN, 60, 0, 100, "ok", false],
    // The window already reset: what it said no longer counts.
    [95, -1, 0, 100, "ok", true],
    [95, 0, 0, 100, "ok", true],
  ] as const)("%s%% used, reset in %s min", (used, inMin, shown, left, level, expired) => {
    const m = windowMeter("primary", { usedPercent: used, windowDurationMins: 300, resetsAt: sec(NOW + inMin * 60000) }, NOW);
    expect([m.usedPercent, m.remainingPercent, m.level, m.expired]).toEqual([shown, left, level, expired]);
    expect(m.resetsAt).toBe(NOW + inMin * 60000);
  });

  it("keeps a window without a reset time and shows the windows that exist, short first", () => {
    const s: RateLimitSnapshot = {
      primary: { usedPercent: 10, windowDurationMins: 300, resetsAt: null },
      secondary: { usedPercent: 70, windowDurationMins: 10080, resetsAt: sec(NOW + 86400000) },
    };
    expect(rateMeters(s, NOW).map((m) => [m.id, m.usedPercent, m.resetsAt, m.windowMins])).toEqual([
      ["primary", 10, null, 300],
      ["secondary", 70, NOW + 86400000, 10080],
    ]);
    expect(rateMeters({ ...s, primary: null }, NOW).map((m) => m.id)).toEqual(["secondary"]);
    expect(rateMeters(null, NOW)).toEqual([]);
  });

  it("names windows by their length", () => {
    expect([300, 10080, 1440 * 2, 45, 90, null, 0].map((n) => windowLabel(n, en))).toEqual([
      "5-hour window",
      "Weekly window",
      "2-day window",
      "45-minute window",
      "90-minute window",
      "Rate limit",
      "Rate limit",
    ]);
  });

  it("counts the time left up to the minute", () => {
    expect(timeLeft(NOW + 30000, NOW)).toEqual({ days: 0, hours: 0, minutes: 1 });
    expect(timeLeft(NOW + (2 * 60 + 14) * 60000, NOW)).toEqual({ days: 0, hours: 2, minutes: 14 });
    expect(timeLeft(NOW + (3 * 1440 + 5 * 60 + 59) * 60000 + 1, NOW)).toEqual({ days: 3, hours: 6, minutes: 0 });
    expect(timeLeft(NOW - 60000, NOW)).toEqual({ days: 0, hours: 0, minutes: 0 });
  });

  it("writes the reset as time left and local clock time, with the day when not today", () => {
    const today = new Date(2025, 2, 14, 12, 14).getTime();
    expect(resetText(today, NOW, en, "en")).toBe("Resets in 2 h 14 min · 12:14");
    expect(resetText(today, NOW, zh, "zh-CN")).toBe("2 小时 14 分钟后重置 · 12:14");
    expect(resetText(NOW + 60 * 60000, NOW, en, "en")).toBe("Resets in 1 h · 11:00");
    const later = new Date(2025, 2, 17, 9, 5).getTime();
    const text = resetText(later, NOW, en, "en");
    expect(text.startsWith("Resets in 2 d 23 h · ")).toBe(true);
    expect(text).toMatch(/Mon.*Mar.*17.*09:05/);
  });

  it("fills the context meter from the last turn against the model's window", () => {
    const usage = (last: number, window: number | null): ThreadTokenUsage => {
      const b = { totalTokens: last, inputTokens: last, cachedInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0 };
      return { total: { ...b, totalTokens: last * 3 }, last: b, modelContextWindow: window };
    };
    expect(contextMeter(usage(64000, 128000))?.usedPercent).toBe(50);
    expect(contextMeter(usage(120000, 128000))?.level).toBe("warn");
    expect(contextMeter(usage(200000, 128000))?.usedPercent).toBe(100);
    expect(contextMeter(usage(1, null))).toBeNull();
    expect(contextMeter(usage(1, 0))).toBeNull();
    expect(contextMeter(null)).toBeNull();
  });
});

describe("rate-limit updates", () => {
  const read: RateLimitSnapshot = {
    primary: { usedPercent: 10, windowDurationMins: 300, resetsAt: 1000 },
    secondary: { usedPercent: 40, windowDurationMins: 10080, resetsAt: 2000 },
    planType: "plus",
    credits: null,
  };

  it("takes what an update carries and keeps what it leaves out", () => {
    const merged = mergeRateLimits(read, { primary: { usedPercent: 25, windowDurationMins: 300, resetsAt: 1100 }, secondary: null, planType: null });
    expect(merged.primary?.usedPercent).toBe(25);
    expect(merged.secondary?.usedPercent).toBe(40);
    expect(merged.planType).toBe("plus");
    expect(mergeRateLimits(null, read)).toBe(read);
  });

  it("folds account notices from a batch and ignores the rest", () => {
    const s = applyAccountBatch(emptyAccount, [
      { type: "notification", method: "account/rateLimits/updated", params: { rateLimits: read } },
      { type: "delta", chunk: {} },
      { type: "notification", method: "turn/completed", params: { threadId: "th" } },
      { type: "notification", method: "account/rateLimits/updated", params: { rateLimits: { primary: { usedPercent: 90, windowDurationMins: 300, resetsAt: 1200 }, secondary: null } } },
      { type: "notification", method: "mcpServer/startupStatus/updated", params: { name: "docs", status: "failed", error: "spawn failed" } },
      { type: "notification", method: "mcpServer/startupStatus/updated", params: { name: "git", status: "ready", error: null } },
      { type: "notification", method: "skills/changed", params: {} },
      { type: "notification", method: "skills/changed", params: {} },
      // Malformed notices change nothing.
      { type: "notification", method: "account/rateLimits/updated", params: {} },
      { type: "notification", method: "mcpServer/startupStatus/updated", params: { status: "ready" } },
    ]);
    expect([s.rateLimits?.primary?.usedPercent, s.rateLimits?.secondary?.usedPercent]).toEqual([90, 40]);
    expect(s.mcpStartup).toEqual({ docs: { status: "failed", error: "spawn failed" }, git: { status: "ready", error: null } });
    expect(s.skillsVersion).toBe(2);
  });

  it("folds the thread's token usage and queue changes, not another thread's", () => {
    const tokenUsage = { total: { totalTokens: 9 }, last: { totalTokens: 3 }, modelContextWindow: 100 };
    let s = applyBatch(emptyChat, "th", [
      { type: "notification", method: "thread/tokenUsage/updated", params: { threadId: "other", turnId: "t", tokenUsage: { ...tokenUsage, modelContextWindow: 1 } } },
      { type: "notification", method: "thread/tokenUsage/updated", params: { threadId: "th", turnId: "t", tokenUsage } },
      { type: "notification", method: "thread/queue/changed", params: { threadId: "th" } },
      { type: "notification", method: "thread/queue/changed", params: { threadId: "other" } },
    ]);
    expect(s.tokenUsage).toEqual(tokenUsage);
    expect(s.queueVersion).toBe(1);
    s = applyBatch(s, "th", [{ type: "notification", method: "thread/tokenUsage/updated", params: { threadId: "th" } }]);
    expect(s.tokenUsage).toEqual(tokenUsage);
  });
});

describe("queue operations", () => {
  it.each([
    [["a", "b", "c"], "a", 1, ["b", "a", "c"]],
    [["a", "b", "c"], "c", -1, ["a", "c", "b"]],
    [["a", "b", "c"], "b", -5, ["b", "a", "c"]],
    [["a", "b", "c"], "a", -1, null],
    [["a", "b", "c"], "c", 1, null],
    [["a", "b", "c"], "x", 1, null],
    [["a"], "a", 1, null],
    [["a", "b"], "a", 0, null],
  ] as const)("%j: move %s by %s", (ids, id, delta, expected) => {
    const before = [...ids];
    expect(moveInOrder(ids, id, delta)).toEqual(expected);
    expect(ids).toEqual(before);
  });

  it("shows the text parts of a queued message and counts the others", () => {
    const q = {
      id: "q",
      input: [
        { type: "text", text: "first", text_elements: [] },
        { type: "localImage", path: "/tmp/a.png" },
        { type: "text", text: "second", text_elements: [] },
      ],
    };
    expect(queuedText(q)).toBe("first\nsecond");
    expect(otherParts(q)).toBe(1);
    expect(queuedText({ id: "e", input: [{ type: "mention", name: "x", path: "y" }] })).toBe("");
  });
});
