// The script's network side, whole and on loopback only: the script runs
// with HTTPS_PROXY naming a proxy of this test, which accepts the CONNECT
// tunnel and then plays the vendor's HTTPS endpoint itself, with a
// certificate of a test authority the script's Node.js is told to trust
// (NODE_EXTRA_CA_CERTS). So every vendor's fetcher, its headers, the caches,
// the cooldown, the first-fetch wait and the background refresh run as
// they do for a user, and no request leaves the machine.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, "../../src/statusline/cc_quota_statusline.js");
const strip = (s) => s.replace(/\x1b\[[0-9;]*m/g, "");
const HOSTS = ["api.anthropic.com", "open.bigmodel.cn", "api.kimi.com", "api.moonshot.cn", "api.moonshot.ai",
  "platform.kimi.ai", "api.deepseek.com", "api.siliconflow.cn", "openrouter.ai"];

const pki = fs.mkdtempSync(path.join(os.tmpdir(), "statusline-pki-"));
let proxy;
let proxyUrl;
// host + path -> { status, body, delayMs }; every request is recorded.
let routes = {};
let seen = [];

function openssl(...args) {
  execFileSync("openssl", args, { cwd: pki, stdio: "pipe" });
}

before(async () => {
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
    "-subj", "/CN=statusline test authority");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=vendors");
  fs.writeFileSync(path.join(pki, "ext.cnf"), "subjectAltName=" + HOSTS.map((h) => "DNS:" + h).join(",") + "\n");
  openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
    "-days", "2", "-extfile", "ext.cnf");
  const key = fs.readFileSync(path.join(pki, "srv.key"));
  const cert = fs.readFileSync(path.join(pki, "srv.pem"));
  const vendor = http.createServer((req, res) => {
    const host = String(req.headers.host || "").replace(/:443$/, "");
    seen.push({ host, path: req.url, headers: req.headers });
    const r = routes[host + req.url];
    const answer = () => {
      if (!r) {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end("{}");
      }
      res.writeHead(r.status || 200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(r.body));
    };
    if (r && r.delayMs) setTimeout(answer, r.delayMs);
    else answer();
  });
  proxy = net.createServer((sock) => {
    sock.once("data", (chunk) => {
      const head = chunk.toString("latin1");
      const m = /^CONNECT ([^ ]+):443 HTTP/.exec(head);
      if (!m || !HOSTS.includes(m[1])) {
        sock.end("HTTP/1.1 403 Forbidden\r\n\r\n");
        return;
      }
      sock.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      vendor.emit("connection", new tls.TLSSocket(sock, { isServer: true, key, cert }));
    });
    sock.on("error", () => {});
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  proxyUrl = "http://127.0.0.1:" + proxy.address().port;
});

const made = [];
after(() => {
  proxy.close();
  for (const d of [pki, ...made]) fs.rmSync(d, { recursive: true, force: true });
});

function home() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), "statusline-fetch-"));
  made.push(d);
  return d;
}

function put(dir, name, value) {
  fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
  fs.writeFileSync(path.join(dir, name), typeof value === "string" ? value : JSON.stringify(value));
}

function read(dir, name) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, name), "utf8"));
  } catch (_) {
    return null;
  }
}

const fp = (token) => crypto.createHash("sha256").update(token, "utf8").digest("hex").slice(0, 8);

// One status-line run; the event loop stays free for the proxy meanwhile.
function run(dir, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SCRIPT], {
      env: {
        PATH: process.env.PATH,
        HOME: dir,
        CLAUDE_CONFIG_DIR: dir,
        HTTPS_PROXY: proxyUrl,
        NODE_EXTRA_CA_CERTS: path.join(pki, "ca.pem"),
        ...env,
      },
    });
    let out = "";
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    child.stdout.on("data", (c) => (out += c));
    child.on("error", reject);
    child.on("close", (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error("the script ended with " + code));
      else resolve(strip(out));
    });
    child.stdin.end(JSON.stringify({
      session_id: "0f3c2a9e-7b1d-4c55-9a0e-2d41f3b7c8aa",
      model: { id: "claude-opus-4-6" },
      workspace: { current_dir: "/home/u/shop", project_dir: "/home/u/shop" },
      context_window: { context_window_size: 200000, current_usage: { input_tokens: 20000 } },
    }));
  });
}

async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

const inAnHour = Math.floor(Date.now() / 1000) + 3600;

