#!/usr/bin/env node
"use strict";
// Claude Code's status line, deployed by the workbench. Claude Code starts it
// at every redraw of its bottom row, writes the session's JSON to standard
// input and shows the one line printed here. It must be fast, never crash,
// never print more than one line and never show another account's quota:
// without a sure vendor it shows no quota at all. Only Node's own modules.

const fs = require("fs");
const path = require("path");
const os = require("os");
const http = require("http");
const https = require("https");
const crypto = require("crypto");
const childProcess = require("child_process");

const STATUSLINE_VERSION = "2.5.0";

const CLAUDE_HOME = process.env.CLAUDE_CONFIG_DIR || path.join(os.homedir(), ".claude");
const CREDENTIALS_PATH = path.join(CLAUDE_HOME, ".credentials.json");
const SETTINGS_PATH = path.join(CLAUDE_HOME, "settings.json");
const CONTEXT_PATH = path.join(CLAUDE_HOME, ".statusline-context.json");
const QUOTA_CACHE_PATH = path.join(CLAUDE_HOME, ".statusline-quota.json");
const QUOTA_LOCK_PATH = path.join(CLAUDE_HOME, ".statusline-refresh.lock");
const HOST_ANTHROPIC_CACHE_PATH = path.join(CLAUDE_HOME, ".quota-cache.json");
const MODEL_STATE_DIR = path.join(CLAUDE_HOME, ".model-state");
const CLAUDE_JSON_PATH = path.join(CLAUDE_HOME, ".claude.json");

const QUOTA_TTL_SEC = 180;
const HOST_CACHE_TTL_SEC = 600;
const QUOTA_TIMEOUT_MS = 5000;
const QUOTA_FIRST_WAIT_MS = 3000;
const STDIN_TIMEOUT_MS = 1000;
const MODEL_STATE_MAX_AGE_MS = 86400000;
const COOLDOWN_BASE_SEC = 300;
const COOLDOWN_CAP_SEC = 1800;
const ZHIPU_WEEKLY_LIMITS = { LITE: 400, PRO: 2000, MAX: 8000 };
const ZHIPU_WEEKLY_DEFAULT = 2000;
const FALLBACK_COLUMNS = 120;

const VENDORS = {
  anthropic: { kind: "window" },
  zhipu: { kind: "window" },
  kimicode: { kind: "window" },
  moonshot: { kind: "balance" },
  deepseek: { kind: "balance" },
  siliconflow: { kind: "balance" },
  openrouter: { kind: "balance", needsSeparateKey: true },
  dashscope: { kind: "none" },
  minimax: { kind: "none" },
  xiaomi: { kind: "none" },
  unknown: { kind: "none" },
};

const HOSTS = {
  anthropic: "api.anthropic.com",
  zhipu: ["open.bigmodel.cn", "api.z.ai"],
  zhipuDomain: "bigmodel.cn",
  zhipuMonitor: "open.bigmodel.cn",
  kimicode: "api.kimi.com",
  moonshotMainland: "api.moonshot.cn",
  moonshotIntl: "api.moonshot.ai",
  kimiOpen: "platform.kimi.ai",
  deepseek: "api.deepseek.com",
  siliconflow: ["api.siliconflow.cn", "api.siliconflow.com"],
  openrouter: "openrouter.ai",
  dashscopeDomain: "aliyuncs.com",
  minimaxDomains: ["minimaxi.com", "minimax.io"],
  xiaomiDomain: "xiaomimimo.com",
};

// ---------------------------------------------------------------- files

