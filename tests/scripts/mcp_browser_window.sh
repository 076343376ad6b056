#!/usr/bin/env bash
# The agents' browser tools end to end: the real program under Xvfb serves
# its MCP endpoint, and the official MCP SDK client (npm) lists the 75 tools
# (every input schema compiles in ajv) and, through the browser tools alone,
# opens a tab on the loopback fixture shop, signs in by filling the form,
# asserts the result, extracts the price table and the cards, plants a
# cookie and a storage entry, takes a picture and a page snapshot, and
# closes the tab. A second agent session, calling /mcp-rpc as a session of
# its own, neither sees nor drives the first session's tab until it is
# shared. A token limited to workspaces (the companion brinvel-mcp over
# stdio) may not paste a local file. The audit log read through the window
# shows every call with the cookie and storage values replaced, and the tab
# strip showed that an agent was acting in the tab. Everything started here
# is stopped here, by process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
source "$here/lib/npm_agents.bash" || exit 1
fail() { echo "mcp_browser_window: FAIL: $*"; exit 1; }

# The SDK is installed before the private HOME of the window is set up.
agents=$(mktemp -d /tmp/brinvel-mcp-browser-sdk.XXXXXX)
install_agents "$agents" @modelcontextprotocol/sdk
(cd "$agents" && node -e 'require.resolve("ajv/dist/2020")') >/dev/null 2>&1 ||
  fail "no ajv next to the MCP SDK in $agents/node_modules"

source "$here/lib/browser_window.bash" || exit 1
browser_window_setup mcp-browser
trap 'stop_started; rm -rf "$work" "$agents"' EXIT

# The tools agents are shown: the published list the catalogue generates, so
# a tool declared and regenerated needs no count changed here.
published_names=$(python3 -c 'import json,sys; print(json.dumps(sorted(t["name"] for t in json.load(open(sys.argv[1]))["tools"])))' \
  "$here/../fixtures/mcp/tools_list.json") || fail "the published tool list"
cat >"$agents/driver.mjs" <<JS
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';
import { checkList, openSession, pageOf, rowCaller, sleep, webdriverCaller } from '$src_dir/tests/e2e/webdriver.mjs';
const site = 'http://127.0.0.1:$site_port';
const checks = checkList();
const check = checks.check;
const wd = webdriverCaller('http://127.0.0.1:$port');
const json = (v) => JSON.stringify(v);
let session, run, until, screenshot, row;

async function connect(transport) {
  const client = new Client({ name: 'brinvel-browser-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}
// One tool call: the parsed JSON of its text, or the text of a failure.
async function tool(client, name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 90000 });
  const text = r.content?.[0]?.text ?? '';
  let data = text;
  try { data = JSON.parse(text); } catch { /* a failure text */ }
  return { isError: !!r.isError, data };
}
// A call of the private route as a given agent session.
async function rpc(url, token, toolName, args, caller) {
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
    body: JSON.stringify({ tool: toolName, args, source: 'test-agent', caller_session_id: caller }) });
  return res.json();
}