// Each vendor with a quota source: how the user is set up, what its endpoint
// answers, the request the script must make and what the line then shows.
const VENDOR_CASES = [
  {
    vendor: "anthropic",
    setup: (dir) => {
      put(dir, ".credentials.json", { claudeAiOauth: { accessToken: "oauth-tok" } });
      put(dir, ".claude.json", { oauthAccount: { emailAddress: "u@example.test" } });
    },
    env: {},
    token: "oauth-tok",
    url: "api.anthropic.com/api/oauth/usage",
    headers: { "anthropic-beta": "oauth-2025-04-20", "user-agent": "cc-quota-statusline/2.5.0" },
    body: { five_hour: { utilization: 42, resets_at: new Date(Date.now() + 7200e3).toISOString() },
      seven_day: { utilization: 7 }, seven_day_opus: { utilization: 3 } },
    shows: ["5h 42% 1h59m", "7d  7%", "Opus  3%"],
  },
  {
    vendor: "zhipu",
    env: { ANTHROPIC_BASE_URL: "http://127.0.0.1:15721/zhipu", ANTHROPIC_AUTH_TOKEN: "zp-key" },
    context: { vendor: "zhipu" },
    token: "zp-key",
    url: "open.bigmodel.cn/api/monitor/usage/quota/limit",
    headers: { "user-agent": "ZhiPu-Monitor/1.0" },
    body: { code: 200, data: { level: "pro", limits: [
      { type: "TOKENS_LIMIT", unit: 3, percentage: 64, nextResetTime: (inAnHour - 60) * 1000 },
      { type: "TOKENS_LIMIT", unit: 6, percentage: 21 }] } },
    shows: ["5h 64% 5", "7d 剩1580/2000"],
  },
  {
    vendor: "kimicode",
    env: { ANTHROPIC_BASE_URL: "https://api.kimi.com/coding/", ANTHROPIC_API_KEY: "kimi-key" },
    token: "kimi-key",
    url: "api.kimi.com/coding/v1/usages",
    headers: { "user-agent": "cc-quota-statusline/2.5.0" },
    body: { usage: { limit: "2048", remaining: "1500" },
      limits: [{ window: { duration: 300, timeUnit: "TIME_UNIT_MINUTE" }, detail: { limit: 100, used: 40 } }] },
    shows: ["5h 剩60/100", "7d 剩1500/2048"],
  },
  {
    vendor: "moonshot",
    env: { ANTHROPIC_BASE_URL: "https://api.moonshot.ai/anthropic", ANTHROPIC_AUTH_TOKEN: "ms-key" },
    token: "ms-key",
    url: "api.moonshot.ai/v1/users/me/balance",
    body: { code: 0, data: { available_balance: 12.5 } },
    shows: ["¥12.50"],
  },
  {
    vendor: "deepseek",
    env: { ANTHROPIC_BASE_URL: "https://api.deepseek.com/anthropic", ANTHROPIC_AUTH_TOKEN: "ds-key" },
    token: "ds-key",
    url: "api.deepseek.com/user/balance",
    body: { is_available: true, balance_infos: [{ currency: "CNY", total_balance: "110.00" }] },
    shows: ["¥110"],
  },
  {
    vendor: "siliconflow",
    env: { ANTHROPIC_BASE_URL: "https://api.siliconflow.com", ANTHROPIC_AUTH_TOKEN: "sf-key" },
    token: "sf-key",
    url: "api.siliconflow.cn/v1/user/info",
    body: { code: 20000, data: { totalBalance: "3.5" } },
    shows: ["¥3.50"],
  },
  {
    vendor: "openrouter",
    env: { ANTHROPIC_BASE_URL: "https://openrouter.ai/api", ANTHROPIC_AUTH_TOKEN: "or-api-key" },
    // Its credits need the management key entered apart, never the API key.
    context: { quotaKey: "or-mgmt-key" },
    token: "or-mgmt-key",
    url: "openrouter.ai/api/v1/credits",
    body: { data: { total_credits: 10, total_usage: 2.5 } },
    shows: ["$7.50"],
  },
];

test("every vendor's fetcher asks its endpoint, shows the figures and caches them under the key", async () => {
  for (const c of VENDOR_CASES) {
    const dir = home();
    if (c.setup) c.setup(dir);
    if (c.context) put(dir, ".statusline-context.json", c.context);
    routes = { [c.url]: { body: c.body } };
    seen = [];
    const line = await run(dir, c.env);
    for (const text of c.shows) assert.ok(line.includes(text), `${c.vendor}: ${JSON.stringify(text)} in ${line}`);
    assert.equal(seen.length, 1, `${c.vendor}: one request, ${JSON.stringify(seen.map((s) => s.host + s.path))}`);
    assert.equal(seen[0].host + seen[0].path, c.url, c.vendor);
    assert.equal(seen[0].headers.authorization, "Bearer " + c.token, c.vendor);
    assert.equal(seen[0].headers["content-type"], "application/json", c.vendor);
    for (const [k, v] of Object.entries(c.headers || {})) assert.equal(seen[0].headers[k], v, `${c.vendor}: ${k}`);
    const cache = read(dir, ".statusline-quota.json");
    assert.equal(cache[c.vendor]._keyFp, fp(c.token), c.vendor);
    assert.ok(!JSON.stringify(cache).includes("__status"), "the status code stays out of the cache");
    // The next run takes the fresh cache and asks nothing.
    seen = [];
    const again = await run(dir, c.env);
    for (const text of c.shows) assert.ok(again.includes(text), `${c.vendor} from the cache: ${again}`);
    assert.equal(seen.length, 0, `${c.vendor}: no request while the cache is fresh`);
  }
});