function readJson(p) {
  try {
    const text = fs.readFileSync(p, "utf8");
    if (!text.trim()) return null;
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Whole-file replacement: many status-line processes share these files.
function writeJsonAtomic(p, value) {
  const tmp = p + "." + process.pid + ".tmp";
  try {
    fs.writeFileSync(tmp, JSON.stringify(value));
  } catch (_) {
    return;
  }
  try {
    fs.renameSync(tmp, p);
  } catch (_) {
    try {
      fs.renameSync(tmp, p);
    } catch (_) {
      try {
        fs.unlinkSync(tmp);
      } catch (_) {}
    }
  }
}

function nowSec() {
  return Math.floor(Date.now() / 1000);
}

// ---------------------------------------------------------------- input

function readStdin() {
  return new Promise((resolve) => {
    if (process.stdin.isTTY) return resolve({});
    let data = "";
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      let parsed = {};
      try {
        const text = data.trim();
        if (text) parsed = JSON.parse(text);
      } catch (_) {
        parsed = {};
      }
      if (!isObject(parsed)) parsed = {};
      resolve(parsed);
      try {
        process.stdin.pause();
      } catch (_) {}
    };
    const timer = setTimeout(finish, STDIN_TIMEOUT_MS);
    if (timer.unref) timer.unref();
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", (c) => (data += c));
    process.stdin.on("end", finish);
    process.stdin.on("error", finish);
  });
}

function readHostContext() {
  const ctx = readJson(CONTEXT_PATH);
  return isObject(ctx) ? ctx : null;
}

function readSettingsEnv() {
  const s = readJson(SETTINGS_PATH);
  return isObject(s) && isObject(s.env) ? s.env : {};
}

function readBaseUrl() {
  if (process.env.ANTHROPIC_BASE_URL) return process.env.ANTHROPIC_BASE_URL;
  const env = readSettingsEnv();
  return typeof env.ANTHROPIC_BASE_URL === "string" && env.ANTHROPIC_BASE_URL ? env.ANTHROPIC_BASE_URL : null;
}

function readApiKey() {
  if (process.env.ANTHROPIC_AUTH_TOKEN) return process.env.ANTHROPIC_AUTH_TOKEN;
  if (process.env.ANTHROPIC_API_KEY) return process.env.ANTHROPIC_API_KEY;
  const env = readSettingsEnv();
  if (typeof env.ANTHROPIC_AUTH_TOKEN === "string" && env.ANTHROPIC_AUTH_TOKEN) return env.ANTHROPIC_AUTH_TOKEN;
  if (typeof env.ANTHROPIC_API_KEY === "string" && env.ANTHROPIC_API_KEY) return env.ANTHROPIC_API_KEY;
  return "";
}

function readOauth() {
  const c = readJson(CREDENTIALS_PATH);
  return isObject(c) && isObject(c.claudeAiOauth) ? c.claudeAiOauth : null;
}

function readAccountEmail() {
  const j = readJson(CLAUDE_JSON_PATH) || readJson(path.join(os.homedir(), ".claude.json"));
  if (!isObject(j)) return null;
  if (isObject(j.oauthAccount) && typeof j.oauthAccount.emailAddress === "string") return j.oauthAccount.emailAddress;
  return typeof j.email === "string" ? j.email : null;
}

// ---------------------------------------------------------------- vendor

function hostIs(host, names) {
  return (Array.isArray(names) ? names : [names]).includes(host);
}

function hostUnder(host, domains) {
  return (Array.isArray(domains) ? domains : [domains]).some((d) => host.endsWith("." + d));
}

function vendorFromBaseUrl(url) {
  if (!url || typeof url !== "string") return null;
  let host;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch (_) {
    return null;
  }
  if (!host) return null;
  if (hostIs(host, HOSTS.anthropic)) return "anthropic";
  if (hostIs(host, HOSTS.zhipu) || hostUnder(host, HOSTS.zhipuDomain)) return "zhipu";
  if (hostIs(host, HOSTS.kimicode)) return "kimicode";
  if (hostIs(host, [HOSTS.moonshotMainland, HOSTS.moonshotIntl, HOSTS.kimiOpen])) return "moonshot";
  if (hostIs(host, HOSTS.deepseek)) return "deepseek";
  if (hostIs(host, HOSTS.siliconflow)) return "siliconflow";
  if (hostIs(host, HOSTS.openrouter)) return "openrouter";
  if (hostUnder(host, HOSTS.dashscopeDomain)) return "dashscope";
  if (hostUnder(host, HOSTS.minimaxDomains)) return "minimax";
  if (hostUnder(host, HOSTS.xiaomiDomain)) return "xiaomi";
  return "unknown";
}

// The context written by the workbench is the only layer that sees through
// its local translation proxies, so it comes first.
function resolveVendor(ctx) {
  if (ctx && typeof ctx.vendor === "string" && Object.prototype.hasOwnProperty.call(VENDORS, ctx.vendor)) {
    return ctx.vendor;
  }
  const fromUrl = vendorFromBaseUrl(readBaseUrl());
  if (fromUrl) return fromUrl;
  return readOauth() ? "anthropic" : "unknown";
}

function quotaToken(vendor, ctx) {
  const ctxKey = ctx && typeof ctx.quotaKey === "string" && ctx.quotaKey ? ctx.quotaKey : "";
  if (vendor === "anthropic") {
    const o = readOauth();
    return o && typeof o.accessToken === "string" ? o.accessToken : "";
  }
  if (vendor === "openrouter") return ctxKey;
  return ctxKey || readApiKey() || "";
}

function keyFingerprint(token) {
  if (!token) return "";
  return crypto.createHash("sha256").update(token, "utf8").digest("hex").slice(0, 8);
}

// ---------------------------------------------------------------- cooldown

function cooldownKeys(vendor) {
  return { until: vendor + "_cooldown_until", streak: vendor + "_cooldown_streak" };
}

function readLock() {
  const l = readJson(QUOTA_LOCK_PATH);
  return isObject(l) ? l : {};
}

function inCooldown(vendor) {
  const until = readLock()[cooldownKeys(vendor).until];
  return typeof until === "number" && until > nowSec();
}

function markRateLimited(vendor) {
  try {
    const lock = readLock();
    const k = cooldownKeys(vendor);
    const prev = typeof lock[k.streak] === "number" ? lock[k.streak] : 0;
    const streak = prev + 1;
    const secs = Math.min(COOLDOWN_BASE_SEC * Math.pow(2, Math.min(streak - 1, 10)), COOLDOWN_CAP_SEC);
    lock[k.until] = nowSec() + Math.floor(secs);
    lock[k.streak] = streak;
    writeJsonAtomic(QUOTA_LOCK_PATH, lock);
  } catch (_) {}
}

function clearRateLimit(vendor) {
  try {
    const lock = readLock();
    const k = cooldownKeys(vendor);
    if (!(k.until in lock) && !(k.streak in lock)) return;
    delete lock[k.until];
    delete lock[k.streak];
    writeJsonAtomic(QUOTA_LOCK_PATH, lock);
  } catch (_) {}
}

// A broken lock file must never stop refreshing for good: failures admit.
function tryAcquireRefreshLock(vendor) {
  try {
    if (inCooldown(vendor)) return false;
    const lock = readLock();
    const last = lock[vendor];
    if (typeof last === "number" && nowSec() - last < QUOTA_TTL_SEC) return false;
    lock[vendor] = nowSec();
    writeJsonAtomic(QUOTA_LOCK_PATH, lock);
    return true;
  } catch (_) {
    return true;
  }
}

// ---------------------------------------------------------------- HTTP

function proxyUrl() {
  for (const k of ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]) {
    if (process.env[k]) return process.env[k];
  }
  return null;
}

