// The script's pure pieces, loaded as a module: vendor recognition, the
// rate-limit cooldown, widths, formats and the segments.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "statusline-units-"));
after(() => fs.rmSync(dir, { recursive: true, force: true }));
// The script fixes its directory when it loads.
process.env.CLAUDE_CONFIG_DIR = dir;
const require = createRequire(import.meta.url);
const s = require(path.resolve(here, "../../src/statusline/cc_quota_statusline.js"));
const strip = (t) => t.replace(/\x1b\[[0-9;]*m/g, "");

test("vendors are told by the host name only", () => {
  const cases = [
    ["https://api.anthropic.com", "anthropic"],
    ["https://open.bigmodel.cn/api/anthropic", "zhipu"],
    ["https://x.bigmodel.cn/a", "zhipu"],
    ["https://api.kimi.com/coding/", "kimicode"],
    ["https://api.moonshot.cn/anthropic", "moonshot"],
    ["https://api.deepseek.com/anthropic", "deepseek"],
    ["https://api.siliconflow.cn", "siliconflow"],
    ["https://openrouter.ai/api", "openrouter"],
    ["https://dashscope.aliyuncs.com/apps/anthropic", "dashscope"],
    ["https://api.minimaxi.com/anthropic", "minimax"],
    ["https://API.DeepSeek.com", "deepseek"],
    // The path never decides.
    ["http://127.0.0.1:15800/api.anthropic.com", "unknown"],
    ["https://bigmodel.cn.evil.example", "unknown"],
    ["", null],
    ["not a url", null],
  ];
  for (const [url, want] of cases) assert.equal(s.vendorFromBaseUrl(url), want, url);
  for (const v of Object.values(s.VENDORS)) assert.ok(["window", "balance", "none"].includes(v.kind));
});

test("the official usage body normalises into the three windows", () => {
  const q = s.normalizeAnthropic({ five_hour: { utilization: 12, resets_at: "2030-01-01T00:00:00Z" }, seven_day: { utilization: 50 }, seven_day_opus: { utilization: 7 } });
  assert.deepEqual(q.short, { pct: 12, resetAt: "2030-01-01T00:00:00Z" });
  assert.equal(q.long.pct, 50);
  assert.equal(q.extra.label, "Opus");
  assert.equal(s.normalizeAnthropic({ five_hour: {} }), null);
  const z = s.normalizeZhipu({ code: 200, data: { level: "pro", limits: [{ type: "TOKENS_LIMIT", unit: 6, percentage: 21 }] } });
  assert.deepEqual(z.long, { pct: 21, used: 420, limit: 2000, remain: 1580, preferRemain: true });
  assert.equal(s.normalizeZhipu({ code: 500, data: { limits: [] } }), null);
});

test("rate limits cool down 300, 600, 1200, 1800 s and a success clears them", () => {
  const lockPath = path.join(dir, ".statusline-refresh.lock");
  fs.rmSync(lockPath, { force: true });
  const k = s.cooldownKeys("anthropic");
  assert.deepEqual(k, { until: "anthropic_cooldown_until", streak: "anthropic_cooldown_streak" });
  const want = [300, 600, 1200, 1800, 1800];
  for (let i = 0; i < want.length; i++) {
    const before = Math.floor(Date.now() / 1000);
    s.markRateLimited("anthropic");
    const lock = JSON.parse(fs.readFileSync(lockPath, "utf8"));
    assert.equal(lock[k.streak], i + 1);
    assert.ok(Math.abs(lock[k.until] - before - want[i]) <= 1, `step ${i}`);
  }
  assert.equal(s.inCooldown("anthropic"), true);
  assert.equal(s.tryAcquireRefreshLock("anthropic"), false);
  s.clearRateLimit("anthropic");
  const lock = JSON.parse(fs.readFileSync(lockPath, "utf8"));
  assert.equal(lock[k.until], undefined);
  assert.equal(lock[k.streak], undefined);
  // One refresh per vendor per 180 s.
  assert.equal(s.tryAcquireRefreshLock("anthropic"), true);
  assert.equal(s.tryAcquireRefreshLock("anthropic"), false);
  // A broken lock file never stops refreshing.
  fs.writeFileSync(lockPath, "{{{");
  assert.equal(s.tryAcquireRefreshLock("zhipu"), true);
});

test("widths count wide and ambiguous characters as the terminal draws them", () => {
  assert.equal(s.visualWidth("abc", 1), 3);
  assert.equal(s.visualWidth("项目", 1), 4);
  assert.equal(s.visualWidth("\x1b[31m红\x1b[0m", 1), 2);
  assert.equal(s.visualWidth("│▓░", 1), 3);
  assert.equal(s.visualWidth("│▓░", 2), 6);
  assert.equal(s.visualWidth("\u{1F9E0} ", 1), 3);
  assert.equal(s.visualWidth("\u267B ", 1), 2);
  assert.equal(s.visualWidth("\u26A0", 1), 2);
  assert.equal(s.visualWidth("e\u0301", 1), 1);
  const han = "汉".repeat(30);
  assert.equal(s.truncateToWidth(han, 24, 1), "汉".repeat(11) + "\u2026");
  assert.equal(s.truncateToWidth("/a/b/c/deep", 6, 1, "start"), "\u2026/deep");
  assert.equal(s.truncateToWidth("abc", 0, 1), "");
  assert.equal(s.truncateToWidth("abcdef", 1, 1), "\u2026");
});

test("numbers, money, times and percent cells", () => {
  const nums = [[800, "800"], [61400, "61.4K"], [90000, "90K"], [148000, "148K"], [1000000, "1M"], [1500000, "1.5M"], [NaN, "N/A"]];
  for (const [n, t] of nums) assert.equal(s.fmtNum(n), t);
  assert.equal(s.fmtMoney(12, "USD"), "$12");
  assert.equal(s.fmtMoney(3.5, "CNY"), "¥3.50");
  assert.equal(s.fmtMoney(NaN, "CNY"), "--");
  const now = Date.now();
  assert.equal(s.formatTimeUntil(now - 1000), "now");
  assert.equal(s.formatTimeUntil(Math.floor(now / 1000) + 4 * 86400 + 3600 + 30), "4d1h");
  assert.equal(s.formatTimeUntil(now + (4 * 3600 + 7 * 60 + 30) * 1000), "4h07m");
  assert.equal(s.formatTimeUntil(now + 12 * 60 * 1000 + 30000), "12m");
  assert.equal(s.pctCell(5), " 5%");
  assert.equal(s.pctCell(100), "100%");
  assert.equal(s.shortenModelName("claude-opus-4-6"), "opus-4.6");
  assert.equal(s.shortenModelName("claude-sonnet-4-5-20250929"), "sonnet-4-5.20250929");
  assert.equal(s.shortenModelName("glm-4.6[1m]"), "glm-4.6[1m]");
});

test("colour scales keep used and remaining figures apart", () => {
  assert.equal(s.colorForUsed(95), s.C.bold + s.C.brightRed);
  assert.equal(s.colorForUsed(85), s.C.red);
  assert.equal(s.colorForUsed(10), s.C.green);
  assert.equal(s.colorForRemain(79), s.C.green);
  assert.equal(s.colorForRemain(3), s.C.bold + s.C.brightRed);
  assert.equal(s.colorForSpeed(85), s.C.green);
  assert.equal(s.colorForSpeed(5), s.C.bold + s.C.brightRed);
});

test("segments: quota slots, merged quota, balance, context and directory outside the project", () => {
  const display = s.readDisplayOptions({ display: { showCacheHit: true } });
  const o = s.defaultRenderOptions(display);
  const base = { input: { workspace: { current_dir: "/tmp/elsewhere", project_dir: "/home/u/p" }, prompt_cache: { hit_ratio: 0.5 } }, modelId: "glm-4.6", vendor: "zhipu", ctxUsed: 170000, ctxSize: 200000 };
  const quota = { kind: "window", short: null, long: { pct: 21, used: 420, limit: 2000, remain: 1580, preferRemain: true } };
  const segs = s.buildSegments({ ...base, quota }, o);
  assert.ok(segs[0].includes(s.C.red) && strip(segs[0]).includes("\u26A0elsewhere"));
  assert.ok(segs.some((x) => x.includes(s.C.green + "剩1580")));
  assert.ok(segs.some((x) => strip(x) === "\u267B 50%"));
  const ctx = segs[segs.length - 1];
  assert.ok(ctx.includes(s.C.red) && strip(ctx).includes("85%") && strip(ctx).endsWith("\u26A0"));
  const merged = s.buildSegments({ ...base, quota: { kind: "window", long: { pct: 79 } } }, { ...o, quotaMerged: true });
  assert.ok(merged.some((x) => strip(x) === "\u23F1 --/79%"));
  const balance = s.buildSegments({ ...base, quota: { kind: "balance", amount: 3, currency: "USD", limit: 100 } }, o);
  assert.ok(balance.some((x) => strip(x) === "\u{1F4B3} $3"));
  const stale = s.buildSegments({ ...base, quota: null, quotaStale: true }, o);
  assert.ok(stale.some((x) => strip(x) === "\u23F1 --"));
  assert.equal(s.DEGRADE_STEPS.length, 21);
});

test("Kimi Code counts: texts are numbers, one missing count is derived, none shows no figure", () => {
  const o = s.defaultRenderOptions(s.readDisplayOptions(null));
  const cases = [
    [{ limit: "100", used: "40" }, "剩60/100"],
    [{ limit: 100, remaining: 25 }, "剩25/100"],
    [{ limit: 100 }, null],
  ];
  for (const [usage, shown] of cases) {
    const q = s.normalizeKimi({ usage });
    const segs = s.buildSegments({ input: {}, modelId: "k2", vendor: "kimicode", quota: q, ctxUsed: 1, ctxSize: 2 }, o)
      .map(strip);
    assert.ok(!segs.join(" ").includes("NaN"), segs.join(" | "));
    if (shown) assert.ok(segs.includes("7d " + shown), segs.join(" | "));
    else assert.ok(!segs.some((x) => x.startsWith("7d")), segs.join(" | "));
  }
});

test("fitting: the budget follows columns and maxWidth, and the last resort drops colours", () => {
  const data = { input: { workspace: { current_dir: "/home/u/" + "长".repeat(40) } }, modelId: "claude-opus-4-6", vendor: "anthropic", ctxUsed: 1000, ctxSize: 200000 };
  const wide = s.composeLine(data, s.readDisplayOptions(null), 0);
  assert.ok(s.visualWidth(wide, 1) <= 120);
  const narrow = s.composeLine(data, s.readDisplayOptions({ display: { maxWidth: 30 } }), 200);
  assert.ok(s.visualWidth(narrow, 1) <= 30, strip(narrow));
  // The ladder ends with the context alone, still coloured.
  const small = s.composeLine(data, s.readDisplayOptions(null), 12);
  assert.equal(s.stripAnsi(small), "\u{1F9E0}  1%");
  assert.notEqual(small, s.stripAnsi(small));
  const tiny = s.composeLine(data, s.readDisplayOptions(null), 5);
  assert.ok(s.visualWidth(tiny, 1) <= 3);
  assert.equal(tiny, s.stripAnsi(tiny));
  // One or two columns without maxWidth: the full line, unchanged.
  const full = s.composeLine(data, s.readDisplayOptions(null), 2);
  assert.equal(full, s.joinParts(s.buildSegments(data, s.defaultRenderOptions(s.readDisplayOptions(null))), "|"));
});