test("the official usage is shared with the workbench's cache, with the time and the account", async () => {
  const c = VENDOR_CASES[0];
  const dir = home();
  c.setup(dir);
  routes = { [c.url]: { body: c.body } };
  await run(dir);
  const host = read(dir, ".quota-cache.json");
  assert.equal(host.five_hour.utilization, 42);
  assert.equal(host._account, "u@example.test");
  assert.ok(Math.abs(host._cached_at - Date.now() / 1000) < 30, JSON.stringify(host));
});

test("a rate-limited official endpoint starts the shared cooldown and is not asked again meanwhile", async () => {
  for (const answer of [{ status: 429, body: {} }, { status: 200, body: { error: { type: "rate_limit_error" } } }]) {
    const dir = home();
    VENDOR_CASES[0].setup(dir);
    routes = { "api.anthropic.com/api/oauth/usage": answer };
    seen = [];
    const line = await run(dir);
    assert.ok(!line.includes("5h"), line);
    const lock = read(dir, ".statusline-refresh.lock");
    assert.equal(lock.anthropic_cooldown_streak, 1);
    assert.ok(Math.abs(lock.anthropic_cooldown_until - (Date.now() / 1000 + 300)) < 30, JSON.stringify(lock));
    assert.equal(seen.length, 1);
    await run(dir);
    assert.equal(seen.length, 1, "no request during the cooldown");
  }
});

test("an old cache is shown as it is and refreshed once in the background", async () => {
  const dir = home();
  const env = { ANTHROPIC_BASE_URL: "https://api.deepseek.com/anthropic", ANTHROPIC_AUTH_TOKEN: "ds-key" };
  put(dir, ".statusline-quota.json", { deepseek: { quota: { kind: "balance", amount: 50, currency: "CNY" },
    _cachedAt: Math.floor(Date.now() / 1000) - 600, _keyFp: fp("ds-key") } });
  routes = { "api.deepseek.com/user/balance": { body: { balance_infos: [{ currency: "CNY", total_balance: "42" }] } } };
  seen = [];
  const line = await run(dir, env);
  assert.ok(line.includes("¥50"), line);
  assert.ok(await until(() => read(dir, ".statusline-quota.json").deepseek.quota.amount === 42),
    "the background refresh did not update the cache");
  assert.equal(typeof read(dir, ".statusline-refresh.lock").deepseek, "number");
  // A second stale run within the refresh gap starts no further request.
  put(dir, ".statusline-quota.json", { deepseek: { quota: { kind: "balance", amount: 50, currency: "CNY" },
    _cachedAt: Math.floor(Date.now() / 1000) - 600, _keyFp: fp("ds-key") } });
  await run(dir, env);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(seen.length, 1, JSON.stringify(seen.map((s) => s.path)));
});

test("a first fetch slower than the wait leaves the line without quota and still fills the cache", async () => {
  const dir = home();
  const env = { ANTHROPIC_BASE_URL: "https://api.deepseek.com/anthropic", ANTHROPIC_AUTH_TOKEN: "ds-key" };
  routes = { "api.deepseek.com/user/balance": { delayMs: 3600,
    body: { balance_infos: [{ currency: "USD", total_balance: "9.25" }] } } };
  const started = Date.now();
  const line = await run(dir, env);
  assert.ok(!line.includes("$"), line);
  assert.ok(Date.now() - started >= 3000, "the run waited for the slow answer");
  assert.equal(read(dir, ".statusline-quota.json").deepseek.quota.amount, 9.25);
  assert.ok((await run(dir, env)).includes("$9.25"));
});

test("an endpoint whose certificate is not trusted costs the figures, never the line", async () => {
  const dir = home();
  routes = { "api.deepseek.com/user/balance": { body: { balance_infos: [{ currency: "CNY", total_balance: "1" }] } } };
  seen = [];
  const line = await run(dir, { ANTHROPIC_BASE_URL: "https://api.deepseek.com/anthropic", ANTHROPIC_AUTH_TOKEN: "k",
    NODE_EXTRA_CA_CERTS: "" });
  assert.ok(line.includes("opus-4.6") && !line.includes("¥"), line);
  assert.equal(seen.length, 0, "nothing was sent over the untrusted connection");
  assert.equal(read(dir, ".statusline-quota.json"), null);
});