// One GET; never throws, resolves null on any failure. The status code rides
// outside the serialisable members so it never lands in a cache.
function getJson(host, pathName, headers) {
  return new Promise((resolve) => {
    let settled = false;
    const done = (v) => {
      if (settled) return;
      settled = true;
      clearTimeout(guard);
      resolve(v);
    };
    const guard = setTimeout(() => done(null), QUOTA_TIMEOUT_MS + 500);
    if (guard.unref) guard.unref();
    const allHeaders = Object.assign({ "Content-Type": "application/json" }, headers || {});
    const request = (socket) => {
      const opts = { host, port: 443, path: pathName, method: "GET", headers: allHeaders, timeout: QUOTA_TIMEOUT_MS };
      if (socket) {
        opts.socket = socket;
        opts.agent = false;
        opts.servername = host;
      }
      const req = https.request(opts, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (body += c));
        res.on("end", () => {
          let parsed = null;
          try {
            parsed = JSON.parse(body);
          } catch (_) {
            return done(null);
          }
          if (!isObject(parsed)) return done(null);
          Object.defineProperty(parsed, "__status", { value: res.statusCode, enumerable: false });
          done(parsed);
        });
        res.on("error", () => done(null));
      });
      req.on("timeout", () => req.destroy());
      req.on("error", () => done(null));
      req.end();
    };
    try {
      const proxy = proxyUrl();
      if (!proxy) return request(null);
      const p = new URL(proxy);
      const connect = http.request({
        host: p.hostname,
        port: p.port ? Number(p.port) : 80,
        method: "CONNECT",
        path: host + ":443",
        timeout: QUOTA_TIMEOUT_MS,
      });
      connect.on("connect", (res, socket) => {
        if (res.statusCode !== 200) {
          socket.destroy();
          return done(null);
        }
        request(socket);
      });
      connect.on("timeout", () => connect.destroy());
      connect.on("error", () => done(null));
      connect.end();
    } catch (_) {
      done(null);
    }
  });
}

// ---------------------------------------------------------------- fetchers

function normalizeAnthropic(body) {
  if (!isObject(body)) return null;
  const slot = (w) => (isObject(w) && w.utilization !== undefined && w.utilization !== null
    ? { pct: w.utilization, resetAt: w.resets_at } : null);
  const short = slot(body.five_hour);
  const long = slot(body.seven_day);
  let extra = slot(body.seven_day_opus);
  if (extra) extra.label = "Opus";
  if (!short && !long && !extra) return null;
  return { kind: "window", short, long, extra };
}

async function fetchAnthropic(token) {
  const body = await getJson(HOSTS.anthropic, "/api/oauth/usage", {
    Authorization: "Bearer " + token,
    "anthropic-beta": "oauth-2025-04-20",
    "User-Agent": "cc-quota-statusline/" + STATUSLINE_VERSION,
  });
  if (!body) return null;
  if (body.__status === 429 || (isObject(body.error) && body.error.type === "rate_limit_error")) {
    markRateLimited("anthropic");
    return null;
  }
  if (body.error) return null;
  clearRateLimit("anthropic");
  const cached = Object.assign({}, body, { _cached_at: nowSec() });
  const email = readAccountEmail();
  if (email) cached._account = email;
  writeJsonAtomic(HOST_ANTHROPIC_CACHE_PATH, cached);
  return normalizeAnthropic(body);
}

function normalizeZhipu(body) {
  if (!isObject(body) || body.code !== 200 || !isObject(body.data) || !Array.isArray(body.data.limits)) return null;
  const find = (unit) => body.data.limits.find((l) => isObject(l) && l.type === "TOKENS_LIMIT" && l.unit === unit);
  const five = find(3);
  const week = find(6);
  if (!five && !week) return null;
  const out = { kind: "window", short: null, long: null, extra: null };
  if (five && five.percentage !== undefined && five.percentage !== null) {
    out.short = { pct: five.percentage, resetAt: five.nextResetTime };
  }
  if (week) {
    const level = typeof body.data.level === "string" ? body.data.level.toUpperCase() : "";
    const total = ZHIPU_WEEKLY_LIMITS[level] || ZHIPU_WEEKLY_DEFAULT;
    const pct = Math.max(0, Math.min(100, Number(week.percentage) || 0));
    const used = Math.min(Math.floor((total * pct) / 100), total);
    out.long = { pct, used, limit: total, remain: total - used, preferRemain: true };
    out.level = level;
  }
  return out;
}

// Counts may come as numbers or numeric texts; one missing is derived from the
// other, and a slot with neither carries no figure rather than NaN.
function kimiSlot(d) {
  if (!isObject(d)) return null;
  const num = (v) => (v === undefined || v === null || v === "" ? NaN : Number(v));
  const limit = num(d.limit);
  if (!(limit > 0)) return null;
  let used = num(d.used);
  let remain = num(d.remaining);
  if (!Number.isFinite(used) && Number.isFinite(remain)) used = limit - remain;
  if (!Number.isFinite(remain) && Number.isFinite(used)) remain = limit - used;
  const slot = { limit, resetAt: d.resetTime, preferRemain: true };
  if (Number.isFinite(used)) slot.used = used;
  if (Number.isFinite(remain)) slot.remain = remain;
  return slot;
}

function normalizeKimi(body) {
  if (!isObject(body)) return null;
  const long = kimiSlot(body.usage);
  let short = null;
  if (Array.isArray(body.limits)) {
    const hit = body.limits.find((l) => {
      const w = isObject(l) && isObject(l.window) ? l.window : null;
      if (!w || typeof w.timeUnit !== "string") return false;
      const unit = w.timeUnit.toUpperCase();
      return (unit.includes("MINUTE") && w.duration === 300) || (unit.includes("HOUR") && w.duration === 5);
    });
    if (hit) short = kimiSlot(hit.detail);
  }
  if (!short && !long) return null;
  return { kind: "window", short, long, extra: null };
}

