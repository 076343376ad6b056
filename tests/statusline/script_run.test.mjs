// The status-line script run the way Claude Code runs it: a fresh node
// process, the session JSON on standard input, one line on standard output.
// Every case has quota sources that need no network (fresh caches, vendors
// without quota, cooldowns), so a request would show as a missing figure.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, "../../src/statusline/cc_quota_statusline.js");
const strip = (s) => s.replace(/\x1b\[[0-9;]*m/g, "");

const made = [];
after(() => {
  for (const d of made) fs.rmSync(d, { recursive: true, force: true });
});

function home() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), "statusline-"));
  made.push(d);
  return d;
}

function put(dir, name, value) {
  fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
  fs.writeFileSync(path.join(dir, name), typeof value === "string" ? value : JSON.stringify(value));
}

function run(dir, input, env = {}) {
  const r = spawnSync(process.execPath, [SCRIPT], {
    input: typeof input === "string" ? input : JSON.stringify(input),
    env: {
      PATH: process.env.PATH,
      HOME: dir,
      CLAUDE_CONFIG_DIR: dir,
      // A proxy that refuses everything: any request would fail, never hang.
      HTTPS_PROXY: "http://127.0.0.1:9",
      ...env,
    },
    encoding: "utf8",
    timeout: 20000,
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// The shape Claude Code sends to a status line.
function session(over = {}) {
  return {
    hook_event_name: "Status",
    session_id: "0f3c2a9e-7b1d-4c55-9a0e-2d41f3b7c8aa",
    transcript_path: "/nonexistent/transcript.jsonl",
    cwd: "/home/u/work/shop",
    model: { id: "claude-opus-4-6", display_name: "Opus 4.6" },
    workspace: { current_dir: "/home/u/work/shop", project_dir: "/home/u/work/shop" },
    version: "2.1.0",
    output_style: { name: "default" },
    cost: { total_cost_usd: 0.01, total_duration_ms: 1000 },
    context_window: {
      context_window_size: 200000,
      total_input_tokens: 0,
      current_usage: { input_tokens: 150000, output_tokens: 5000, cache_creation_input_tokens: 10000, cache_read_input_tokens: 5000 },
    },
    effort: { level: "high" },
    ...over,
  };
}

test("--version prints the version and nothing after it", () => {
  const r = spawnSync(process.execPath, [SCRIPT, "--version"], { encoding: "utf8" });
  assert.equal(r.stdout, "2.5.0");
  const text = fs.readFileSync(SCRIPT, "utf8");
  assert.ok(text.startsWith("#!/usr/bin/env node\n"));
  assert.equal(text.split('const STATUSLINE_VERSION = "2.5.0";').length, 2);
});

test("a normal run prints one line with model, directory and context, and records the runtime model", () => {
  const dir = home();
  const out = run(dir, session());
  assert.ok(!out.includes("\n"));
  const plain = strip(out);
  assert.match(plain, /shop/);
  assert.match(plain, /opus-4\.6/);
  // 170,000 of 200,000: 85 %, with the warning sign.
  assert.match(plain, / 85%/);
  assert.match(plain, /170K\/200K/);
  assert.ok(plain.trimEnd().endsWith("\u26A0"));
  const state = JSON.parse(fs.readFileSync(path.join(dir, ".model-state", "0f3c2a9e-7b1d-4c55-9a0e-2d41f3b7c8aa.json"), "utf8"));
  assert.equal(state.modelId, "claude-opus-4-6");
  assert.equal(state.displayName, "Opus 4.6");
  assert.equal(state.effort, "high");
  assert.equal(state.contextWindowSize, 200000);
  assert.equal(state.contextUsedTokens, 170000);
  assert.ok(Math.abs(Date.now() - state.ts) < 60000);
});

test("session ids that cannot be file names leave no runtime state", () => {
  for (const id of ["abc1234", "../../etc/passwd", "a/b/c/d/e/f/g/h"]) {
    const dir = home();
    run(dir, session({ session_id: id }));
    assert.ok(!fs.existsSync(path.join(dir, ".model-state")) || fs.readdirSync(path.join(dir, ".model-state")).length === 0, id);
  }
});

test("invalid or empty input still prints a line with an unknown context", () => {
  for (const input of ["", "not json", "[1,2]"]) {
    const plain = strip(run(home(), input));
    assert.match(plain, /\u{1F9E0} --/u, JSON.stringify(input));
  }
});

test("the vendor context sees through a local proxy and the quota comes from the fresh cache", () => {
  const dir = home();
  put(dir, "settings.json", { env: { ANTHROPIC_BASE_URL: "http://127.0.0.1:15800", ANTHROPIC_AUTH_TOKEN: "zk-123" } });
  put(dir, ".statusline-context.json", { v: 1, vendor: "zhipu", baseUrl: "", quotaEnabled: true, display: {} });
  const fp = (keyFp("zk-123"));
  put(dir, ".statusline-quota.json", {
    zhipu: {
      quota: { kind: "window", short: { pct: 12 }, long: { pct: 21, used: 420, limit: 2000, remain: 1580, preferRemain: true } },
      _cachedAt: Math.floor(Date.now() / 1000),
      _keyFp: fp,
    },
  });
  const plain = strip(run(dir, session({ effort: { level: "high" } })));
  assert.match(plain, /5h\s+12%/);
  assert.match(plain, /7d 剩1580\/2000/);
  // Effort belongs to the official subscription only.
  assert.doesNotMatch(plain, /high/);
});

test("a cache entry of another key is ignored", () => {
  const dir = home();
  put(dir, ".statusline-context.json", { v: 1, vendor: "deepseek", quotaEnabled: true });
  put(dir, "settings.json", { env: { ANTHROPIC_AUTH_TOKEN: "sk-new" } });
  put(dir, ".statusline-quota.json", {
    deepseek: { quota: { kind: "balance", amount: 42, currency: "CNY" }, _cachedAt: Math.floor(Date.now() / 1000), _keyFp: "deadbeef" },
  });
  // The refetch cannot reach anything, so no balance shows at all.
  assert.doesNotMatch(strip(run(dir, session())), /¥42/);
  // With the matching fingerprint the same entry shows.
  put(dir, ".statusline-quota.json", {
    deepseek: { quota: { kind: "balance", amount: 42, currency: "CNY" }, _cachedAt: Math.floor(Date.now() / 1000), _keyFp: keyFp("sk-new") },
  });
  assert.match(strip(run(dir, session())), /¥42/);
});

test("vendors without a usable quota source show no quota and no placeholder", () => {
  const cases = [
    { name: "nothing configured", files: {} },
    { name: "openrouter without a management key", files: { ".statusline-context.json": { vendor: "openrouter" }, "settings.json": { env: { ANTHROPIC_API_KEY: "or-key" } } } },
    { name: "a vendor without quota endpoint", files: { "settings.json": { env: { ANTHROPIC_BASE_URL: "https://x.aliyuncs.com/api", ANTHROPIC_API_KEY: "k" } } } },
    { name: "quota switched off", files: { ".statusline-context.json": { vendor: "deepseek", quotaEnabled: false }, "settings.json": { env: { ANTHROPIC_API_KEY: "k" } } } },
  ];
  for (const c of cases) {
    const dir = home();
    for (const [name, value] of Object.entries(c.files)) put(dir, name, value);
    const plain = strip(run(dir, session()));
    assert.doesNotMatch(plain, /\u23F1|\u{1F4B3}|5h|7d/u, c.name);
  }
});

test("during a rate-limit cooldown the official quota shows the last figures as stale and asks nothing", () => {
  const dir = home();
  put(dir, ".credentials.json", { claudeAiOauth: { accessToken: "oat-1" } });
  const now = Math.floor(Date.now() / 1000);
  put(dir, ".quota-cache.json", { five_hour: { utilization: 40, resets_at: null }, seven_day: { utilization: 79 }, _cached_at: now - 5000 });
  put(dir, ".statusline-refresh.lock", { anthropic_cooldown_until: now + 300, anthropic_cooldown_streak: 1 });
  const plain = strip(run(dir, session()));
  assert.match(plain, /5h\s+40%/);
  assert.match(plain, /7d\s+79%/);
  const lock = JSON.parse(fs.readFileSync(path.join(dir, ".statusline-refresh.lock"), "utf8"));
  assert.equal(lock.anthropic_cooldown_streak, 1);
  assert.equal(lock.anthropic, undefined);
});

test("a host cache of another account is not shown", () => {
  const dir = home();
  put(dir, ".credentials.json", { claudeAiOauth: { accessToken: "oat-1" } });
  put(dir, ".claude.json", { oauthAccount: { emailAddress: "me@example.org" } });
  const now = Math.floor(Date.now() / 1000);
  put(dir, ".quota-cache.json", { five_hour: { utilization: 40 }, _cached_at: now, _account: "other@example.org" });
  put(dir, ".statusline-refresh.lock", { anthropic_cooldown_until: now + 300 });
  assert.doesNotMatch(strip(run(dir, session())), /40%/);
});

test("a narrow terminal drops segments until the line fits and keeps the context", () => {
  const dir = home();
  const long = "/home/u/" + "项目名称很长的一个仓库目录测试用例".repeat(2);
  const input = session({ workspace: { current_dir: long + "/src/深层/目录", project_dir: long, git_worktree: "feature-x" } });
  const { visualWidth } = loadScript();
  for (const cols of [40, 60, 80]) {
    const out = run(dir, input, { COLUMNS: String(cols) });
    assert.ok(visualWidth(out, 1) <= cols - 2, `${cols}: ${strip(out)}`);
    assert.match(strip(out), /85%/, String(cols));
  }
  // Without COLUMNS the budget is 120 columns and a normal line keeps everything.
  const full = strip(run(dir, session()));
  assert.match(full, /170K\/200K/);
});

// Helpers that need the module itself (loaded through require, as CommonJS).
import { createRequire } from "node:module";
import crypto from "node:crypto";
const require = createRequire(import.meta.url);
function loadScript() {
  return require(SCRIPT);
}
function keyFp(token) {
  return crypto.createHash("sha256").update(token).digest("hex").slice(0, 8);
}
