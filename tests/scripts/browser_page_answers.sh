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
# takes one file is not given two. The same server serves the loads that
# never bring their page (a redirect to a file, a server that never answers,
# a redirect loop, a password prompt, an https copy with a certificate nobody
# signed, a redirect to a javascript: address), dialogs of every kind, file
# inputs outside the document and in a shadow root, a cookie-gated file, a
# page of 100,000 rows, pop-ups of every kind, one click that opens two file
# choosers, and a refresh (meta or header) to a local file: each fails at once with its reason, or answers within
# its limit, and the tab answers again afterwards; a tab whose first page
# never came says so and is navigated by the address, and one navigated while
# its first load is under way answers its own load; a wait for an element
# in a closed shadow root names the closed root at its limit; a load the page
# starts itself that fails (a name that does not resolve, a port nothing
# listens on, the untrusted certificate, the password prompt, a redirect to a
# local address) shows the program's own page at the address asked, in the
# reader's language, while a tool's navigation still answers the failure in
# words and keeps its page. Frame-qualified selectors: a frame of another
# origin (from the start, or gone there after the list offered it) is
# refused in words at once, the wait included; frames the page marked alike
# or with a quote are each reached by what the list offers; a hop to a
# removed frame or to no frame is named; counting and extraction reach into a
# frame; a click's or a hover's point is the tab's; an expression that
# awaits answers its value. How long each call took is printed; only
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
import ssl, sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
ended = threading.Event()
COUNTING = b"""<!doctype html><html><head><meta charset="utf-8"><title>Counting</title><script>
window.__looks = 0;
var q = Document.prototype.querySelector;
Document.prototype.querySelector = function (s) { if (s === '#never') window.__looks++; return q.call(this, s); };
</script></head><body><p id="here">here</p></body></html>"""
# Dialogs of every kind: a question, an alert inside a frame, printing.
DIALOGS = b"""<!doctype html><html><head><meta charset="utf-8"><title>Dialogs</title></head><body>
<iframe id="inner" srcdoc="<p>inner</p>"></iframe></body></html>"""
# File inputs a click opens where no change event reaches the document: one
# outside the document, one in a shadow root and one in a same-origin frame.
# The shadow root holds a heading, a text field and a button as well, for the
# tools that take a selector.
UPLOADS = b"""<!doctype html><html><head><meta charset="utf-8"><title>Uploads</title></head><body>
<button id="detached">detached</button>
<div id="host"></div><button id="shadowed">shadowed</button>
<iframe id="frame" srcdoc="<input type=file id=framed-file>"></iframe><button id="framed">framed</button><script>
window.__got = {};
function keep(kind, input) { input.addEventListener('change', function () {
  window.__got[kind] = Array.prototype.map.call(input.files, function (f) { return f.name; }); }); }
var loose = document.createElement('input'); loose.type = 'file'; keep('detached', loose);
document.getElementById('detached').onclick = function () { loose.click(); };
var root = document.getElementById('host').attachShadow({ mode: 'open' });
root.innerHTML = '<h2>Shadow part</h2><input type="file" id="deep"><input id="deep-text"><button id="deep-button">deep</button>';
keep('shadow', root.getElementById('deep'));
root.getElementById('deep-button').addEventListener('click', function () { window.__deepClicked = true; });
document.getElementById('shadowed').onclick = function () { root.getElementById('deep').click(); };
document.getElementById('framed').onclick = function () {
  var inner = document.getElementById('frame').contentDocument.getElementById('framed-file');
  keep('frame', inner); inner.click(); };
</script></body></html>"""
# Elements in a shadow root closed to every page script.
CLOSED = b"""<!doctype html><html><head><meta charset="utf-8"><title>Closed</title></head><body><div id="host"></div><script>
document.getElementById('host').attachShadow({ mode: 'closed' }).innerHTML = '<input id="secret"><button id="secret-button">s</button>';
</script></body></html>"""
SHADOW_FRAMES = b"""<!doctype html><html><head><meta charset="utf-8"><title>Shadow frames</title></head><body>
<div id="host"></div><button id="opener">open</button>
<iframe id="frame" srcdoc="<div id=fhost></div><script>document.getElementById('fhost').attachShadow({mode:'open'}).innerHTML='<input type=file id=framed-deep>';</script>"></iframe><script>
var root = document.getElementById('host').attachShadow({ mode: 'closed' });
root.innerHTML = '<input type="file" id="secret-file">';
document.getElementById('opener').onclick = function () { root.getElementById('secret-file').click(); };
</script></body></html>"""
# Elements in same-origin frames: one frame with an id holding a file input,
# a text field, a button and an open shadow root with a file input and a
# text field; one frame without an id or a name holding a file input.
FRAMED = b"""<!doctype html><html><head><meta charset="utf-8"><title>Framed</title></head><body>
<iframe id="outer" srcdoc="<input type=file id=plain-file><input id=plain-text><button id=plain-button onclick='window.__clicked=true'>in frame</button><div id=fhost></div><script>document.getElementById('fhost').attachShadow({mode:'open'}).innerHTML='<input type=file id=deep-file><input id=deep-text>';</script>"></iframe>
<iframe srcdoc="<input type=file id=anon-file>"></iframe></body></html>"""
# Pop-ups of every kind: a link aimed at a new window, window.open from a
# click, and the window each opens (which says how it was opened).
POPUPS = b"""<!doctype html><html><head><meta charset="utf-8"><title>Popups</title></head><body>
<a id="blank" href="/popup-target?link" target="_blank">new window</a>
<button id="opener" onclick="window.__win = window.open('/popup-target?click', '_blank')">open</button></body></html>"""
POPUP_TARGET = b"""<!doctype html><html><head><meta charset="utf-8"><title>Popup</title></head><body>
<p id="who">popup</p></body></html>"""
# One click that opens two file choosers in a row: the second on a timer the
# click set. (A second one opened from the first one's change event is
# refused by the engine inside the page, for want of a click: no chooser.)
CHOOSERS = b"""<!doctype html><html><head><meta charset="utf-8"><title>Choosers</title></head><body>
<input type="file" id="first" hidden><input type="file" id="second" hidden>
<button id="two">two</button><script>
window.__got = {};
var first = document.getElementById('first'), second = document.getElementById('second');
function keep(kind, input) { input.addEventListener('change', function () {
  window.__got[kind] = Array.prototype.map.call(input.files, function (f) { return f.name; }); }); }
keep('first', first); keep('second', second);
document.getElementById('two').onclick = function () { first.click(); setTimeout(function () { second.click(); }, 100); };
</script></body></html>"""
# A page that sends the tab to a local file by a meta refresh.
META_TO_FILE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Refresh</title>
<meta http-equiv="refresh" content="0; url=file:///etc/hostname"></head><body><p>moving on</p></body></html>"""
BIG = (b'<!doctype html><html><head><meta charset="utf-8"><title>Big</title></head><body><table>'
       + b"".join(b"<tr><td>row %d</td><td><a href='#%d'>go</a></td></tr>" % (i, i) for i in range(100000))
       + b"</table></body></html>")
# Frames the selector form must tell apart or refuse in words: one of
# another origin (localhost against 127.0.0.1), two identical frames the page
# itself marked alike, a mark holding a quote, a frame of items to count and
# extract, one the test sends to the other origin, and a frame inside a
# closed shadow root.
def frame_kinds(port): return (b"""<!doctype html><html><head><meta charset="utf-8"><title>Frame kinds</title></head><body>
<iframe id="cross" src="http://localhost:%d/framed"></iframe>
<iframe data-brinvel-frame="same" srcdoc="<input type=file id=twin>"></iframe>
<iframe data-brinvel-frame="same" srcdoc="<input type=file id=twin>"></iframe>
<iframe data-brinvel-frame='a"b' srcdoc="<input type=file id=quoted>"></iframe>
<iframe id="tools" srcdoc="<p class=item><b>b1</b></p><p class=item><b>b2</b></p><p id=far>far</p>"></iframe>
<iframe id="moving" srcdoc="<input type=file id=moving-file>"></iframe>
<div id="closedhost"></div><script>
document.getElementById('closedhost').attachShadow({mode:'closed'}).innerHTML='<iframe id=inclosed srcdoc="<input type=file id=hidden-file>"></iframe>';
</script></body></html>""" % port)
class Page(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def page(self, body, code=200, headers=()):
        self.send_response(code)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def moved(self, where):
        self.send_response(302)
        self.send_header("Location", where)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def do_GET(self):
        sys.stdout.write(self.path + "\n"); sys.stdout.flush()
        if self.path.startswith("/held"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(b'<!doctype html><html><head><meta charset="utf-8"><title>Held</title></head><body>'
                             b'<h1 id="early">Early part</h1><input id="field">' + b' ' * 2048)
            self.wfile.flush()
            ended.wait()
        elif self.path.startswith("/counting"): self.page(COUNTING)
        elif self.path.startswith("/silent"): ended.wait()  # accepts, never answers
        elif self.path.startswith("/to-file"): self.moved("file:///etc/hostname")
        elif self.path.startswith("/to-data"): self.moved("data:text/html,<title>Data</title><p>data</p>")
        elif self.path.startswith("/to-script"): self.moved("javascript:alert('redirected')")
        elif self.path.startswith("/to-about"): self.moved("about:config")
        elif self.path.startswith("/closed-shadow"): self.page(CLOSED)
        elif self.path.startswith("/loop"): self.moved("/loop")
        elif self.path.startswith("/password"):
            self.page(b"<p>no entry</p>", 401, [("WWW-Authenticate", 'Basic realm="vault"')])
        elif self.path.startswith("/dialogs"): self.page(DIALOGS)
        elif self.path.startswith("/uploads"): self.page(UPLOADS)
        elif self.path.startswith("/big"): self.page(BIG)
        elif self.path.startswith("/popups"): self.page(POPUPS)
        elif self.path.startswith("/popup-target"): self.page(POPUP_TARGET)
        elif self.path.startswith("/choosers"): self.page(CHOOSERS)
        elif self.path.startswith("/meta-to-file"): self.page(META_TO_FILE)
        elif self.path.startswith("/header-to-file"):
            self.page(b"<p>moving on</p>", 200, [("Refresh", "0; url=file:///etc/hostname")])
        elif self.path.startswith("/shadow-frames"): self.page(SHADOW_FRAMES)
        elif self.path.startswith("/framed"): self.page(FRAMED)
        elif self.path.startswith("/frame-kinds"): self.page(frame_kinds(self.server.server_address[1]))
        elif self.path.startswith("/set-cookies"):
            self.page(b"<title>Cookies</title><p>cookies</p>", 200,
                      [("Set-Cookie", "hidden=httponly; Path=/; HttpOnly"), ("Set-Cookie", "scoped=files; Path=/files")])
        elif self.path.startswith("/files/") or self.path.startswith("/echo-cookie"):
            # What arrived, as the file: the test reads which cookies came.
            self.page((self.headers.get("Cookie") or "").encode(), 200,
                      [("Content-Disposition", "attachment; filename=cookies.txt")])
        elif self.path.startswith("/echo-referer"):
            # What the download said of the page it came from, as the file.
            self.page((self.headers.get("Referer") or "").encode(), 200,
                      [("Content-Disposition", "attachment; filename=referer.txt")])
        elif self.path.startswith("/hop-away"): self.moved(self.path.split("?", 1)[1])
        elif self.path.startswith("/gated.csv"):
            if "session=kept" in (self.headers.get("Cookie") or ""):
                self.page(b"gated,file\n", 200, [("Content-Disposition", "attachment; filename=gated.csv")])
            else:
                self.page(b"no cookie", 403)
        else:
            self.send_error(404)
server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Page)
server.daemon_threads = True
if len(sys.argv) > 2:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
held_port=$(free_port)
python3 -u "$work/held_site.py" "$held_port" >"$work/held_site.log" 2>&1 &
pids+=($!)
wait_for 20 "the held site" bash -c "exec 3<>/dev/tcp/127.0.0.1/$held_port" 2>/dev/null
# The same pages over https with a certificate nobody signed.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -keyout "$work/tls.key" -out "$work/tls.crt" \
  >/dev/null 2>&1 || fail "openssl could not make a certificate"
tls_port=$(free_port)
python3 "$work/held_site.py" "$tls_port" "$work/tls.crt" "$work/tls.key" >"$work/tls_site.log" 2>&1 &
pids+=($!)
wait_for 20 "the https site" bash -c "exec 3<>/dev/tcp/127.0.0.1/$tls_port" 2>/dev/null
printf 'second,file\n' >"$work/second.csv"
# A loopback port nothing listens on.
closed_port=$(free_port)

cat >"$agents/driver.mjs" <<JS
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { checkList, openSession, pageOf, rowCaller, waitFor, webdriverCaller } from '$src_dir/tests/e2e/webdriver.mjs';
const site = 'http://127.0.0.1:$site_port';
const held = 'http://127.0.0.1:$held_port';
const secure = 'https://127.0.0.1:$tls_port';
const closed = 'http://127.0.0.1:$closed_port';
import { readFileSync } from 'node:fs';
// The paths the held site was asked for, as it logs them.
const asked = () => readFileSync('$work/held_site.log', 'utf8').split('\\n');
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
// How long a call took is bounded two ways only. A call whose limit is the
// behaviour answers within that limit plus loaded: what a loaded 2-core
// machine may add to any call (a page round trip, a load on the engine). A
// call that must answer at once, rather than wait out a limit it was given,
// answers before that limit: it took the limit only if it waited it out.
const loaded = 20000;
const navigationLimit = 30000;  // a navigation's own limit, when none is given
const chooserWait = 5000;  // how long an upload by click waits for its chooser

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
        return [!waited.isError && !early.isError && early.data.result.value === 'Early part' && early.ms < limit + loaded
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
      ['a redirect to a local file fails at once, and the tab answers again', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const file = await tool('browser_navigate', { label: agent, url: held + '/to-file' });
        say('redirect to a file', file);
        // The engine ends a page redirected to a file; the tab shows its page again.
        const fileAfter = await value(agent, 'location.href', { timeout_ms: 5000 });
        say('the next call', fileAfter);
        const back = await tool('browser_navigate', { label: agent, url: before });
        return [file.isError && /^\\[error\\] 导航失败：浏览器没有打开 /.test(file.data) && file.ms < navigationLimit
          && !fileAfter.isError && fileAfter.data.result.value === before && fileAfter.ms < 5000 + loaded && !back.isError, [file, fileAfter, back]];
      }],
      ['a redirect to a data: address fails at once as what the tab shows, and the tab answers again', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const data = await tool('browser_navigate', { label: agent, url: held + '/to-data' });
        say('redirect to data:', data);
        const after = await value(agent, 'location.href', { timeout_ms: 5000 });
        say('the next call', after);
        const again = await tool('browser_navigate', { label: agent, url: before });
        const shown = !after.isError ? after.data.result.value : null;
        return [data.isError && /^\\[error\\] 导航失败：浏览器没有打开 .*data:/.test(data.data) && data.ms < navigationLimit
          && data.data.endsWith('页面现在是 ' + shown) && shown === before && after.ms < 5000 + loaded && !again.isError,
          [data, after, again]];
      }],
      ['a server that never answers: the navigation says so within its limit, and an evaluation keeps its default', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const limit = 3000;
        const r = await tool('browser_navigate', { label: agent, url: held + '/silent', timeout_ms: limit });
        say('browser_navigate to a silent server', r);
        const after = await value(agent, 'location.href', { timeout_ms: 5000 });
        const fresh = await open(held + '/silent?fresh');
        const waited = await value(fresh, 'document.title');
        say('browser_eval_result on a tab whose page never came', waited);
        await tool('browser_close', { label: fresh });
        return [r.isError && /^\\[timeout\\] 服务器没有应答：/.test(r.data) && r.ms < limit + loaded
          && !after.isError && after.data.result.value === before
          && waited.isError && /服务器 5000 毫秒内没有应答/.test(waited.data) && waited.ms < 5000 + loaded, [r, after, waited]];
      }],
      ['a redirect loop, a password prompt and an untrusted certificate are named, and the page stays', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const loop = await tool('browser_navigate', { label: agent, url: held + '/loop' });
        const password = await tool('browser_navigate', { label: agent, url: held + '/password' });
        const cert = await tool('browser_navigate', { label: agent, url: secure + '/dialogs' });
        const after = (await value(agent, 'location.href')).data.result.value;
        for (const [n, r] of [['loop', loop], ['password', password], ['certificate', cert]]) say(n, r);
        const stays = (r) => r.data.endsWith('页面现在是 ' + before) && r.ms < navigationLimit;
        return [loop.isError && /^\\[error\\] 导航失败：重定向次数过多/.test(loop.data) && stays(loop)
          && password.isError && /网站要求输入密码（HTTP 认证 127\\.0\\.0\\.1 \\(vault\\)）/.test(password.data) && password.ms < navigationLimit
          && cert.isError && /网站证书不可信，页面没有打开：签发者不受信任/.test(cert.data) && stays(cert)
          && after === before, [loop, password, cert, after]];
      }],
      ['a redirect to a javascript: address fails at once as refused, and the tab answers again', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const r = await tool('browser_navigate', { label: agent, url: held + '/to-script' });
        say('redirect to javascript:', r);
        const after = await value(agent, 'location.href', { timeout_ms: 5000 });
        return [r.isError && /^\\[error\\] 导航失败：浏览器没有打开 javascript:alert/.test(r.data) && r.ms < navigationLimit
          && r.data.endsWith('页面现在是 ' + before) && !after.isError && after.data.result.value === before, [r, after]];
      }],
      ['a tab whose first page is not there yet or never came is navigated by the address, and says why it has no page', async () => {
        // Sent at once after the tab opened: the answer is the navigation's,
        // not the first page's arriving.
        const fresh = await open(site + '/agent.html?first');
        const early = await tool('browser_navigate', { label: fresh, url: held + '/password?early' });
        say('navigate at once after browser_open', early);
        await tool('browser_close', { label: fresh });
        // Sent once the first load is surely under way (its server was
        // asked and holds it): the first load's end is not the answer.
        const busy = await open(held + '/silent?busy');
        await waitFor('the first load under way', async () => asked().includes('/silent?busy') || null);
        const replaced = await tool('browser_navigate', { label: busy, url: held + '/password?busy' });
        say('navigate while the first load is under way', replaced);
        await tool('browser_close', { label: busy });
        // A tab whose first address was refused has no page: a wait says so
        // once the refusal is known (a loaded engine takes seconds to tell
        // it), a call after that at once, and a navigation takes it somewhere.
        const refused = await open(held + '/to-file?first');
        const waitedNone = await tool('browser_wait_for', { label: refused, selector: '#never', timeoutMs: 60000 });
        say('browser_wait_for on a tab without a page', waitedNone);
        const noPage = await value(refused, 'location.href', { timeout_ms: 5000 });
        say('browser_eval_result on a tab whose first address was refused', noPage);
        const away = await tool('browser_navigate', { label: refused, url: site + '/agent.html?away', timeout_ms: 10000 });
        const there = await value(refused, 'location.href', { timeout_ms: 5000 });
        await tool('browser_close', { label: refused });
        // A tab whose first server never answers is sent elsewhere too.
        const silent = await open(held + '/silent?first');
        const left = await tool('browser_navigate', { label: silent, url: site + '/agent.html?left', timeout_ms: 10000 });
        say('navigate away from a first load that never came', left);
        const landed = await value(silent, 'location.href', { timeout_ms: 5000 });
        await tool('browser_close', { label: silent });
        return [early.isError && /^\\[error\\] 导航失败：网站要求输入密码/.test(early.data) && early.ms < navigationLimit
          && replaced.isError && /^\\[error\\] 导航失败：网站要求输入密码/.test(replaced.data) && replaced.ms < navigationLimit
          && noPage.isError && /^\\[notfound\\] 标签页没有页面可求值，它打开的地址没有加载出来：浏览器没有打开 /.test(noPage.data) && noPage.ms < 5000
          && waitedNone.isError && /^\\[notfound\\] 标签页没有页面可求值/.test(waitedNone.data) && waitedNone.ms < 60000
          && !away.isError && there.data.result?.value === site + '/agent.html?away'
          && !left.isError && landed.data.result?.value === site + '/agent.html?left', [early, replaced, noPage, waitedNone, away, there, left, landed]];
      }],
      ['a navigation answers its own load, after a first address that redirects or a navigation still loading', async () => {
        // The first address redirects (to the fixture site): the navigation
        // sent at once answers its own password prompt.
        const hopping = await open(held + '/hop-away?' + site + '/agent.html?hopped');
        const afterHop = await tool('browser_navigate', { label: hopping, url: held + '/password?hop' });
        say('navigate at once after a first address that redirects', afterHop);
        await tool('browser_close', { label: hopping });
        // A navigation sent while an earlier one waits on a server that
        // never answers answers its own load; the earlier one, replaced,
        // does not take the later one's failure for its own.
        const tab = await open(site + '/agent.html?base');
        await pageUntil(tab, "document.getElementById('data').textContent", (v) => v !== 'loading', 'the base page');
        const pending = tool('browser_navigate', { label: tab, url: held + '/silent?pending', timeout_ms: 300000 });
        await waitFor('the first navigation under way', async () => asked().includes('/silent?pending') || null);
        const second = await tool('browser_navigate', { label: tab, url: held + '/password?second' });
        say('navigate while a navigation is still loading', second);
        const first = await pending;
        const stays = await value(tab, 'location.href', { timeout_ms: 5000 });
        await tool('browser_close', { label: tab });
        return [afterHop.isError && /^\\[error\\] 导航失败：网站要求输入密码/.test(afterHop.data) && afterHop.ms < navigationLimit
          && second.isError && /^\\[error\\] 导航失败：网站要求输入密码/.test(second.data) && second.ms < navigationLimit
          && first.isError && /^\\[error\\] 导航失败：.*\\/silent\\?pending 没有加载成功/.test(first.data) && first.ms < navigationLimit + loaded
          && !stays.isError && stays.data.result.value === site + '/agent.html?base', [afterHop, second, first, stays]];
      }],
      ['an element in a closed shadow root is not found, and a wait for one says why at its limit', async () => {
        const tab = await open(held + '/closed-shadow');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the closed page');
        const limit = 2000;
        const waited = await tool('browser_wait_for', { label: tab, selector: '#secret', timeoutMs: limit });
        say('browser_wait_for in a closed shadow root', waited);
        const clicked = await tool('browser_click', { label: tab, selector: '#secret-button' });
        const after = await value(tab, 'document.title');
        await tool('browser_close', { label: tab });
        return [waited.isError && /^\\[timeout\\] 等待条件超时.*页面有 1 个封闭的 shadow root/.test(waited.data) && waited.ms < limit + loaded
          && clicked.isError && /^\\[notfound\\] 未找到元素: #secret-button（页面有 1 个封闭的 shadow root/.test(clicked.data)
          && after.data.result?.value === 'Closed', [waited, clicked, after]];
      }],
      ['a navigation whose tab closes on the way fails as gone', async () => {
        const doomed = await open(site + '/agent.html');
        await pageUntil(doomed, "document.getElementById('data').textContent", (v) => v !== 'loading', 'the page');
        const going = tool('browser_navigate', { label: doomed, url: held + '/silent?doomed', timeout_ms: 300000 });
        await waitFor('the navigation under way', async () => asked().includes('/silent?doomed') || null);
        const closed = await tool('browser_close', { label: doomed });
        const r = await going;
        say('the navigation after the close', r);
        return [!closed.isError && r.isError && /^\\[notfound\\] 标签页在导航途中被关闭了/.test(r.data), [closed, r]];
      }],
      ['the dialog answer holds for the next documents, and every dialog is answered and told', async () => {
        const tab = await open(held + '/dialogs');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the dialogs page');
        const told = await tool('browser_handle_dialog', { label: tab, accept: false });
        await tool('browser_navigate', { label: tab, url: held + '/dialogs?next' });
        const asks = await value(tab, "[location.search, confirm('sure?'), prompt('name?', 'x')]", { timeout_ms: 5000 });
        await tool('browser_handle_dialog', { label: tab, accept: true, promptText: 'Bob' });
        const framed = await value(tab, "document.getElementById('inner').contentWindow.confirm('inside?')", { timeout_ms: 5000 });
        const alerted = await value(tab, "(document.getElementById('inner').contentWindow.alert('hello'), print(), 'went on')", { timeout_ms: 5000 });
        const prompted = await value(tab, "prompt('name?')", { timeout_ms: 5000 });
        for (const [n, r] of [['confirm after a navigation', asks], ['confirm in a frame', framed], ['alert and print', alerted]]) say(n, r);
        const listed = await tool('browser_console', { label: tab });
        const kinds = (listed.data.dialogs || []).map((d) => d.kind + ':' + d.accepted).join(',');
        await tool('browser_close', { label: tab });
        return [!told.isError && json(asks.data.result?.value) === json(['?next', false, null]) && framed.data.result?.value === true
          && alerted.data.result?.value === 'went on' && prompted.data.result?.value === 'Bob'
          && kinds === 'confirm:false,prompt:false,confirm:true,alert:true,print:true,prompt:true', [asks, framed, alerted, prompted, kinds]];
      }],
      ['an upload by click is learnt from the file chooser, wherever its input is', async () => {
        const tab = await open(held + '/uploads');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the uploads page');
        const csv = '$src_dir/tests/fixtures/browser_site/report.csv';
        const out = [];
        for (const [kind, clickSelector] of [['detached', '#detached'], ['shadow', '#shadowed'], ['frame', '#framed']]) {
          const r = await tool('browser_upload_by_click', { label: tab, clickSelector, files: [csv] });
          say('upload by click, ' + kind, r);
          out.push([kind, r]);
        }
        // The page's inputs hear of their files from the engine in their own
        // time: waited for as long as anything here is, not a guessed while.
        let got = {};
        await waitFor('the files in the page', async () => {
          got = (await value(tab, 'window.__got')).data.result?.value || {};
          return got.detached && got.shadow && got.frame;
        }).catch(() => {});
        await tool('browser_close', { label: tab });
        return [out.every(([, r]) => !r.isError && json(r.data.files) === '["report.csv"]' && r.ms < chooserWait + loaded)
          && ['detached', 'shadow', 'frame'].every((k) => json(got[k]) === '["report.csv"]'), [out, got]];
      }],
      ['every pop-up becomes a tab the tools reach, or is refused by the tab\'s policy for later documents, and the console lists each', async () => {
        const tab = await open(held + '/popups');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the pop-ups page');
        const before = (await tool('browser_list_windows', {})).data.windows;
        const link = await tool('browser_click', { label: tab, selector: '#blank' });
        const clicked = await tool('browser_click', { label: tab, selector: '#opener' });
        // The page gets no handle to the tab its window became (window.open answers null).
        const scripted = await value(tab, "window.open('/popup-target?script')", { timeout_ms: 5000 });
        say('window.open from a script', scripted);
        const opened = await waitFor('the pop-ups listed', async () => {
          const c = await tool('browser_console', { label: tab });
          return (c.data.popups || []).filter((p) => p.opened).length === 3 ? c.data.popups : null;
        });
        // Each is a tab: listed, driven by the tools, closable.
        const listed = (await tool('browser_list_windows', {})).data.windows;
        const shown = [];
        for (const p of opened) {
          shown.push(await pageUntil(p.label, "document.title === 'Popup' ? location.search : null", (v) => v !== null, 'the pop-up ' + p.url));
        }
        const closed = [];
        for (const p of opened) closed.push(await tool('browser_close', { label: p.label }));
        // Refused from the next document on: the page's window.open gets null at once.
        const told = await tool('browser_handle_dialog', { label: tab, accept: true, openPopups: false });
        await tool('browser_navigate', { label: tab, url: held + '/popups?next' });
        await tool('browser_click', { label: tab, selector: '#opener' });
        const refused = await value(tab, "[location.search, window.__win === null, window.open('/popup-target?refused') === null]", { timeout_ms: 5000 });
        say('window.open refused', refused);
        const after = (await tool('browser_list_windows', {})).data.windows;
        const listedAfter = (await tool('browser_console', { label: tab })).data.popups.filter((p) => !p.opened);
        await tool('browser_close', { label: tab });
        const labels = opened.map((p) => p.label);
        return [!link.isError && !clicked.isError && !scripted.isError && scripted.data.result.value === null && scripted.ms < 5000 + loaded
          && labels.every((l) => listed.includes(l) && !before.includes(l))
          && json(shown.sort()) === json(['?click', '?link', '?script']) && closed.every((c) => !c.isError)
          && !told.isError && told.data.openPopups === false
          && json(refused.data.result?.value) === json(['?next', true, true]) && refused.ms < 5000 + loaded
          && labels.every((l) => !after.includes(l)) && after.length === before.length
          && json(listedAfter.map((p) => [p.url, p.label])) === json([[held + '/popup-target?click', null], [held + '/popup-target?refused', null]]),
          [opened, shown, refused, listedAfter, before, after]];
      }],
      ['one click that opens two file choosers has both answered, and the answer lists them', async () => {
        const tab = await open(held + '/choosers');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the choosers page');
        const csv = '$src_dir/tests/fixtures/browser_site/report.csv';
        const r = await tool('browser_upload_by_click', { label: tab, clickSelector: '#two', files: [csv] });
        say('upload by click, two choosers', r);
        let got = {};
        await waitFor('the files in both inputs', async () => {
          got = (await value(tab, 'window.__got')).data.result?.value || {};
          return got.first && got.second;
        }).catch(() => {});
        await tool('browser_close', { label: tab });
        return [!r.isError && json(r.data.choosers) === json([{ files: ['report.csv'], multiple: false }, { files: ['report.csv'], multiple: false }])
          && r.ms < chooserWait + loaded && json(got.first) === '["report.csv"]' && json(got.second) === '["report.csv"]', [r, got]];
      }],
      ['a refresh to a local file, by a meta element or a header, fails at once as refused, and the page stays', async () => {
        const before = (await value(agent, 'location.href')).data.result.value;
        const out = [];
        for (const path of ['/meta-to-file', '/header-to-file']) {
          const r = await tool('browser_navigate', { label: agent, url: held + path });
          say('refresh to a file, ' + path, r);
          const after = await value(agent, 'location.href', { timeout_ms: 5000 });
          out.push([r, after]);
        }
        return [out.every(([r, after]) => r.isError && /^\[error\] 导航失败：浏览器没有打开 file:\/\/\/etc\/hostname/.test(r.data) && r.ms < navigationLimit
          && r.data.endsWith('页面现在是 ' + before) && !after.isError && after.data.result.value === before && after.ms < 5000 + loaded), out];
      }],
      ['a selector handed out for an element of a shadow root reaches it in the tools that take one', async () => {
        const tab = await open(held + '/uploads?shadow');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the uploads page');
        const found = await tool('browser_find_file_inputs', { label: tab });
        const deep = (found.data.inputs || []).find((i) => i.id === 'deep');
        const uploaded = deep ? await tool('browser_upload', { label: tab, selector: deep.selector, files: ['$work/second.csv'] })
          : { isError: true, data: 'no input found' };
        const waited = await tool('browser_wait_for', { label: tab, selector: '#deep-text', timeoutMs: 5000 });
        const typed = await tool('browser_type', { label: tab, selector: '#deep-text', text: 'deep words' });
        const clicked = await tool('browser_click', { label: tab, selector: '#deep-button' });
        const page = await value(tab, "[window.__got.shadow, document.getElementById('host').shadowRoot.getElementById('deep-text').value, window.__deepClicked === true]");
        const snap = await tool('browser_snapshot', { label: tab });
        await tool('browser_close', { label: tab });
        const s = snap.isError ? {} : snap.data.snapshot;
        return [!found.isError && !!deep && !uploaded.isError && !waited.isError && !typed.isError && !clicked.isError
          && json(page.data.result?.value) === json([['second.csv'], 'deep words', true])
          && (s.headings || []).some((h) => h.text === 'Shadow part') && (s.inputs || []).some((i) => i.id === 'deep-text')
          && (s.buttons || []).some((b) => b.id === 'deep-button'), [found, uploaded, waited, typed, clicked, page, s]];
      }],
      ['page scripts fail at once with what went wrong, and keep what a page threw', async () => {
        const badSelector = await tool('browser_wait_for', { label: agent, selector: '#a[', timeoutMs: 60000 });
        const unparsed = await tool('browser_eval', { label: agent, script: '1+' });
        const thrown = await tool('browser_eval', { label: agent, script: "throw new TypeError('x')" });
        const ran = await tool('browser_eval', { label: agent, script: "window.__ran = 'yes'" });
        const title = await value(agent, 'document.title;');
        const object = await value(agent, 'throw {a:1}');
        await tool('browser_eval', { label: agent, script: "setTimeout(function () { throw new TypeError('boom') }, 0)" });
        const line = await waitFor('the thrown error in the console', async () => {
          const c = await tool('browser_console', { label: agent });
          return (c.data.console || []).map((l) => l.text).find((t) => t.includes('boom')) || null;
        });
        // What a timer throws that is no Error, and a promise nobody waits
        // for, are told by their contents too.
        await tool('browser_eval', { label: agent, script: "setTimeout(function () { throw {code: 7} }, 0); setTimeout(function () { Promise.reject(new RangeError('later')) }, 0)" });
        const later = await waitFor('the timer\'s object and the rejection in the console', async () => {
          const texts = ((await tool('browser_console', { label: agent })).data.console || []).map((l) => l.text);
          const object = texts.find((t) => t.includes('"code"'));
          const rejected = texts.find((t) => t.includes('later'));
          return object && rejected ? [object, rejected] : null;
        });
        say('browser_wait_for with a bad selector', badSelector);
        return [badSelector.isError && /^\\[error\\] 选择器无效，等待不会成功: #a\\[/.test(badSelector.data) && badSelector.ms < 60000
          && unparsed.isError && /SyntaxError/.test(unparsed.data) && thrown.isError && /TypeError: x/.test(thrown.data) && !ran.isError
          && title.data.result?.value === 'Agent page' && object.isError && /\\{"a":1\\}/.test(object.data)
          && /^\\[uncaught\\] TypeError: boom/.test(line)
          && /^\\[uncaught\\] \\{"code":7\\}/.test(later[0]) && /^\\[unhandledrejection\\] RangeError: later/.test(later[1]),
          [badSelector, unparsed, thrown, ran, title, object, line, later]];
      }],
      ['a download carries the page\'s cookies', async () => {
        const tab = await open(held + '/dialogs?cookie');
        await pageUntil(tab, "(document.cookie = 'session=kept; path=/', document.cookie)", (v) => /session=kept/.test(v), 'the cookie');
        const r = await tool('browser_download', { label: tab, url: held + '/gated.csv', dir: '$work' });
        await tool('browser_close', { label: tab });
        const body = r.isError ? '' : readFileSync(r.data.file, 'utf8');
        return [!r.isError && body === 'gated,file\\n', [r, body]];
      }],
      ['a page of 100,000 rows answers a snapshot and an extraction within their limit, cut and said so', async () => {
        const tab = await open(held + '/big');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the big page');
        const snap = await tool('browser_snapshot', { label: tab });
        const rows = await tool('browser_extract', { label: tab, container: 'tr', fields: [{ name: 'cell', selector: 'td' }] });
        say('snapshot of 100,000 rows', snap);
        say('extract of 100,000 rows', rows);
        await tool('browser_close', { label: tab });
        return [!snap.isError && snap.data.snapshot.truncated === true && /页面很大/.test(snap.data.snapshot.note) && snap.ms < 15000 + loaded
          && !rows.isError && rows.data.truncated === true && rows.data.total === 100000 && rows.data.data.length <= 500
          && rows.data.data[0].cell === 'row 0' && rows.ms < 15000 + loaded, [snap.isError ? snap : snap.data.snapshot.note, rows.isError ? rows : rows.data.note]];
      }],
      ['a load a person starts that fails shows the program\'s page in the reader\'s language, at the address asked', async () => {
        const tab = await open(held + '/dialogs?failures');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the first page');
        // Each kind: the address, the cause the page names, and words of its heading and text in each language.
        const kinds = [
          ['http://nosuch-host.invalid/', 'not-found', ['找不到这个网站', 'nosuch-host.invalid 这个名字查不到'], ["This site can't be found", 'for the name nosuch-host.invalid']],
          [closed + '/', 'refused', ['网站拒绝了连接', '127.0.0.1 上没有程序'], ['The site refused to connect', 'Nothing on 127.0.0.1']],
          [secure + '/dialogs', 'certificate', ['网站的证书不受信任', '签发它的机构不受信任'], ["The site's certificate is not trusted", 'does not trust']],
          [held + '/password', 'password', ['网站要求输入密码', '内置浏览器不代填密码'], ['The site asks for a password', 'does not fill them in']],
          [held + '/to-about', 'local-address', ['网站想打开本机上的地址', '网页不能这样做'], ['tried to open an address on this computer', 'which a web page may not open']],
        ];
        const out = [];
        let good = true;
        try {
          for (const [language, index] of [['zh-CN', 2], ['en', 3]]) {
            await row('set_setting', { key: 'app.language', value: language });
            for (const kind of kinds) {
              const [address, cause] = kind;
              // The page's own move, as a link or the address bar makes it: no tool waits for it.
              const moved = await tool('browser_eval', { label: tab, script: 'location.assign(' + json(address) + ')' });
              const shown = await pageUntil(tab, "document.body && document.body.getAttribute('data-cause') === " + json(cause)
                + " && document.documentElement.lang === " + json(language)
                + " ? [document.body.getAttribute('data-cause'), document.title, document.body.innerText] : null",
                (v) => v !== null, 'the failure page for ' + address);
              const [named, title, text] = shown;
              // The page stands at the address asked, as the program lists the tab.
              const listed = await waitFor('the tab at ' + address, async () => {
                const tabs = (await row('browser_list_tabs', {})).value.tabs || [];
                return tabs.find((t) => t.childLabel === tab && t.url === address) || null;
              });
              const ok = !moved.isError && named === cause && !!listed && kind[index].every((w) => text.includes(w))
                && text.includes(title) && (language === 'en' ? !/[\u4e00-\u9fff]/.test(text) : /[\u4e00-\u9fff]/.test(title));
              good = good && ok;
              out.push([language, address, ok, named, title]);
            }
          }
          // A tool's navigation still answers the failure in words and keeps the page it showed.
          const before = (await value(tab, 'location.href')).data.result.value;
          const told = await tool('browser_navigate', { label: tab, url: closed + '/tool' });
          const after = (await value(tab, 'location.href')).data.result.value;
          const back = await tool('browser_navigate', { label: tab, url: held + '/dialogs?back' });
          good = good && told.isError && /^\[error\] 导航失败：/.test(told.data) && after === before && !back.isError;
          out.push([told, before, after, back]);
        } finally {
          await row('set_setting', { key: 'app.language', value: 'zh-CN' });
          await tool('browser_close', { label: tab });
        }
        return [good, out];
      }],
      ['a download asks the cookies of each address it is sent to: Path and HttpOnly kept, none carried to another site', async () => {
        const tab = await open(held + '/set-cookies');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the cookie page');
        const other = 'http://localhost:$held_port';
        const got = {};
        for (const [name, url] of [['files', held + '/files/a.csv'], ['root', held + '/echo-cookie'],
          ['hop to files', held + '/hop-away?/files/b.csv'], ['hop to another site', held + '/hop-away?' + other + '/echo-cookie']]) {
          const r = await tool('browser_download', { label: tab, url, dir: '$work' });
          got[name] = r.isError ? r : readFileSync(r.data.file, 'utf8');
        }
        await tool('browser_close', { label: tab });
        const has = (t, c) => typeof t === 'string' && t.split('; ').includes(c);
        return [has(got.files, 'hidden=httponly') && has(got.files, 'scoped=files')
          && has(got.root, 'hidden=httponly') && !has(got.root, 'scoped=files')
          && has(got['hop to files'], 'scoped=files') && got['hop to another site'] === '', got];
      }],
      ['a download tells its own site the page it came from and another site only the page\'s origin', async () => {
        const tab = await open(held + '/set-cookies?secret=1');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the page');
        const other = 'http://localhost:$held_port';
        const got = {};
        for (const [name, url] of [['own site', held + '/echo-referer'], ['another site', other + '/echo-referer'],
          ['hop to another site', held + '/hop-away?' + other + '/echo-referer']]) {
          const r = await tool('browser_download', { label: tab, url, dir: '$work' });
          got[name] = r.isError ? r : readFileSync(r.data.file, 'utf8');
        }
        await tool('browser_close', { label: tab });
        return [got['own site'] === held + '/set-cookies?secret=1' && got['another site'] === held + '/'
          && got['hop to another site'] === held + '/', got];
      }],
      ['an upload into a closed shadow root is refused in words that name the root, and a page\'s own click into it is answered', async () => {
        const tab = await open(held + '/shadow-frames?closed');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the shadow frames page');
        const out = [];
        for (const [name, args] of [['browser_upload', { selector: '#secret-file', files: ['$work/second.csv'] }],
          ['browser_upload_by_click', { clickSelector: '#secret-file', files: ['$work/second.csv'] }]]) {
          out.push(await tool(name, { label: tab, ...args }));
        }
        const opened = await tool('browser_upload_by_click', { label: tab, clickSelector: '#opener', files: ['$work/second.csv'] });
        await tool('browser_close', { label: tab });
        return [out.every((r) => r.isError && /^\\[notfound\\] 未找到元素: #secret-file（页面有 1 个封闭的 shadow root/.test(r.data))
          && !opened.isError && json(opened.data.files) === '["second.csv"]', [out, opened]];
      }],
      ['what the inputs and the snapshot list inside frames is reached by the tools that take a selector, and a plain selector stays in the top document', async () => {
        const tab = await open(held + '/framed');
        await pageUntil(tab, "Array.prototype.every.call(document.querySelectorAll('iframe'), function (f) {"
          + " var d = f.contentDocument; return !!d && d.readyState === 'complete' && !!d.querySelector('input'); })", (v) => v === true, 'the frames');
        const found = await tool('browser_find_file_inputs', { label: tab });
        const listed = (id) => ((found.data.inputs || []).find((i) => i.id === id) || {}).selector;
        const uploads = [];
        for (const id of ['plain-file', 'deep-file', 'anon-file']) {
          uploads.push(await tool('browser_upload', { label: tab, selector: listed(id) || '', files: ['$work/second.csv'] }));
        }
        const snap = await tool('browser_snapshot', { label: tab });
        const s = snap.isError ? {} : snap.data.snapshot;
        const offered = (list, id) => ((list || []).find((i) => i.id === id) || {}).selector || '';
        const waited = await tool('browser_wait_for', { label: tab, selector: offered(s.inputs, 'deep-text'), timeoutMs: 5000 });
        const typed = await tool('browser_type', { label: tab, selector: offered(s.inputs, 'deep-text'), text: 'deep words' });
        const typedPlain = await tool('browser_type', { label: tab, selector: offered(s.inputs, 'plain-text'), text: 'plain words' });
        const clicked = await tool('browser_click', { label: tab, selector: offered(s.buttons, 'plain-button') });
        const shown = await value(tab, "(function () { var f = document.querySelectorAll('iframe'), a = f[0].contentDocument,"
          + " r = a.getElementById('fhost').shadowRoot; function names(i) { return Array.prototype.map.call(i.files, function (x) { return x.name; }); }"
          + " return [names(a.getElementById('plain-file')), names(r.getElementById('deep-file')), names(f[1].contentDocument.getElementById('anon-file')),"
          + " r.getElementById('deep-text').value, a.getElementById('plain-text').value, f[0].contentWindow.__clicked === true]; })()");
        // The same elements by plain selectors: the top document has none of them.
        const plain = [];
        for (const [name, args] of [['browser_click', { selector: '#plain-button' }], ['browser_upload', { selector: '#plain-file', files: ['$work/second.csv'] }],
          ['browser_type', { selector: '#deep-text', text: 'x' }]]) {
          plain.push(await tool(name, { label: tab, ...args }));
        }
        const plainWait = await tool('browser_wait_for', { label: tab, selector: '#plain-text', timeoutMs: 1000 });
        const badHop = await tool('browser_wait_for', { label: tab, selector: 'iframe#outer >>> #a[', timeoutMs: 60000 });
        await tool('browser_close', { label: tab });
        return [!found.isError && listed('plain-file') === 'iframe#outer >>> #plain-file' && listed('deep-file') === 'iframe#outer >>> #deep-file'
          && /^iframe\[data-brinvel-frame="[^"]+"\] >>> #anon-file$/.test(listed('anon-file') || '')
          && uploads.every((r) => !r.isError) && offered(s.inputs, 'deep-text') === 'iframe#outer >>> #deep-text'
          && !waited.isError && !typed.isError && !typedPlain.isError && !clicked.isError
          && json(shown.data.result?.value) === json([['second.csv'], ['second.csv'], ['second.csv'], 'deep words', 'plain words', true])
          && plain.every((r) => r.isError && /^\[notfound\] 未找到元素: #/.test(r.data))
          && plainWait.isError && /^\[timeout\] /.test(plainWait.data) && plainWait.ms < 1000 + loaded
          && badHop.isError && /^\[error\] 选择器无效，等待不会成功/.test(badHop.data) && badHop.ms < 60000,
          [found, uploads, s.inputs, s.buttons, waited, typed, typedPlain, clicked, shown, plain, plainWait, badHop]];
      }],
      ['a statement run in the page leaves in the console only what the page logged', async () => {
        const tab = await open(held + '/dialogs?console');
        await pageUntil(tab, 'document.readyState', (v) => v === 'complete', 'the page');
        const out = [];
        for (const script of ['var a = 1;', 'let x = 2', "document.title = 'x';", "console.log('said')"]) {
          out.push(await tool('browser_eval', { label: tab, script }));
        }
        out.push(await value(tab, 'let y = 3; y'));
        const lines = ((await tool('browser_console', { label: tab })).data.console || []).map((l) => l.level + ' ' + l.text);
        await tool('browser_close', { label: tab });
        return [out.every((r) => !r.isError) && json(lines) === json(['log said']), [out, lines]];
      }],
      ['a frame of another origin is refused in words at once, by the wait too, and so is one that went there after it was listed', async () => {
        const tab = await open(held + '/frame-kinds');
        await pageUntil(tab, "document.readyState === 'complete' && !!document.getElementById('cross').contentWindow"
          + " && !!document.getElementById('moving').contentDocument.getElementById('moving-file')", (v) => v === true, 'the frames');
        const refused = (r) => r.isError && /^\[denied\] (元素所在的框架页面脚本进不去|等待不会成功): iframe#(cross|moving) >>> #[a-z-]+（框架「iframe#(cross|moving)」是另一来源（http:\/\/localhost:\d+）的页面/.test(r.data);
        const out = [];
        for (const [name, args] of [['browser_click', { selector: 'iframe#cross >>> #plain-button' }],
          ['browser_type', { selector: 'iframe#cross >>> #plain-text', text: 'x' }],
          ['browser_upload', { selector: 'iframe#cross >>> #plain-file', files: ['$work/second.csv'] }],
          ['browser_wait_for', { selector: 'iframe#cross >>> #plain-button', timeoutMs: 60000 }]]) {
          out.push(await tool(name, { label: tab, ...args }));
          say(name, out[out.length - 1]);
        }
        const found = await tool('browser_find_file_inputs', { label: tab });
        const snap = await tool('browser_snapshot', { label: tab });
        const shut = (list) => json((list || []).map((f) => f.frame + ' ' + f.origin.replace(/:\d+$/, '')));
        const listed = (found.data.inputs || []).find((i) => i.id === 'moving-file');
        await value(tab, "(function () { var f = document.getElementById('moving'); f.removeAttribute('srcdoc');"
          + " f.src = 'http://localhost:' + location.port + '/framed'; return true; })()");
        await pageUntil(tab, "(function () { try { return !document.getElementById('moving').contentDocument; } catch (e) { return true; } })()",
          (v) => v === true, 'the frame gone to the other origin');
        const moved = await tool('browser_upload', { label: tab, selector: listed?.selector || 'none', files: ['$work/second.csv'] });
        await tool('browser_close', { label: tab });
        return [listed?.selector === 'iframe#moving >>> #moving-file' && [...out, moved].every(refused) && out.every((r) => r.ms < 60000)
          && shut(found.data.crossOriginFrames) === json(['iframe#cross http://localhost'])
          && shut(snap.data.snapshot?.crossOriginFrames) === json(['iframe#cross http://localhost']),
          [out, found, snap.data.snapshot?.crossOriginFrames, moved]];
      }],
      ['frames the page marked alike, or with a quote, are each reached by what the list offers; a hop that leads nowhere is named', async () => {
        const tab = await open(held + '/frame-kinds');
        await pageUntil(tab, "Array.prototype.every.call(document.querySelectorAll('iframe[data-brinvel-frame]'), function (f) {"
          + " var d = f.contentDocument; return !!d && !!d.querySelector('input'); })", (v) => v === true, 'the frames');
        const found = await tool('browser_find_file_inputs', { label: tab });
        const listed = (found.data.inputs || []).filter((i) => i.id === 'twin' || i.id === 'quoted');
        const uploads = [];
        for (const i of listed) uploads.push(await tool('browser_upload', { label: tab, selector: i.selector, files: ['$work/second.csv'] }));
        const got = await value(tab, "Array.prototype.map.call(document.querySelectorAll('iframe[data-brinvel-frame]'), function (f) {"
          + " return f.contentDocument.querySelector('input').files.length; })");
        const quoted = listed.find((i) => i.id === 'quoted')?.selector;
        await value(tab, "(document.querySelectorAll('iframe[data-brinvel-frame]')[2].remove(), true)");
        const removed = await tool('browser_upload', { label: tab, selector: quoted || 'none', files: ['$work/second.csv'] });
        const notFrame = await tool('browser_type', { label: tab, selector: '#closedhost >>> #x', text: 'x' });
        await tool('browser_close', { label: tab });
        return [!found.isError && listed.length === 3 && new Set(listed.map((i) => i.selector)).size === 3 && uploads.every((r) => !r.isError)
          && json(got.data.result?.value) === json([1, 1, 1])
          && removed.isError && removed.data === '[notfound] 未找到元素: ' + quoted + '（页面上没有框架「' + quoted.split(' >>> ')[0] + '」）'
          && notFrame.isError && notFrame.data === '[notfound] 未找到元素: #closedhost >>> #x（「#closedhost」是 <div>，不是 iframe 或 frame）',
          [found, uploads, got, removed, notFrame]];
      }],
      ['the tools that take every match count and extract inside a frame', async () => {
        const tab = await open(held + '/frame-kinds');
        await pageUntil(tab, "!!document.getElementById('tools').contentDocument.getElementById('far')", (v) => v === true, 'the frame');
        const asserted = await tool('browser_assert', { label: tab, assertions: [{ type: 'count', selector: 'iframe#tools >>> .item', expected: 2 }] });
        const rows = await tool('browser_extract', { label: tab, container: 'iframe#tools >>> .item', fields: [{ name: 'id', selector: 'b' }] });
        const one = await tool('browser_extract', { label: tab, fields: [{ name: 'first', selector: 'iframe#tools >>> .item' }] });
        await tool('browser_close', { label: tab });
        return [!asserted.isError && asserted.data.results[0].pass === true && asserted.data.results[0].actual === 2
          && !rows.isError && rows.data.total === 2 && json(rows.data.data) === json([{ id: 'b1' }, { id: 'b2' }])
          && !one.isError && one.data.data.first === 'b1', [asserted, rows, one]];
      }],
      ['the point a click or a hover in a frame answers is where the tab shows the element', async () => {
        const tab = await open(held + '/frame-kinds');
        await pageUntil(tab, "!!document.getElementById('tools').contentDocument.getElementById('far')", (v) => v === true, 'the frame');
        const out = [];
        for (const name of ['browser_hover', 'browser_click']) out.push(await tool(name, { label: tab, selector: 'iframe#tools >>> #far' }));
        const hits = [];
        for (const r of out) hits.push(await value(tab, 'document.elementFromPoint(' + r.data.x + ',' + r.data.y + ').id'));
        await tool('browser_close', { label: tab });
        return [out.every((r) => !r.isError) && hits.every((h) => h.data.result?.value === 'tools'), [out, hits]];
      }],
      ['an expression that awaits answers its value; a lone return, a line comment at the end and a lone brace each answer as written', async () => {
        const got = [];
        for (const src of ['await Promise.resolve(41) + 1', 'return 42', '42 // the answer', '}']) got.push(await value(agent, src, { timeout_ms: 60000 }));
        return [json(got.slice(0, 3).map((r) => r.data.result?.value)) === json([42, 42, 42])
          && got[3].isError && /^\[error\] 表达式无法解析.*SyntaxError/.test(got[3].data), got];
      }],
      ['about:blank opens', async () => {
        const r = await tool('browser_open', { url: 'about:blank', proxy: false });
        if (!r.isError) await tool('browser_close', { label: r.data.label });
        return [!r.isError && r.data.url === 'about:blank', r];
      }],
    ];
    // BRINVEL_PAGE_CASES (a pattern) runs only the cases whose name it matches.
    const only = process.env.BRINVEL_PAGE_CASES ? new RegExp(process.env.BRINVEL_PAGE_CASES) : null;
    for (const [name, run] of cases) {
      if (only && !only.test(name)) continue;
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
    // With every tab closed the browser window is gone: two tabs opened at
    // once make one window between them.
    const pair = await Promise.all([1, 2].map((n) => tool('browser_open', { url: site + '/agent.html?pair' + n, proxy: false })));
    check('two tabs opened at once with no browser window both open', pair.every((r) => !r.isError), json(pair));
    for (const r of pair) if (!r.isError) await tool('browser_close', { label: r.data.label });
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