async function fetchQuotaFor(vendor, token) {
  const auth = { Authorization: "Bearer " + token };
  try {
    if (vendor === "anthropic") return await fetchAnthropic(token);
    if (vendor === "zhipu") {
      return normalizeZhipu(await getJson(HOSTS.zhipuMonitor, "/api/monitor/usage/quota/limit",
        Object.assign({ "User-Agent": "ZhiPu-Monitor/1.0" }, auth)));
    }
    if (vendor === "kimicode") {
      return normalizeKimi(await getJson(HOSTS.kimicode, "/coding/v1/usages",
        Object.assign({ "User-Agent": "cc-quota-statusline/" + STATUSLINE_VERSION }, auth)));
    }
    if (vendor === "moonshot") {
      let host = HOSTS.moonshotMainland;
      const base = vendorFromBaseUrl(readBaseUrl()) === "moonshot" ? new URL(readBaseUrl()).hostname.toLowerCase() : "";
      if (base === HOSTS.moonshotIntl || base === HOSTS.kimiOpen) host = base;
      const body = await getJson(host, "/v1/users/me/balance", auth);
      const d = body && isObject(body.data) ? body.data : body;
      if (!isObject(d) || typeof d.available_balance !== "number") return null;
      return { kind: "balance", amount: d.available_balance, currency: "CNY" };
    }
    if (vendor === "deepseek") {
      const body = await getJson(HOSTS.deepseek, "/user/balance", auth);
      if (!body || !Array.isArray(body.balance_infos) || body.balance_infos.length === 0) return null;
      const b = body.balance_infos[0];
      const out = { kind: "balance", amount: Number(b.total_balance), currency: b.currency || "CNY" };
      if (body.is_available === false) out.exhausted = true;
      return out;
    }
    if (vendor === "siliconflow") {
      const body = await getJson(HOSTS.siliconflow[0], "/v1/user/info", auth);
      if (!body || !isObject(body.data) || body.data.totalBalance === undefined) return null;
      return { kind: "balance", amount: Number(body.data.totalBalance), currency: "CNY" };
    }
    if (vendor === "openrouter") {
      const body = await getJson(HOSTS.openrouter, "/api/v1/credits", auth);
      if (!body || !isObject(body.data) || body.data.total_credits === undefined) return null;
      const total = Number(body.data.total_credits);
      return { kind: "balance", amount: total - (Number(body.data.total_usage) || 0), currency: "USD", limit: total };
    }
  } catch (_) {
    return null;
  }
  return null;
}

// ---------------------------------------------------------------- quota cache

function readOwnCache(vendor, fp) {
  const c = readJson(QUOTA_CACHE_PATH);
  if (!isObject(c) || !isObject(c[vendor])) return null;
  const e = c[vendor];
  if (e._keyFp && fp && e._keyFp !== fp) return null;
  if (!isObject(e.quota)) return null;
  return e;
}

function writeOwnCache(vendor, quota, fp) {
  const c = readJson(QUOTA_CACHE_PATH);
  const all = isObject(c) ? c : {};
  all[vendor] = { quota, _cachedAt: nowSec(), _keyFp: fp };
  writeJsonAtomic(QUOTA_CACHE_PATH, all);
}

// The workbench's own cache of the official usage, when it is this account's.
function hostAnthropicQuota(maxAgeSec) {
  const c = readJson(HOST_ANTHROPIC_CACHE_PATH);
  if (!isObject(c) || c.error !== undefined) return null;
  const email = readAccountEmail();
  if (typeof c._account === "string" && c._account && email && c._account !== email) return null;
  if (maxAgeSec !== undefined) {
    const at = Number(c._cached_at);
    if (!(at > 0) || nowSec() - at >= maxAgeSec) return null;
  }
  return normalizeAnthropic(c);
}

function spawnRefresh(vendor) {
  try {
    const child = childProcess.spawn(process.execPath, [__filename, "--refresh", vendor], {
      detached: true,
      stdio: "ignore",
    });
    child.unref();
  } catch (_) {}
}

// A result that comes after the wait is still written to the cache (the
// request holds the process until it ends anyway), so the next run has it.
function raceFirstFetch(vendor, token, fp) {
  return new Promise((resolve) => {
    let over = false;
    const timer = setTimeout(() => {
      over = true;
      resolve(null);
    }, QUOTA_FIRST_WAIT_MS);
    if (timer.unref) timer.unref();
    fetchQuotaFor(vendor, token).then(
      (q) => {
        clearTimeout(timer);
        if (q) writeOwnCache(vendor, q, fp);
        if (!over) resolve(q);
      },
      () => {
        clearTimeout(timer);
        if (!over) resolve(null);
      },
    );
  });
}

async function getQuota(vendor, token, fp, enabled) {
  const kind = VENDORS[vendor] ? VENDORS[vendor].kind : "none";
  if (!enabled || kind === "none" || !token) return { quota: null, stale: false };
  if (vendor === "anthropic") {
    const host = hostAnthropicQuota(HOST_CACHE_TTL_SEC);
    if (host) return { quota: host, stale: false };
  }
  const own = readOwnCache(vendor, fp);
  if (own && nowSec() - Number(own._cachedAt) < QUOTA_TTL_SEC) return { quota: own.quota, stale: false };
  if (inCooldown(vendor)) {
    if (vendor === "anthropic") {
      const host = hostAnthropicQuota();
      if (host) return { quota: host, stale: true };
    }
    if (own) return { quota: own.quota, stale: true };
    return { quota: null, stale: false };
  }
  if (!own) {
    const q = await raceFirstFetch(vendor, token, fp);
    if (q) return { quota: q, stale: false };
    if (vendor === "anthropic") {
      const host = hostAnthropicQuota();
      if (host) return { quota: host, stale: true };
    }
    return { quota: null, stale: false };
  }
  spawnRefresh(vendor);
  return { quota: own.quota, stale: true };
}

async function backgroundRefresh(vendor) {
  if (!Object.prototype.hasOwnProperty.call(VENDORS, vendor)) return;
  if (!tryAcquireRefreshLock(vendor)) return;
  const ctx = readHostContext();
  if (resolveVendor(ctx) !== vendor) return;
  const token = quotaToken(vendor, ctx);
  if (!token) return;
  const q = await fetchQuotaFor(vendor, token);
  if (q) writeOwnCache(vendor, q, keyFingerprint(token));
}

// ---------------------------------------------------------------- runtime state

function contextUsageFromInput(input) {
  const cw = isObject(input) && isObject(input.context_window) ? input.context_window : {};
  const size = typeof cw.context_window_size === "number" && cw.context_window_size > 0 ? cw.context_window_size : 0;
  const u = isObject(cw.current_usage) ? cw.current_usage : {};
  const n = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  let used = n(u.input_tokens) + n(u.output_tokens) + n(u.cache_creation_input_tokens) + n(u.cache_read_input_tokens);
  if (used <= 0 && typeof cw.total_input_tokens === "number" && cw.total_input_tokens > 0) used = cw.total_input_tokens;
  if (!(used > 0)) used = 0;
  return { used, size };
}

