#!/usr/bin/env bash
# What the agents' browser tools answer, and how soon, on real pages: the
# real program under Xvfb serves its MCP endpoint, the official MCP SDK client
# calls the tools on pages served on loopback (the fixture site, and a server
# of this script's that sends the start of a document and then holds the
# connection), and each case of the table checks one answer: mock rules act on
# the page shown and on the next load, a document still arriving is evaluated
# on what is parsed within the caller's limit, script errors come back at
# once with their messages, a statement list runs as a body, a wait on a tab
# that closes ends with the tab, an answer over the report limit is named as
# too large, a navigation the engine refuses is a failure, and an input that
# takes one file is not given two. How long each call took is printed; only
# a call whose limit is the behaviour is bounded (its limit plus a margin).
# Everything started here is stopped here, by process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
source "$here/lib/npm_agents.bash" || exit 1
fail() { echo "browser_page_answers: FAIL: $*"; exit 1; }

agents=$(mktemp -d /tmp/brinvel-page-answers-sdk.XXXXXX)
install_agents "$agents" @modelcontextprotocol/sdk

source "$here/lib/browser_window.bash" || exit 1
browser_window_setup page-answers
trap 'stop_started; rm -rf "$work" "$agents"' EXIT

# Pages of this script's own: one whose document stops arriving after its
# first elements (the connection stays open until the server ends), and one
# that counts how often a selector is looked up, so the test knows a wait is
# under way.
cat >"$work/held_site.py" <<'PY'
import sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
ended = threading.Event()
COUNTING = b"""<!doctype html><html><head><meta charset="utf-8"><title>Counting</title><script>
window.__looks = 0;
var q = Document.prototype.querySelector;
Document.prototype.querySelector = function (s) { if (s === '#never') window.__looks++; return q.call(this, s); };
</script></head><body><p id="here">here</p></body></html>"""
class Page(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/held"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(b'<!doctype html><html><head><meta charset="utf-8"><title>Held</title></head><body>'
                             b'<h1 id="early">Early part</h1><input id="field">' + b' ' * 2048)
            self.wfile.flush()
            ended.wait()
        elif self.path.startswith("/counting"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(COUNTING)))
            self.end_headers()
            self.wfile.write(COUNTING)
        else:
            self.send_error(404)
server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Page)
server.daemon_threads = True
server.serve_forever()
PY
held_port=$(free_port)
python3 "$work/held_site.py" "$held_port" >"$work/held_site.log" 2>&1 &
pids+=($!)
wait_for 20 "the held site" bash -c "exec 3<>/dev/tcp/127.0.0.1/$held_port" 2>/dev/null
printf 'second,file\n' >"$work/second.csv"

cat >"$agents/driver.mjs" <<JS
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { checkList, openSession, pageOf, rowCaller, waitFor, webdriverCaller } from '$src_dir/tests/e2e/webdriver.mjs';
const site = 'http://127.0.0.1:$site_port';
const held = 'http://127.0.0.1:$held_port';
const checks = checkList();
const check = checks.check;
const wd = webdriverCaller('http://127.0.0.1:$port');
const json = (v) => JSON.stringify(v);
let session, client;

// One tool call: the parsed JSON of its text (or the failure text), and how long it took.
async function tool(name, args, ceiling = 400000) {
  const t0 = Date.now();
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: ceiling });
  const text = r.content?.[0]?.text ?? '';
  let data = text;
  try { data = JSON.parse(text); } catch { /* a failure text */ }
  return { isError: !!r.isError, data, ms: Date.now() - t0 };
}
const value = async (label, expression, extra = {}) => (await tool('browser_eval_result', { label, expression, ...extra }));
async function open(url) {
  const o = await tool('browser_open', { url, proxy: false });
  if (o.isError) throw new Error('browser_open ' + url + ': ' + json(o));
  return o.data.label;
}
// Polls a page value until it is what \`good\` accepts.
async function pageUntil(label, expression, good, what) {
  const got = await waitFor(what, async () => {
    const r = await value(label, expression);
    if (r.isError && /^\\[notfound\\]/.test(r.data)) throw new Error(what + ': ' + json(r));
    return !r.isError && good(r.data.result.value) ? { value: r.data.result.value } : null;
  });
  return got.value;
}
const say = (name, r) => console.log('     ' + name + ': ' + r.ms + ' ms');