async function main() {
  session = (await openSession(wd, '$binary')).sessionId;
  ({ run, until, screenshot } = pageOf(wd, session, '$artifacts'));
  row = rowCaller(run, until);
  let client;
  try {
    await until('the interface', "return document.querySelector('[data-testid=app-ready]') ? true : null;");
    let info;
    for (let i = 0; i < 100; i++) {
      info = (await row('mcp_endpoint_info', {})).value || {};
      if (info.mcpUrl && info.serving) break;
      await sleep(200);
    }
    check('the window serves its MCP endpoint', !!info.mcpUrl, json(info));
    const token = (await row('create_mcp_token', { name: 'sdk-browser' })).value.token;
    const scoped = (await row('create_mcp_token', { name: 'sdk-scoped', scopeWorkspaceIds: ['local'] })).value.token;
    client = await connect(new StreamableHTTPClientTransport(new URL(info.mcpUrl), {
      requestInit: { headers: { Authorization: 'Bearer ' + token } } }));

    // The tool list: 75 tools, 42 of them the browser's, every schema compiles.
    const { tools } = await client.listTools();
    const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
    // The program's own formats: numbers by width, and what a text names (a
    // path of some kind, text kept whole); JSON Schema leaves them to the
    // reader, strict ajv wants each one known.
    for (const f of ['uint16', 'uint32', 'uint64', 'int64', 'double', 'file-path', 'folder-path', 'file-or-folder-path',
                     'path', 'project-relative-path', 'repository-relative-path', 'host-path', 'content']) ajv.addFormat(f, true);
    const schemaErrors = [];
    for (const t of tools) { try { ajv.compile(t.inputSchema); } catch (e) { schemaErrors.push(t.name + ': ' + e.message); } }
    check('the published tools, with compiling schemas',
          json(tools.map((t) => t.name).sort()) === json($published_names) && schemaErrors.length === 0,
          json(schemaErrors));

    // Open the shop in a tab of the session browser.
    const open = await tool(client, 'browser_open', { url: site + '/automation.html', proxy: false });
    const label = open.data.label;
    check('browser_open opens a tab', !open.isError && /^embed-ext-\\d+\$/.test(label || '') && open.data.url === site + '/automation.html'
      && open.data.device.mode === 'desktop' && open.data.automation.full === false, json(open));
    const listed = await tool(client, 'browser_list_windows', {});
    check('the tab is listed', !listed.isError && listed.data.windows.includes(label), json(listed));
    const loaded = await tool(client, 'browser_wait_for', { label, selector: '#login', timeoutMs: 300000 });
    check('the form shows', !loaded.isError && loaded.data.ok === true, json(loaded));

    // Sign in: fill the form, choose the role, submit; wait for and assert the result.
    const typed = await tool(client, 'browser_type', { label, selector: '#user', text: 'alice' });
    await tool(client, 'browser_type', { label, selector: '#pass', text: 'pw-typed' });
    const chose = await tool(client, 'browser_select', { label, selector: '#role', value: 'admin' });
    check('the form is filled', !typed.isError && !chose.isError && chose.data.value === 'admin', json([typed, chose]));
    const clicked = await tool(client, 'browser_click', { label, selector: '#sign-in' });
    check('signing in', !clicked.isError && clicked.data.ok === true, json(clicked));
    const shown = await tool(client, 'browser_wait_for', { label, selector: '#hidden-note', timeoutMs: 300000 });
    check('the signed-in note shows', !shown.isError, json(shown));
    const asserted = await tool(client, 'browser_assert', { label, assertions: [
      { type: 'textEquals', selector: '#welcome', expected: 'Welcome, alice (admin)' },
      { type: 'urlContains', expected: 'signed-in' },
      { type: 'count', selector: '.card', expected: 3 },
      { type: 'valueEquals', selector: '#user', expected: 'alice' },
    ] });
    check('the result is asserted', !asserted.isError && asserted.data.passed === 4 && asserted.data.failed === 0, json(asserted));
    const wrong = await tool(client, 'browser_assert', { label, assertions: [['textContains', '#welcome', 'Bob']] });
    check('a failing assertion says so', !wrong.isError && wrong.data.failed === 1 && wrong.data.results[0].pass === false, json(wrong));

    // Data out of the page.
    const table = await tool(client, 'browser_extract_table', { label, selector: '#prices' });
    const t = (table.data || {}).table || {};
    check('the price table is extracted', !table.isError && json(t.headers) === json(['Item', 'Price', ''])
      && json(t.rows) === json([['Apple', '1.20', 'fresh'], ['Bread', '2.50', 'daily']]) && t.objects[1].Price === '2.50', json(table));
    const cards = await tool(client, 'browser_extract', { label, container: '.card', fields: [['name', '.n'], { name: 'link', selector: 'a', attr: 'href' }] });
    check('the cards are extracted', !cards.isError && cards.data.count === 3 && cards.data.data[2].name === 'Chair'
      && cards.data.data[2].link === '/chair', json(cards));
    const title = await tool(client, 'browser_eval_result', { label, expression: 'document.title' });
    check('an expression is evaluated', !title.isError && title.data.result.value === 'Fixture shop', json(title));
    const missing = await tool(client, 'browser_click', { label, selector: '#nothing-here' });
    check('a missing element is [notfound]', missing.isError && missing.data === '[notfound] 未找到元素: #nothing-here', json(missing));

    // A login carried over: a cookie and a storage entry, whose values the audit log must not keep.
    const planted = await tool(client, 'browser_set_cookies', { label, cookies: [{ name: 'session', value: 'cookie-secret-42', domain: '127.0.0.1', path: '/' }] });
    const cookies = await tool(client, 'browser_get_cookies', { label });
    check('a cookie is planted and read', !planted.isError && !cookies.isError
      && cookies.data.cookies.some((c) => c.name === 'session' && c.value === 'cookie-secret-42'), json([planted, cookies]));
    const stored = await tool(client, 'browser_storage_set', { label, items: { token: 'storage-secret-42' } });
    const read = await tool(client, 'browser_storage_get', { label });
    check('a storage entry is written and read', !stored.isError && read.data.items && read.data.items.token === 'storage-secret-42', json([stored, read]));

    // A picture and a snapshot, each with the page's measure.
    const shot = await tool(client, 'browser_screenshot', { label });
    const png = !shot.isError && fs.existsSync(shot.data.path) ? fs.readFileSync(shot.data.path) : Buffer.alloc(0);
    check('a screenshot is written', png.length > 1000 && png.subarray(1, 4).toString() === 'PNG' && shot.data.fullPage === false, json(shot));
    if (png.length) fs.copyFileSync(shot.data.path, '$artifacts/mcp_browser_tab.png');
    check('the picture tells what is below the viewport', /^注意：页面下方还有 \\d+px/.test(shot.data.viewport?.note || ''), json(shot.data.viewport));
    const snap = await tool(client, 'browser_snapshot', { label });
    const s = (snap.data || {}).snapshot || {};
    check('a page snapshot', !snap.isError && s.title === 'Fixture shop' && s.inputs.some((i) => i.id === 'user')
      && s.buttons.some((b) => b.id === 'sign-in') && snap.data.viewport && snap.data.viewport.width > 0, json(snap));

    // A second session does not see or drive this tab until it is shared.
    const other = await rpc(info.rpcUrl, token, 'browser_open', { url: site + '/automation.html', proxy: false }, 'sess-A');
    const mine = other.data && other.data.label;
    await rpc(info.rpcUrl, token, 'browser_wait_for', { label: mine, selector: '#login', timeoutMs: 300000 }, 'sess-A');
    const foreign = await rpc(info.rpcUrl, token, 'browser_eval_result', { label: mine, expression: '1' }, 'sess-B');
    const unseen = await rpc(info.rpcUrl, token, 'browser_list_windows', {}, 'sess-B');
    check('another session is kept out', other.ok && foreign.ok === false && foreign.kind === 'denied' && /^面板 /.test(foreign.error)
      && !unseen.data.windows.includes(mine), json([other, foreign, unseen]));
    const notOwner = await rpc(info.rpcUrl, token, 'browser_share', { label: mine, target: 'sess-B' }, 'sess-B');
    const shared = await rpc(info.rpcUrl, token, 'browser_share', { label: mine, target: 'sess-B' }, 'sess-A');
    const seen = await rpc(info.rpcUrl, token, 'browser_list_windows', {}, 'sess-B');
    const driven = await rpc(info.rpcUrl, token, 'browser_eval_result', { label: mine, expression: '1+1' }, 'sess-B');
    check('sharing lets it in', notOwner.kind === 'denied' && shared.ok && seen.data.windows.includes(mine)
      && driven.ok && driven.data.result.value === 2, json([notOwner, shared, seen, driven]));
    await rpc(info.rpcUrl, token, 'browser_close', { label: mine }, 'sess-A');

    // A token limited to workspaces may not hand local files to a page.
    const companion = await connect(new StdioClientTransport({ command: '$bin_dir/brinvel-mcp', args: [],
      env: { ...process.env, BRINVEL_RPC_ENDPOINT: info.endpointPath, BRINVEL_TOKEN: scoped } }));
    const paste = await tool(companion, 'browser_paste_file', { label, selector: '#dropzone', files: ['$src_dir/tests/fixtures/browser_site/report.csv'] });
    check('a scoped token may not paste a local file', paste.isError && /^\\[denied\\] 读写本机文件的浏览器工具/.test(paste.data), json(paste));
    await companion.close();

    // The tab strip showed the agent at work.
    const mainHandle = await wd('GET', \`/session/\${session}/window\`);
    const handles = await wd('GET', \`/session/\${session}/window/handles\`);
    let strip = null;
    for (const h of handles) {
      await wd('POST', \`/session/\${session}/window\`, { handle: h });
      const here = await run("return location.hash === '#/extframe' ? (document.querySelector('[data-testid=ai-activity]')||{}).textContent || '' : null;");
      if (here !== null) { strip = here; break; }
    }
    check('the tab strip shows that an agent acts', strip !== null && /browser_/.test(strip), json(strip));
    if (strip !== null) await screenshot('mcp_browser_frame.png');
    await wd('POST', \`/session/\${session}/window\`, { handle: mainHandle });

    const closed = await tool(client, 'browser_close', { label });
    const gone = await tool(client, 'browser_navigate', { label, url: site + '/' });
    check('the tab is closed and its label ends', !closed.isError && closed.data.ok === true && gone.isError && /^\\[notfound\\]/.test(gone.data), json([closed, gone]));
    await client.close();
    client = null;

    // The audit log: one row per call, the cookie and storage values replaced.
    const audit = (await row('list_mcp_audit_log', { limit: 200 })).value || [];
    const http = audit.filter((r) => r.source === 'streamable-http');
    const toolsSeen = new Set(http.map((r) => r.tool));
    const expected = ['browser_open', 'browser_list_windows', 'browser_wait_for', 'browser_type', 'browser_select', 'browser_click',
      'browser_assert', 'browser_extract_table', 'browser_extract', 'browser_eval_result', 'browser_set_cookies', 'browser_get_cookies',
      'browser_storage_set', 'browser_storage_get', 'browser_screenshot', 'browser_snapshot', 'browser_close', 'browser_navigate'];
    check('every call is in the audit log', expected.every((n) => toolsSeen.has(n)) && http.length === 22, json([http.length, ...toolsSeen]));
    const text = json(audit);
    const cookieRow = http.find((r) => r.tool === 'browser_set_cookies');
    const storageRow = http.find((r) => r.tool === 'browser_storage_set');
    check('cookie and storage values are redacted', !/cookie-secret-42|storage-secret-42/.test(text)
      && /"session"/.test(cookieRow.params) && /"token"/.test(storageRow.params), json([cookieRow, storageRow]));
    const failedClick = http.find((r) => r.tool === 'browser_click' && r.verdict === 'notfound');
    check('a failed call keeps its kind', failedClick && failedClick.error === '未找到元素: #nothing-here', json(failedClick));
    check('the other session and the scoped token are audited', audit.some((r) => r.tool === 'browser_eval_result' && r.verdict === 'denied')
      && audit.some((r) => r.tool === 'browser_paste_file' && r.verdict === 'denied'), json(audit.slice(0, 12)));

    // A page tool right after browser_open waits for the page: each answers from the loaded page instead
    // of failing while it loads. How long that took is printed, not bounded: a busy machine takes many
    // times a quiet one's time to load the page, past the 10 s a wait gets by default.
    client = await connect(new StreamableHTTPClientTransport(new URL(info.mcpUrl), {
      requestInit: { headers: { Authorization: 'Bearer ' + token } } }));
    const firstCalls = [
      ['browser_snapshot', {}, (d) => d.snapshot && d.snapshot.title === 'Fixture shop'],
      ['browser_click', { selector: '#sign-in' }, (d) => d.ok === true],
      ['browser_wait_for', { selector: '#login', timeoutMs: 300000 }, (d) => d.ok === true],
    ];
    for (const [name, args, good] of firstCalls) {
      const opened = await tool(client, 'browser_open', { url: site + '/automation.html', proxy: false });
      const t0 = Date.now();
      const r = await tool(client, name, { label: opened.data.label, ...args });
      const answered = Date.now(), ms = answered - t0;
      const parsed = (await tool(client, 'browser_eval_result', { label: opened.data.label, expression: 'performance.timing.domContentLoadedEventEnd' })).data.result?.value;
      console.log('right after browser_open, ' + name + ' answered in ' + ms + ' ms, ' + (answered - parsed) + ' ms after the page was parsed');
      check(name + ' right after browser_open answers from the loaded page', !r.isError && good(r.data), json([ms, r]));
      await tool(client, 'browser_close', { label: opened.data.label });
    }

    // What the engine does for an agent: uploads both ways, a full page, a user agent, mocks, a recording.
    const agentTab = await tool(client, 'browser_open', { url: site + '/agent.html', proxy: false });
    check('a tab opens right after the last one closed', !agentTab.isError, json(agentTab));
    const al = agentTab.data.label;
    const inPage = async (expression) => (await tool(client, 'browser_eval_result', { label: al, expression })).data.result?.value;
    const csv = '$src_dir/tests/fixtures/browser_site/report.csv';
    const up = await tool(client, 'browser_upload', { label: al, selector: '#doc', files: [csv] });
    await tool(client, 'browser_wait_for', { label: al, selector: '#doc-files:not(:empty)' });
    const upSeen = await inPage("document.getElementById('doc-files').textContent");
    check('a file is set on the page\'s file input', !up.isError && up.data.method === 'page' && upSeen === 'report.csv:22:item,price', json([up, upSeen]));
    const picked = await tool(client, 'browser_upload_by_click', { label: al, clickSelector: '#pick', files: [csv] });
    await tool(client, 'browser_wait_for', { label: al, selector: '#picked:not(:empty)' });
    const pickSeen = await inPage("document.getElementById('picked').textContent");
    check('a button\'s file chooser is answered with the file', !picked.isError && picked.data.method === 'file-chooser'
      && json(picked.data.files) === json(['report.csv']) && pickSeen === 'report.csv:22:item,price', json([picked, pickSeen]));

    const full = await tool(client, 'browser_screenshot', { label: al, full_page: true });
    const view = await tool(client, 'browser_screenshot', { label: al });
    const fullPng = !full.isError ? fs.readFileSync(full.data.path) : Buffer.alloc(24);
    const viewPng = !view.isError ? fs.readFileSync(view.data.path) : Buffer.alloc(24);
    const [docHeight, dpr] = await inPage('[document.documentElement.scrollHeight, devicePixelRatio]');
    check('a full-page screenshot is as tall as the page', full.data.fullPage === true && docHeight >= 3000
      && fullPng.readUInt32BE(20) === Math.round(docHeight * dpr) && viewPng.readUInt32BE(20) < fullPng.readUInt32BE(20),
      json([full.data, docHeight, dpr, fullPng.readUInt32BE(16), fullPng.readUInt32BE(20), viewPng.readUInt32BE(20)]));
    if (!full.isError) fs.copyFileSync(full.data.path, '$artifacts/mcp_browser_full_page.png');

    const ua = 'BrinvelAgentCheck/1.0 (custom device)';
    const device = await tool(client, 'browser_set_device', { label: al, device: 'custom', width: 420, height: 820, ua });
    await tool(client, 'browser_wait_for', { label: al, selector: '#ua:not(:empty)' });
    const seenUa = await inPage("[navigator.userAgent, document.getElementById('ua').textContent]");
    check('the page sees the custom user agent', !device.isError && device.data.userAgentApplied === true
      && json(seenUa) === json([ua, ua]), json([device, seenUa]));
    const mobile = await tool(client, 'browser_emulate_mobile', { label: al, enabled: true });
    check('a phone brings its own user agent', !mobile.isError && /iPhone/.test(mobile.data.applied?.ua || ''), json(mobile));
    const back = await tool(client, 'browser_set_device', { label: al, device: 'desktop' });
    await tool(client, 'browser_wait_for', { label: al, selector: '#ua:not(:empty)' });
    check('the engine\'s own user agent comes back', !back.isError && !/iPhone|BrinvelAgentCheck/.test(await inPage('navigator.userAgent')), json(back));

    const mocked = await tool(client, 'browser_network_mock', { label: al, rules: [
      { urlPattern: '*/api/data', action: 'fulfill', body: '{"answer":"mocked"}' },
      { urlPattern: '*/api/data?via=xhr', action: 'block' },
    ] });
    await tool(client, 'browser_navigate', { label: al, url: site + '/agent.html?mocked' });
    await tool(client, 'browser_wait_for', { label: al, urlContains: 'mocked' });
    const answers = await inPage("new Promise(function (r) { (function look() { var d = document.getElementById('data').textContent, x = document.getElementById('xhr').textContent;"
      + " if (d !== 'loading' && x !== 'loading') r([d, x]); else setTimeout(look, 50); })(); })");
    check('a fetch is answered and an XHR blocked by the mock rules after a reload', !mocked.isError && mocked.data.rules === 2
      && /子资源/.test(mocked.data.coverage) && json(answers) === json(['{"answer":"mocked"}', 'blocked']), json([mocked, answers]));
    const net = await tool(client, 'browser_network', { label: al });
    check('the request list shows what was mocked', !net.isError && net.data.network.some((n) => n.url === '/api/data' && n.mocked === 'fulfill' && n.status === 200), json(net));
    await tool(client, 'browser_network_mock', { label: al, rules: [], enabled: false });

    await tool(client, 'browser_recording_clear', { label: al });
    await tool(client, 'browser_type', { label: al, selector: '#name', text: 'Ada' });
    await tool(client, 'browser_click', { label: al, selector: '#say' });
    const recording = await tool(client, 'browser_recording_get', { label: al });
    const acts = recording.data.actions || [];
    check('the recording holds the typing and the click', !recording.isError
      && acts.some((a) => a.type === 'input' && a.selector === '#name' && a.value === 'Ada')
      && acts.some((a) => a.type === 'click' && a.selector === '#say' && a.text === 'Say hello'), json(recording));
    await tool(client, 'browser_navigate', { label: al, url: site + '/agent.html?replay' });
    await tool(client, 'browser_wait_for', { label: al, urlContains: 'replay' });
    const replayed = await tool(client, 'browser_recording_replay', { label: al, actions: acts, delayMs: 100 });
    const said = await inPage("document.getElementById('said').textContent");
    check('the recording replays on a fresh page', !replayed.isError && replayed.data.ok === true && said === 'Hello, Ada', json([replayed, said]));

    // The capability report names nothing that answers [unsupported] in a tab.
    check('the capability report matches what answered', agentTab.data.automation.unavailable.length === 0
      && agentTab.data.automation.available.length === 42, json(agentTab.data.automation));
    await tool(client, 'browser_close', { label: al });
  } catch (e) {
    checks.error(e);
    await screenshot('mcp_browser_window_failure.png').catch(() => {});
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