function modelIdOf(input) {
  const m = input.model;
  if (typeof m === "string") return m;
  if (isObject(m)) {
    if (typeof m.id === "string" && m.id) return m.id;
    if (typeof m.display_name === "string") return m.display_name;
  }
  return "";
}

function writeRuntimeState(input) {
  try {
    const id = input.session_id;
    if (typeof id !== "string" || !/^[A-Za-z0-9_-]{8,64}$/.test(id)) return;
    const m = input.model;
    const modelId = typeof m === "string" ? m : isObject(m) && typeof m.id === "string" ? m.id : "";
    if (!modelId) return;
    const usage = contextUsageFromInput(input);
    const file = path.join(MODEL_STATE_DIR, id + ".json");
    const fresh = !fs.existsSync(file);
    fs.mkdirSync(MODEL_STATE_DIR, { recursive: true });
    writeJsonAtomic(file, {
      sessionId: id,
      modelId,
      displayName: isObject(m) && typeof m.display_name === "string" ? m.display_name : "",
      effort: isObject(input.effort) && typeof input.effort.level === "string" ? input.effort.level : "",
      contextWindowSize: usage.size,
      contextUsedTokens: usage.used,
      ts: Date.now(),
    });
    if (!fresh) return;
    for (const name of fs.readdirSync(MODEL_STATE_DIR)) {
      if (name === id + ".json") continue;
      try {
        const p = path.join(MODEL_STATE_DIR, name);
        if (Date.now() - fs.statSync(p).mtimeMs > MODEL_STATE_MAX_AGE_MS) fs.unlinkSync(p);
      } catch (_) {}
    }
  } catch (_) {}
}

// ---------------------------------------------------------------- transcript

function readTranscriptTail(p) {
  try {
    if (typeof p !== "string" || !p) return [];
    const size = fs.statSync(p).size;
    const len = Math.min(size, 262144);
    const fd = fs.openSync(p, "r");
    const buf = Buffer.alloc(len);
    try {
      fs.readSync(fd, buf, 0, len, size - len);
    } finally {
      fs.closeSync(fd);
    }
    const lines = buf.toString("utf8").split("\n");
    if (size > len) lines.shift();
    return lines;
  } catch (_) {
    return [];
  }
}

function getLastTurnSpeed(lines) {
  const entries = [];
  for (const line of lines) {
    if (!line.trim()) continue;
    try {
      const j = JSON.parse(line);
      const msg = isObject(j.message) ? j.message : {};
      const usage = isObject(msg.usage) ? msg.usage : {};
      entries.push({ ts: j.timestamp, role: msg.role, type: j.type, out: Number(usage.output_tokens) || 0 });
    } catch (_) {}
  }
  let a = -1;
  for (let i = entries.length - 1; i >= 0; i--) {
    if (entries[i].role === "assistant" && entries[i].out > 0 && entries[i].ts) {
      a = i;
      break;
    }
  }
  if (a < 0) return null;
  let u = -1;
  for (let i = a - 1; i >= 0; i--) {
    if (entries[i].role === "user" && entries[i].type === "user" && entries[i].ts) {
      u = i;
      break;
    }
  }
  if (u < 0) return null;
  const secs = (Date.parse(entries[a].ts) - Date.parse(entries[u].ts)) / 1000;
  if (!Number.isFinite(secs) || secs <= 0.2 || secs > 3600) return null;
  return entries[a].out / secs;
}

function usageFromTranscript(lines) {
  for (let i = lines.length - 1; i >= 0; i--) {
    try {
      const j = JSON.parse(lines[i]);
      const u = isObject(j.message) && isObject(j.message.usage) ? j.message.usage : null;
      if (!u || typeof u.input_tokens !== "number") continue;
      const n = (v) => (typeof v === "number" ? v : 0);
      const used = u.input_tokens + n(u.cache_creation_input_tokens) + n(u.cache_read_input_tokens) + n(u.output_tokens);
      return used > 0 ? used : null;
    } catch (_) {}
  }
  return null;
}

// ---------------------------------------------------------------- widths

const C = {
  reset: "\x1b[0m",
  dim: "\x1b[2m",
  bold: "\x1b[1m",
  green: "\x1b[32m",
  yellow: "\x1b[33m",
  brightYellow: "\x1b[93m",
  red: "\x1b[31m",
  brightRed: "\x1b[91m",
  cyan: "\x1b[36m",
};

const ICON = {
  dir: "\u{1F4C2} ",
  model: "\u{1F916} ",
  effort: "\u{1F3AF} ",
  speed: "\u26A1 ",
  cache: "\u267B ",
  balance: "\u{1F4B3} ",
  merged: "\u23F1 ",
  context: "\u{1F9E0} ",
  warn: "\u26A0",
};
const ELLIPSIS = "\u2026";