async function main() {
  session = (await openSession(wd, '$binary')).sessionId;
  const { run, until, screenshot } = pageOf(wd, session, '$artifacts');
  const row = rowCaller(run, until);
  try {
    await until('the interface', "return document.querySelector('[data-testid=app-ready]') ? true : null;");
    // The endpoint as the program reports it: the page asks again each time
    // the last answer came back without it serving.
    const info = await until('the MCP endpoint serving', "var s = window.__mcpPoll = window.__mcpPoll || {};" +
      " if (s.info) return s.info;" +
      " if (!s.pending) { s.pending = true; window.__BRINVEL__.invoke('mcp_endpoint_info', {}).then(" +
      "function (v) { s.pending = false; if (v && v.mcpUrl && v.serving) s.info = v; }, function () { s.pending = false; }); }" +
      " return null;");
    const token = (await row('create_mcp_token', { name: 'page-answers' })).value.token;
    client = new Client({ name: 'brinvel-page-answers', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(info.mcpUrl), {
      requestInit: { headers: { Authorization: 'Bearer ' + token } } }));

    const agent = await open(site + '/agent.html');
    await pageUntil(agent, "document.getElementById('data').textContent", (v) => v !== 'loading', 'the agent page');

    const cases = [
      ['mock rules act on the page shown and on the next load', async () => {
        const marked = await value(agent, "(window.__shown = 'before the rules', true)");
        const mocked = await tool('browser_network_mock', { label: agent, rules: [
          { urlPattern: '*/api/data', action: 'fulfill', body: '{"answer":"mocked"}' }] });
        say('browser_network_mock', mocked);
        const shown = await value(agent, "fetch('/api/data').then(function (r) { return r.text(); }).then(function (t) { return [window.__shown, t]; })");
        const ok = !marked.isError && !mocked.isError && mocked.data.appliedNow === true && /当前页面/.test(mocked.data.note)
          && json(shown.data.result?.value) === json(['before the rules', '{"answer":"mocked"}']);
        await tool('browser_navigate', { label: agent, url: site + '/agent.html?next' });
        const next = await pageUntil(agent, "location.search === '?next' ? document.getElementById('data').textContent : 'loading'",
          (v) => v !== 'loading', 'the next load');
        await tool('browser_network_mock', { label: agent, rules: [], enabled: false });
        return [ok && next === '{"answer":"mocked"}', [mocked, shown, next]];
      }],
      ['a document still arriving answers on what is parsed, within the limit', async () => {
        const stalled = await open(held + '/held.html');
        const limit = 4000;
        const waited = await tool('browser_wait_for', { label: stalled, selector: '#early', timeoutMs: 20000 });
        say('browser_wait_for', waited);
        const early = await value(stalled, "document.getElementById('early').textContent", { timeout_ms: limit });
        say('browser_eval_result', early);
        const typed = await tool('browser_type', { label: stalled, selector: '#field', text: 'typed' });
        say('browser_type', typed);
        const snap = await tool('browser_snapshot', { label: stalled });
        say('browser_snapshot', snap);
        const still = await value(stalled, 'document.readyState');
        await tool('browser_close', { label: stalled });
        return [!waited.isError && !early.isError && early.data.result.value === 'Early part' && early.ms < limit + 3000
          && !typed.isError && !snap.isError && snap.data.snapshot.title === 'Held' && still.data.result?.value === 'loading',
          [waited, early, typed, snap, still]];
      }],
      ['a syntax error is told at once with its message', async () => {
        const r = await value(agent, '1+', { timeout_ms: 60000 });
        say('1+', r);
        return [r.isError && /^\\[error\\] 表达式无法解析.*SyntaxError/.test(r.data), r];
      }],
      ['a thrown error is told with its name and message', async () => {
        const r = await value(agent, 'nosuchname', { timeout_ms: 60000 });
        return [r.isError && /^\\[error\\] 页面求值异常: ReferenceError: Can't find variable: nosuchname\\n/.test(r.data), r];
      }],
      ['a statement list runs as a body', async () => {
        const body = await value(agent, 'const a = 20; const b = await Promise.resolve(22); return a + b', { timeout_ms: 60000 });
        const plain = await value(agent, 'const a = 1; a', { timeout_ms: 60000 });
        return [!body.isError && body.data.result.value === 42 && !plain.isError && plain.data.result.value === null, [body, plain]];
      }],
      ['a page replaced before it answers says so once', async () => {
        const r = await value(agent, "(location.assign('/agent.html?gone'), new Promise(function () {}))", { timeout_ms: 60000 });
        return [r.isError && /^\\[error\\] 页面在回传结果前换成了新文档/.test(r.data), r];
      }],
      ['an answer over the report limit is named as too large', async () => {
        const r = await value(agent, "'x'.repeat(5 * 1024 * 1024)", { timeout_ms: 60000 });
        say('5 MiB answer', r);
        return [r.isError && /^\\[error\\] 页面的结果过大（\\d+ 字节 JSON，上限 4194304 字节）/.test(r.data), r];
      }],
      ['a wait on a tab that closes ends with the tab', async () => {
        const doomed = await open(held + '/counting.html');
        const waiting = tool('browser_wait_for', { label: doomed, selector: '#never', timeoutMs: 300000 });
        await pageUntil(doomed, 'window.__looks', (v) => v > 0, 'the wait under way');
        const closed = await tool('browser_close', { label: doomed });
        const r = await waiting;
        say('the wait after the close', r);
        return [!closed.isError && r.isError && /^\\[notfound\\] 面板已关闭/.test(r.data), [closed, r]];
      }],
      ['a navigation the engine refuses is a failure, and the page stays', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const r = await tool('browser_navigate', { label: agent, url: 'file:///etc/hostname' });
        const after = (await value(agent, 'location.href')).data.result.value;
        return [r.isError && /^\\[error\\] 导航没有发生/.test(r.data) && after === before, [r, before, after]];
      }],
      ['an input that takes one file is not given two', async () => {
        const csv = '$src_dir/tests/fixtures/browser_site/report.csv';
        const r = await tool('browser_upload_by_click', { label: agent, clickSelector: '#pick', files: [csv, '$work/second.csv'] });
        const files = await value(agent, "document.getElementById('hidden-file').files.length");
        return [r.isError && /^\\[error\\] #hidden-file 只收一个文件（没有 multiple），却给了 2 个/.test(r.data)
          && files.data.result.value === 0, [r, files]];
      }],
      ['about:blank opens', async () => {
        const r = await tool('browser_open', { url: 'about:blank', proxy: false });
        if (!r.isError) await tool('browser_close', { label: r.data.label });
        return [!r.isError && r.data.url === 'about:blank', r];
      }],
    ];
    for (const [name, run] of cases) {
      try {
        const [ok, detail] = await run();
        check(name, ok, json(detail));
      } catch (e) {
        check(name, false, e.stack || String(e));
      }
    }

    // The DevTools probe's view is no agent's tab.
    const spike = await row('embed_spike', {});
    const listed = await tool('browser_list_windows', {});
    const drive = await value('embed-spike', '1');
    check('the probe view is kept from the agents', /^(子 webview 已嵌入主窗右上角|Test web view placed)/.test(spike.value || '')
      && !listed.data.windows.includes('embed-spike') && drive.isError && /^\\[notfound\\]/.test(drive.data), json([spike, listed, drive]));
    await tool('browser_close', { label: agent });
  } catch (e) {
    checks.error(e);
    await screenshot('browser_page_answers_failure.png').catch(() => {});
  } finally {
    if (client) await client.close().catch(() => {});
    await wd('DELETE', \`/session/\${session}\`).catch(() => {});
  }
}
main().catch(checks.error).finally(checks.finish);
JS

status=0
node "$agents/driver.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 60 "$work/webdriver.log" || true
fi
exit "$status"
