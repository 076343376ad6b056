#!/usr/bin/env bash
# Action latency of the built-in browser against WebKitWebDriver, under Xvfb.
# The program's tab and a reference browser (WebKitGTK's MiniBrowser driven by
# a second WebKitWebDriver) load the same loopback fixture page; each clicks a
# button, types three letters into a field and takes a page snapshot N times.
# The program's actions are the rows as the interface calls them (timed in the
# interface's page around `invoke`); the reference's are the same actions as a
# WebDriver client makes them (find the element, then click / clear and send
# keys / run the same snapshot script), timed in the client. Prints p50 and
# p99 of each and the ratio program / reference. Everything started here is
# stopped by process id.
#
# usage: bench/browser_actions.sh [N]        (N defaults to 60; BRINVEL_BIN_DIR defaults to build/src)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BRINVEL_BIN_DIR="${BRINVEL_BIN_DIR:-$root/build/src}" BRINVEL_SOURCE_DIR="$root"
rounds=${1:-60}
here="$root/tests/scripts"
source "$here/lib/procs.bash"
source "$here/lib/peers.bash"
fail() { echo "browser_actions: FAIL: $*"; exit 1; }
source "$here/lib/browser_window.bash"
browser_window_setup bench-browser-actions

mini=$(ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -1)
[ -x "$mini" ] || fail "WebKitGTK's MiniBrowser is missing (libwebkit2gtk-4.1-0 ships it)"
ref_port=$(free_port)
WebKitWebDriver --port="$ref_port" >"$work/webdriver-ref.log" 2>&1 &
pids+=($!)

cat >"$work/bench.mjs" <<JS
import fs from 'node:fs';
import { openSession, pageOf, webdriverCaller, sleep } from '$root/tests/e2e/webdriver.mjs';
const site = 'http://127.0.0.1:$site_port/automation.html';
const N = $rounds;
const snapshotScript = fs.readFileSync('$root/src/browser/scripts/snapshot.js', 'utf8');
const pct = (list, p) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const fmt = (v) => v.toFixed(2).padStart(8);

// The program: the rows called from the interface's page, each timed there.
async function program() {
  const wd = webdriverCaller('http://127.0.0.1:$port');
  const session = (await openSession(wd, '$binary')).sessionId;
  const { run, until } = pageOf(wd, session, '$work');
  try {
    await until('the interface', "return document.querySelector('[data-testid=app-ready]') ? true : null;", 30000);
    await run("window.__BRINVEL__.invoke('browser_open_host_window', {}).then(function(){return window.__BRINVEL__.invoke('browser_add_tab', {url: '" + site + "', forceProxy: false});}).then(function(l){window.__label=l;}); return true;");
    const label = await until('the tab', 'return window.__label || null;', 30000);
    await run("window.__BRINVEL__.invoke('browser_wait_for', {label: '" + label + "', selector: '#login', timeoutMs: 20000}).then(function(){window.__ready=true;}); return true;");
    await until('the page', 'return window.__ready || null;', 30000);
    await run(\`window.__bench = null; (async function () {
      var inv = window.__BRINVEL__.invoke, label = '\${label}', out = { click: [], type: [], snapshot: [] };
      var steps = {
        click: function () { return inv('browser_click', { label: label, selector: '#hover-me' }); },
        type: function () { return inv('browser_type', { label: label, selector: '#keys', text: 'abc' }); },
        snapshot: function () { return inv('browser_snapshot', { label: label }); },
      };
      for (var k in steps) { await steps[k](); for (var i = 0; i < \${N}; i++) { var t = performance.now(); await steps[k](); out[k].push(performance.now() - t); } }
      window.__bench = out;
    })().catch(function (e) { window.__bench = { error: String(e) }; }); return true;\`);
    const out = await until('the program rounds', 'return window.__bench;', 600000);
    if (out.error) throw new Error(out.error);
    return out;
  } finally {
    await wd('DELETE', \`/session/\${session}\`).catch(() => {});
  }
}

// The reference: a WebDriver client doing the same on the same page in MiniBrowser.
async function reference() {
  const wd = webdriverCaller('http://127.0.0.1:$ref_port');
  const session = (await openSession(wd, '$mini')).sessionId;
  const s = \`/session/\${session}\`;
  try {
    await wd('POST', s + '/url', { url: site });
    const find = async (sel) => Object.values(await wd('POST', s + '/element', { using: 'css selector', value: sel }))[0];
    const steps = {
      click: async () => { const el = await find('#hover-me'); await wd('POST', \`\${s}/element/\${el}/click\`, {}); },
      type: async () => { const el = await find('#keys'); await wd('POST', \`\${s}/element/\${el}/clear\`, {}); await wd('POST', \`\${s}/element/\${el}/value\`, { text: 'abc' }); },
      snapshot: async () => { await wd('POST', s + '/execute/sync', { script: 'return ' + snapshotScript, args: [] }); },
    };
    const out = { click: [], type: [], snapshot: [] };
    for (const k of Object.keys(steps)) {
      await steps[k]();
      for (let i = 0; i < N; i++) { const t = performance.now(); await steps[k](); out[k].push(performance.now() - t); }
    }
    return out;
  } finally {
    await wd('DELETE', s).catch(() => {});
  }
}

const mine = await program();
await sleep(500);
const ref = await reference();
console.log(\`\${N} rounds each, milliseconds          program p50  p99   |  WebDriver p50  p99   |  ratio p50  p99\`);
for (const k of ['click', 'type', 'snapshot']) {
  const a = [pct(mine[k], 0.5), pct(mine[k], 0.99)], b = [pct(ref[k], 0.5), pct(ref[k], 0.99)];
  console.log(\`\${k.padEnd(10)}                          \${fmt(a[0])} \${fmt(a[1])}  | \${fmt(b[0])} \${fmt(b[1])}  | \${(a[0] / b[0]).toFixed(2).padStart(6)} \${(a[1] / b[1]).toFixed(2).padStart(6)}\`);
}
JS
node "$work/bench.mjs"