function stripAnsi(s) {
  return String(s).replace(/\x1b\[[0-9;]*m/g, "");
}

const EMOJI_SINGLES = new Set([0x231a, 0x231b, 0x23e9, 0x23ea, 0x23eb, 0x23ec, 0x23f0, 0x23f1, 0x23f2, 0x23f3,
  0x25fd, 0x25fe, 0x2614, 0x2615, 0x26a0, 0x26a1, 0x2705, 0x274c]);
const WIDE_RANGES = [
  [0x1100, 0x115f], [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xa000, 0xa4cf],
  [0xac00, 0xd7a3], [0xf900, 0xfaff], [0xfe10, 0xfe19], [0xfe30, 0xfe6f], [0xff00, 0xff60], [0xffe0, 0xffe6],
  [0x1f300, 0x1f64f], [0x1f680, 0x1f6ff], [0x1f900, 0x1f9ff], [0x20000, 0x2fffd], [0x30000, 0x3fffd],
];

function inWide(cp) {
  let lo = 0;
  let hi = WIDE_RANGES.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cp < WIDE_RANGES[mid][0]) hi = mid - 1;
    else if (cp > WIDE_RANGES[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

function charWidth(cp, ambiguousWidth) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return 0;
  if (cp === 0x200d || cp === 0xfe0e || cp === 0xfe0f || (cp >= 0x300 && cp <= 0x36f)) return 0;
  if (EMOJI_SINGLES.has(cp)) return 2;
  if (cp === 0xb7 || (cp >= 0x2500 && cp <= 0x259f) || (cp >= 0x2190 && cp <= 0x21ff) || (cp >= 0x2460 && cp <= 0x24ff)) {
    return ambiguousWidth === 2 ? 2 : 1;
  }
  return inWide(cp) ? 2 : 1;
}

function visualWidth(text, ambiguousWidth) {
  let w = 0;
  for (const ch of stripAnsi(text)) w += charWidth(ch.codePointAt(0), ambiguousWidth);
  return w;
}

function truncateToWidth(text, maxWidth, ambiguousWidth, keep) {
  if (maxWidth <= 0) return "";
  if (visualWidth(text, ambiguousWidth) <= maxWidth) return text;
  const budget = maxWidth - visualWidth(ELLIPSIS, ambiguousWidth);
  if (budget <= 0) return ELLIPSIS;
  const chars = Array.from(text);
  let used = 0;
  if (keep === "start") {
    const out = [];
    for (let i = chars.length - 1; i >= 0; i--) {
      const w = charWidth(chars[i].codePointAt(0), ambiguousWidth);
      if (used + w > budget) break;
      used += w;
      out.unshift(chars[i]);
    }
    return ELLIPSIS + out.join("");
  }
  let out = "";
  for (const ch of chars) {
    const w = charWidth(ch.codePointAt(0), ambiguousWidth);
    if (used + w > budget) break;
    used += w;
    out += ch;
  }
  return out + ELLIPSIS;
}

// ---------------------------------------------------------------- formats

function colorForUsed(p) {
  if (p >= 95) return C.bold + C.brightRed;
  if (p >= 80) return C.red;
  if (p >= 60) return C.yellow;
  if (p >= 30) return C.brightYellow;
  return C.green;
}

function colorForRemain(p) {
  if (p < 5) return C.bold + C.brightRed;
  if (p < 20) return C.red;
  if (p < 40) return C.yellow;
  if (p < 70) return C.brightYellow;
  return C.green;
}

function colorForSpeed(tps) {
  if (tps >= 80) return C.green;
  if (tps >= 40) return C.brightYellow;
  if (tps >= 20) return C.yellow;
  if (tps >= 8) return C.red;
  return C.bold + C.brightRed;
}

function fmtNum(n) {
  if (n === null || n === undefined || !Number.isFinite(n)) return "N/A";
  if (n >= 1000000) {
    const m = n / 1000000;
    return (Number.isInteger(m) ? String(m) : m.toFixed(1)) + "M";
  }
  if (n >= 1000) {
    const k = n / 1000;
    return (k >= 100 || Number.isInteger(k) ? String(Math.round(k)) : k.toFixed(1)) + "K";
  }
  return String(Math.round(n));
}

function fmtMoney(amount, currency) {
  if (typeof amount !== "number" || !Number.isFinite(amount)) return "--";
  const sym = currency === "USD" ? "$" : currency === "CNY" ? "¥" : currency || "";
  return sym + (Number.isInteger(amount) ? String(amount) : amount.toFixed(2));
}

function formatTimeUntil(t) {
  if (t === null || t === undefined || t === 0) return "";
  const ms = t > 1e12 ? t : t * 1000;
  const s = Math.floor((ms - Date.now()) / 1000);
  if (!Number.isFinite(s)) return "";
  if (s <= 0) return "now";
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return d + "d" + h + "h";
  if (h > 0) return h + "h" + String(m).padStart(2, "0") + "m";
  return m + "m";
}

function formatTimeUntilIso(text) {
  const t = Date.parse(text);
  return Number.isFinite(t) ? formatTimeUntil(t) : "";
}

function fmtReset(v) {
  return typeof v === "string" ? formatTimeUntilIso(v) : formatTimeUntil(typeof v === "number" ? v : null);
}

function pctCell(p) {
  return (String(Math.round(p)) + "%").padStart(3, " ");
}

// ---------------------------------------------------------------- options

function readDisplayOptions(ctx) {
  const d = ctx && isObject(ctx.display) ? ctx.display : {};
  const str = (v, def) => (typeof v === "string" && v ? v : def);
  const on = (v) => v !== false;
  return {
    ambiguousWidth: d.ambiguousWidth === 2 ? 2 : 1,
    separator: str(d.separator, "|"),
    barFilled: str(d.barFilled, "▓"),
    barEmpty: str(d.barEmpty, "░"),
    showDir: on(d.showDir),
    showModel: on(d.showModel),
    showSpeed: on(d.showSpeed),
    showQuota: on(d.showQuota),
    showEffort: on(d.showEffort),
    showCacheHit: d.showCacheHit === true,
    maxWidth: typeof d.maxWidth === "number" && Number.isFinite(d.maxWidth) && d.maxWidth > 0 ? d.maxWidth : 0,
  };
}

function defaultRenderOptions(display) {
  return {
    ambiguousWidth: display.ambiguousWidth,
    separator: display.separator,
    barFilled: display.barFilled,
    barEmpty: display.barEmpty,
    dir: display.showDir,
    dirSubPath: true,
    dirWorktree: true,
    dirMaxWidth: 24,
    model: display.showModel,
    modelMaxWidth: 24,
    effort: display.showEffort,
    speed: display.showSpeed,
    cacheHit: display.showCacheHit,
    quota: display.showQuota,
    quotaAbsolute: true,
    quotaMerged: false,
    countdown: true,
    barWidth: 8,
    ctxNumbers: true,
    ctxRemain: false,
    ctxWarn: true,
  };
}

// From the least to the most valuable information; one per measurement.
const DEGRADE_STEPS = [
  (o) => (o.cacheHit = false),
  (o) => (o.ctxRemain = false),
  (o) => (o.effort = false),
  (o) => (o.speed = false),
  (o) => (o.dirWorktree = false),
  (o) => (o.countdown = false),
  (o) => (o.quotaAbsolute = false),
  (o) => (o.barWidth = 8),
  (o) => (o.dirSubPath = false),
  (o) => (o.modelMaxWidth = 16),
  (o) => (o.barWidth = 6),
  (o) => (o.dirMaxWidth = 12),
  (o) => (o.separator = "|"),
  (o) => (o.modelMaxWidth = 10),
  (o) => (o.barWidth = 0),
  (o) => (o.ctxNumbers = false),
  (o) => (o.dirMaxWidth = 8),
  (o) => (o.quotaMerged = true),
  (o) => (o.model = false),
  (o) => (o.ctxWarn = false),
  (o) => (o.dir = false),
];

// ---------------------------------------------------------------- segments

function normPath(p) {
  return String(p).replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

function baseName(p) {
  const parts = String(p).replace(/\\/g, "/").replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || String(p);
}

function renderDir(input, o) {
  const ws = isObject(input.workspace) ? input.workspace : {};
  const current = typeof ws.current_dir === "string" && ws.current_dir ? ws.current_dir
    : typeof input.cwd === "string" ? input.cwd : "";
  if (!current) return null;
  const project = typeof ws.project_dir === "string" && ws.project_dir ? ws.project_dir : current;
  const cur = normPath(current);
  const proj = normPath(project);
  const aw = o.ambiguousWidth;
  let colour;
  let body;
  if (cur === proj) {
    colour = "";
    body = truncateToWidth(baseName(project), o.dirMaxWidth, aw);
  } else if (cur.startsWith(proj + "/")) {
    colour = C.yellow;
    if (o.dirSubPath) {
      const name = truncateToWidth(baseName(project), Math.max(4, Math.floor(o.dirMaxWidth / 2)), aw);
      const rel = current.replace(/\\/g, "/").slice(project.replace(/\\/g, "/").replace(/\/+$/, "").length)
        .replace(/^\/+/, "");
      const restWidth = Math.max(4, o.dirMaxWidth - visualWidth(name, aw) - 1);
      body = name + C.reset + C.yellow + "/" + truncateToWidth(rel, restWidth, aw, "start");
    } else {
      body = truncateToWidth(baseName(project), o.dirMaxWidth, aw);
    }
  } else {
    colour = C.red;
    body = ICON.warn + truncateToWidth(baseName(current), Math.max(4, o.dirMaxWidth - 2), aw, "start");
  }
  let seg = ICON.dir + colour + body + C.reset;
  if (o.dirWorktree && typeof ws.git_worktree === "string" && ws.git_worktree) {
    seg += C.dim + ":" + C.reset + truncateToWidth(ws.git_worktree, 12, aw, "start");
  }
  return seg;
}

function shortenModelName(id) {
  if (!id.startsWith("claude-")) return id;
  const rest = id.slice("claude-".length);
  const parts = rest.split("-");
  if (parts.length >= 3 && /^\d+$/.test(parts[parts.length - 1]) && /^\d+$/.test(parts[parts.length - 2])) {
    const last = parts.pop();
    const prev = parts.pop();
    return parts.concat([prev + "." + last]).join("-");
  }
  return rest;
}

function renderModel(modelId, o) {
  if (!modelId) return null;
  return ICON.model + truncateToWidth(shortenModelName(modelId), o.modelMaxWidth, o.ambiguousWidth);
}

function renderEffort(input, vendor) {
  if (vendor !== "anthropic") return null;
  const level = isObject(input.effort) && typeof input.effort.level === "string" ? input.effort.level : "";
  if (!level) return null;
  return ICON.effort + C.cyan + level + C.reset;
}

function renderSpeed(tps) {
  if (typeof tps !== "number" || !Number.isFinite(tps) || tps <= 0) return null;
  return ICON.speed + colorForSpeed(tps) + Math.round(tps) + "t/s" + C.reset;
}

function renderCacheHit(input) {
  const pc = isObject(input.prompt_cache) ? input.prompt_cache : null;
  if (!pc || typeof pc.hit_ratio !== "number") return null;
  const p = Math.round(pc.hit_ratio * 100);
  return ICON.cache + colorForRemain(p) + p + "%" + C.reset;
}

function renderBalance(q) {
  if (typeof q.amount !== "number" || !Number.isFinite(q.amount)) return null;
  let colour;
  if (typeof q.limit === "number" && q.limit > 0) colour = colorForRemain((q.amount / q.limit) * 100);
  else if (q.amount <= 0) colour = C.bold + C.brightRed;
  else if (q.amount < 5) colour = C.red;
  else if (q.amount < 20) colour = C.yellow;
  else colour = C.green;
  return ICON.balance + colour + fmtMoney(q.amount, q.currency) + C.reset;
}

function renderWindowSlot(slot, label, o) {
  if (!isObject(slot)) return null;
  const head = C.dim + label + C.reset + " ";
  let body = null;
  const limit = typeof slot.limit === "number" ? slot.limit : 0;
  let used = typeof slot.used === "number" ? slot.used : null;
  let remain = typeof slot.remain === "number" ? slot.remain : null;
  if (limit > 0 && (used !== null || remain !== null)) {
    if (used === null) used = limit - remain;
    if (remain === null) remain = limit - used;
    if (o.quotaAbsolute) {
      const colour = colorForRemain((remain / limit) * 100);
      body = slot.preferRemain
        ? colour + "剩" + remain + C.reset + C.dim + "/" + C.reset + limit
        : colour + used + C.reset + C.dim + "/" + C.reset + limit;
    } else {
      const p = (used / limit) * 100;
      body = colorForUsed(p) + pctCell(p) + C.reset;
    }
  } else if (typeof slot.pct === "number") {
    body = colorForUsed(slot.pct) + pctCell(slot.pct) + C.reset;
  }
  if (body === null) return null;
  let seg = head + body;
  if (o.countdown && slot.resetAt) {
    const r = fmtReset(slot.resetAt);
    if (r) seg += C.dim + " " + r + C.reset;
  }
  return seg;
}

function renderQuota(q, stale, o) {
  if (!o.quota) return [];
  if (!q) return stale ? [C.dim + ICON.merged + "--" + C.reset] : [];
  if (q.kind === "balance") {
    const b = renderBalance(q);
    return b ? [b] : [];
  }
  if (q.kind !== "window") return [];
  if (o.quotaMerged) {
    const p = (s) => (isObject(s) && typeof s.pct === "number" ? colorForUsed(s.pct) + Math.round(s.pct) + "%" + C.reset
      : "--");
    if (!(isObject(q.short) && typeof q.short.pct === "number") && !(isObject(q.long) && typeof q.long.pct === "number")) {
      return [];
    }
    return [ICON.merged + p(q.short) + C.dim + "/" + C.reset + p(q.long)];
  }
  const out = [];
  for (const [slot, label] of [[q.short, "5h"], [q.long, "7d"], [q.extra, q.extra && q.extra.label ? q.extra.label : "X"]]) {
    const s = renderWindowSlot(slot, label, o);
    if (s) out.push(s);
  }
  return out;
}

function renderContext(used, size, o) {
  if (!used || !size) return C.dim + ICON.context + "--" + C.reset;
  const pct = Math.min(100, (used / size) * 100);
  const colour = colorForUsed(pct);
  let seg = ICON.context + colour + pctCell(pct) + C.reset;
  if (o.barWidth > 0) {
    const filled = Math.max(0, Math.min(o.barWidth, Math.round((pct / 100) * o.barWidth)));
    seg += " " + colour + o.barFilled.repeat(filled) + C.reset + C.dim + o.barEmpty.repeat(o.barWidth - filled) + C.reset;
  }
  if (o.ctxNumbers) seg += " " + colour + fmtNum(used) + C.reset + C.dim + "/" + C.reset + fmtNum(size);
  if (o.ctxRemain) seg += C.dim + " · 剩" + fmtNum(Math.max(0, size - used)) + C.reset;
  if (o.ctxWarn && pct >= 85) seg += C.red + " " + ICON.warn + C.reset;
  return seg;
}

function buildSegments(data, o) {
  const input = isObject(data.input) ? data.input : {};
  const segs = [];
  const push = (s) => s && segs.push(s);
  if (o.dir) push(renderDir(input, o));
  if (o.model) push(renderModel(data.modelId || "", o));
  if (o.effort) push(renderEffort(input, data.vendor));
  if (o.speed) push(renderSpeed(data.speed));
  if (o.cacheHit) push(renderCacheHit(input));
  for (const s of renderQuota(data.quota, data.quotaStale, o)) push(s);
  push(renderContext(data.ctxUsed, data.ctxSize, o));
  return segs;
}

function joinParts(parts, separator) {
  const glue = separator === "|" || separator === "│" ? " " + C.dim + separator + C.reset + " " : " " + separator + " ";
  return parts.join(glue);
}

function fitLine(data, display, budget) {
  const o = defaultRenderOptions(display);
  let line = joinParts(buildSegments(data, o), o.separator);
  let step = 0;
  while (visualWidth(line, o.ambiguousWidth) > budget && step < DEGRADE_STEPS.length) {
    DEGRADE_STEPS[step++](o);
    line = joinParts(buildSegments(data, o), o.separator);
  }
  if (visualWidth(line, o.ambiguousWidth) > budget) {
    return truncateToWidth(stripAnsi(line), budget, o.ambiguousWidth);
  }
  return line;
}

function composeLine(data, display, columns) {
  let budget = columns > 0 ? columns - 2 : FALLBACK_COLUMNS;
  if (display.maxWidth > 0) budget = budget > 0 ? Math.min(budget, display.maxWidth) : display.maxWidth;
  if (budget <= 0) {
    const o = defaultRenderOptions(display);
    return joinParts(buildSegments(data, o), o.separator);
  }
  return fitLine(data, display, budget);
}

// ---------------------------------------------------------------- main

async function main(argv) {
  const ri = argv.indexOf("--refresh");
  if (ri >= 0) {
    try {
      await backgroundRefresh(argv[ri + 1] || "");
    } catch (_) {}
    process.exit(0);
  }
  if (argv.includes("--version")) {
    process.stdout.write(STATUSLINE_VERSION);
    return;
  }
  const input = await readStdin();
  writeRuntimeState(input);
  const ctx = readHostContext();
  const display = readDisplayOptions(ctx);
  const modelId = modelIdOf(input);
  const vendor = resolveVendor(ctx);
  const token = quotaToken(vendor, ctx);
  const enabled = !(ctx && ctx.quotaEnabled === false);
  let quota = null;
  let stale = false;
  try {
    const r = await getQuota(vendor, token, keyFingerprint(token), enabled);
    quota = r.quota;
    stale = r.stale;
  } catch (_) {}
  const lines = readTranscriptTail(input.transcript_path);
  let speed = null;
  try {
    speed = getLastTurnSpeed(lines);
  } catch (_) {}
  let { used, size } = contextUsageFromInput(input);
  if (!used) used = usageFromTranscript(lines) || 0;
  if (!size) size = 200000;
  const columns = parseInt(process.env.COLUMNS || "", 10) || 0;
  const line = composeLine({ input, modelId, vendor, quota, quotaStale: !quota && stale, speed, ctxUsed: used, ctxSize: size },
    display, columns);
  process.stdout.write(line);
}

if (require.main === module) {
  main(process.argv.slice(2)).catch(() => {
    try {
      process.stdout.write(C.dim + "(error)" + C.reset);
    } catch (_) {}
  });
} else {
  module.exports = {
    STATUSLINE_VERSION,
    VENDORS,
    DEGRADE_STEPS,
    vendorFromBaseUrl,
    normalizeAnthropic,
    normalizeZhipu,
    normalizeKimi,
    cooldownKeys,
    inCooldown,
    markRateLimited,
    clearRateLimit,
    tryAcquireRefreshLock,
    contextUsageFromInput,
    stripAnsi,
    charWidth,
    visualWidth,
    truncateToWidth,
    fmtNum,
    fmtMoney,
    formatTimeUntil,
    pctCell,
    colorForUsed,
    colorForRemain,
    colorForSpeed,
    shortenModelName,
    readDisplayOptions,
    defaultRenderOptions,
    buildSegments,
    joinParts,
    fitLine,
    composeLine,
    C,
  };
}
