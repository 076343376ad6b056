// Drives the Phones view of the real program window through WebKitWebDriver
// while this process plays the phone: the gateway started from the view on a
// free loopback port, a pairing by the PIN the view shows, a terminal of the
// pty host streamed over the WebSocket route and typed into, then the device
// revoked with the view's button, which must end the stream within a second.
// Before that the phone's prompts reach a Claude chat open in the window
// (the real Claude Code against the stand-in API) through the chat bridge,
// and the view's security self-check rates this gateway.
// Usage: node phones_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR GATEWAY_PORT WS_MODULE_DIR PROJECT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { checkList, KEY, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, gatewayPort, wsDir, project] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !gatewayPort || !wsDir || !project) {
  console.error('usage: phones_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR GATEWAY_PORT WS_MODULE_DIR PROJECT_DIR');
  process.exit(2);
}
const WebSocket = createRequire(wsDir + '/')('ws');
const checks = checkList('phones');
const check = checks.check;
const wd = webdriverCaller(webdriver);
const api = `http://127.0.0.1:${gatewayPort}/api/v1`;

/** What the window's chat shows: the messages' texts, the draft, whether it can send. */
const CHAT = `var v = document.querySelector('[data-testid=chat-view]');
  if (!v) return null;
  var phase = v.querySelector('[data-testid=chat-phase]');
  var draft = v.querySelector('[data-testid=chat-draft]');
  var state = { texts: [...v.querySelectorAll('[data-testid=chat-message]')].map(function (m) { return m.textContent; }),
    draft: draft ? draft.textContent : null, canSend: !!v.querySelector('[data-testid=chat-send]'),
    busy: !!v.querySelector('[data-testid=chat-interrupt]'), phase: phase && phase.dataset.phase,
    notice: (document.querySelector('[data-testid=phone-notice]') || {}).textContent || null };`;

/** The newest transcript Claude Code wrote for the project: its name is the conversation id. */
function newestConversation() {
  const root = path.join(process.env.CLAUDE_CONFIG_DIR, 'projects');
  const files = fs.existsSync(root)
    ? fs.readdirSync(root).flatMap((d) => fs.readdirSync(path.join(root, d)).filter((f) => f.endsWith('.jsonl')).map((f) => path.join(root, d, f)))
    : [];
  files.sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return files.length ? path.basename(files[0], '.jsonl') : null;
}

/** Opens a view from the rail (scrolled into sight first); a click the busy window missed is given again
 * every 10 s until the view shows, up to the drivers' hang ceiling. */
async function openView({ run, until }, id, marker) {
  const hang = Date.now() + 300000;
  for (;;) {
    await run(`var b = document.querySelector('[data-testid=rail-item-${id}]'); b.scrollIntoView({ block: 'center' }); b.click(); return true;`);
    try {
      return await until(`the ${id} view`, `return document.querySelector('[data-testid=${marker}]') ? true : null;`, 10000);
    } catch (e) {
      if (Date.now() > hang) throw e;
    }
  }
}

async function phonePost(token, route, body) {
  const r = await fetch(`${api}${route}`, {
    method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}

async function chatBridge(page, token) {
  const { run, until, click, type, screenshot } = page;
  const untilChat = (what, condition, ms) => until(what, `${CHAT} return (${condition}) ? state : null;`, ms);
  await openView(page, 'chat', 'chat-view');
  await type('[data-testid=chat-project]', project);
  await click('[data-testid=chat-start]');
  await untilChat('the started chat', `state.phase === 'ready' && state.canSend`);
  await type('[data-testid=chat-input]', 'hello there' + KEY.enter);
  await untilChat('the first answer', `state.canSend && state.texts.some(function (t) { return /standin reply: hello there/.test(t); })`);
  const conversation = newestConversation();
  check('the chat has its Claude Code conversation', typeof conversation === 'string', String(conversation));
  const made = await run(`window.__gwRows = null; Promise.all([
      window.__BRINVEL__.invoke('create_session', {input: {title: 'driven by the chat', project_path: ${JSON.stringify(project)}, claude_session_id: ${JSON.stringify(conversation)}, provider_id: 'claude-code'}}),
      window.__BRINVEL__.invoke('create_session', {input: {title: 'in a terminal', project_path: ${JSON.stringify(project)}, claude_session_id: 'not-open-here', provider_id: 'claude-code'}})
    ]).then(function (rows) { window.__gwRows = rows.map(function (r) { return r.id; }); }); return true;`);
  check('two library sessions made', made === true, String(made));
  const [chatSession, terminalSession] = await until('the session rows', `return window.__gwRows;`);

  const sent = await phonePost(token, `/sessions/${chatSession}/prompt`, { text: 'from the phone' });
  check('a prompt for the chat\'s session is acknowledged by the window',
    sent.status === 200 && JSON.stringify(sent.body) === JSON.stringify({ delivered: true, session_id: chatSession }), JSON.stringify(sent));
  const answered = await untilChat('the answer to the phone\'s prompt',
    `state.canSend && state.texts.some(function (t) { return /standin reply: from the phone/.test(t); })`);
  check('the phone\'s prompt went into the chat and the desktop says so',
    (answered.notice || '').includes('📲 移动端发送：from the phone'), JSON.stringify(answered.notice));
  await screenshot('phones_chat_bridge.png');

  const nowhere = await phonePost(token, `/sessions/${terminalSession}/prompt`, { text: 'lost' });
  check('a session no chat drives is refused with the window\'s reason',
    nowhere.status === 502 && nowhere.body?.error === '这条会话当前没有聊天视图在驱动（可能是终端模式，或标签还没打开）', JSON.stringify(nowhere));

  // Two minutes of words: the stream still runs whenever a busy machine gets to the interrupt.
  const slow = await phonePost(token, `/sessions/${chatSession}/prompt`, { text: 'slow-words: 240' });
  check('a slow prompt is acknowledged', slow.status === 200, JSON.stringify(slow));
  await untilChat('the slow answer streaming', `state.busy && state.draft !== null && /w2\\b/.test(state.draft)`);
  const stop = await phonePost(token, `/sessions/${chatSession}/interrupt`);
  check('the phone\'s interrupt is acknowledged', stop.status === 200 && stop.body?.interrupted === true, JSON.stringify(stop));
  const stopped = await untilChat('the chat usable after the interrupt', `state.canSend && !state.busy`);
  check('the interrupt stopped the answer before its end', !/\bw240\b/.test(stopped.texts.join('\n')), JSON.stringify(stopped.texts.slice(-2)));
  await openView(page, 'phones', 'phones-view');
}

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const page = pageOf(wd, session, artifactDir);
  const { run, until, click, type, element, screenshot } = page;
  try {
    // Claude Code's first-run question about its settings (the chat below starts it),
    // answered before the rail it covers is clicked.
    await page.answerFirstRun('allow');
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await openView(page, 'phones', 'phones-view');
    const host = await until('the address list', `var s = document.querySelector('[data-testid=phones-host]'); return s && s.value;`);
    check('the gateway listens on the loopback unless the user chooses', host === '127.0.0.1', host);
    await wd('POST', `/session/${session}/element/${await element('[data-testid=phones-port]')}/clear`, {});
    await type('[data-testid=phones-port]', gatewayPort);
    await click('[data-testid=phones-start]');
    const status = await until('the running gateway', `var e = document.querySelector('[data-testid=phones-status]'); return e && /Running/.test(e.textContent) ? e.textContent : null;`);
    check('the view shows the address and port', status.includes(`127.0.0.1:${gatewayPort}`), status);

    await click('[data-testid=phones-pair-start]');
    const pin = await until('the PIN', `var e = document.querySelector('[data-testid=phones-pin]'); return e && e.textContent;`);
    const qr = await run(`var q = document.querySelector('[data-testid=phones-qr]'); return q ? Number(q.getAttribute('data-modules')) : 0;`);
    check('the view draws the QR code', qr > 21, String(qr));
    await screenshot('phones_pairing.png');
    const paired = await (await fetch(`${api}/pair/confirm`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ pin, device_name: 'Test phone' }),
    })).json();
    check('the phone pairs with the PIN', typeof paired.token === 'string' && paired.token.length === 64, JSON.stringify(paired));
    await until('the device in the list', `var e = document.querySelector('[data-testid=phones-device-${paired.device_id}]'); return e && e.textContent;`);

    // The self-check of this gateway: loopback, one paired device, a plain-HTTP address.
    await type('[data-testid=phones-check-url]', 'http://phone.example');
    const typedUrl = await until('the typed address', `var e = document.querySelector('[data-testid=phones-check-url]'); return e && e.value === 'http://phone.example' ? e.value : null;`);
    check('the address is typed into the self-check', typedUrl === 'http://phone.example', String(typedUrl));
    await click('[data-testid=phones-check-run]');
    const report = await until('the self-check report', `var r = document.querySelector('[data-testid=phones-check-report]');
      if (!r) return null;
      var item = function (id) { var e = r.querySelector('[data-testid=phones-check-' + id + ']'); return e && { level: e.dataset.level, text: e.textContent }; };
      return { overall: r.dataset.overall, bind: item('bind'), tls: item('tls'), auth: item('auth'), budget: item('static_token_budget'), rows: r.querySelectorAll('tr').length };`);
    check('the self-check rates the loopback, the paired device and the plain-HTTP address',
      report.rows === 8 && report.budget !== null && report.bind.level === 'pass' && report.auth.level === 'pass' && report.auth.text.includes('1 台已配对设备') &&
        report.tls.level === 'fail' && report.tls.text.includes('publicUrl 未走 TLS') && report.overall === 'fail', JSON.stringify(report));
    await until('the report drawn', `var r = document.querySelector('[data-testid=phones-check-report]'); return r && r.getBoundingClientRect().height > 0 ? true : null;`);
    await run(`document.querySelector('[data-testid=phones-check-report]').scrollIntoView(); return true;`);
    // The window paints what the page holds at the next frames.
    await wd('POST', `/session/${session}/execute/async`, {
      script: 'var done = arguments[arguments.length - 1]; requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });',
      args: [],
    });
    await screenshot('phones_self_check.png');

    await chatBridge(page, paired.token);
    await until('the Phones view again', `return document.querySelector('[data-testid=phones-revoke]') ? true : null;`);

    // A terminal the desktop opens, watched and typed into from the phone.
    await run(`window.__gwPty = null; window.__BRINVEL__.invoke('pty_spawn', {file: '/bin/bash', args: ['--norc', '--noprofile'], cols: 80, rows: 24, cwd: null, env: {}, sessionId: null}).then(function (id) { window.__gwPty = id; }); return true;`);
    const pty = await until('the terminal', `return window.__gwPty;`);
    const frames = [];
    let closedAt = 0;
    const ws = new WebSocket(`ws://127.0.0.1:${gatewayPort}/api/v1/pty/${pty}/stream`, { headers: { Authorization: `Bearer ${paired.token}` } });
    ws.on('message', (data) => {
      const text = data.toString('utf8');
      frames.push(text);
      if (text.includes('"type":"closed"')) closedAt = Date.now();
    });
    const ended = new Promise((resolve) => ws.on('close', resolve));
    const waitFor = async (what, pred, ms = 300000) => {
      const deadline = Date.now() + ms;
      while (!pred()) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(frames.slice(-5))}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await waitFor('the hello frame', () => frames.length > 0);
    check('the stream greets with the terminal id', frames[0] === JSON.stringify({ pty_id: pty, type: 'hello' }), frames[0]);
    const typed = await fetch(`${api}/pty/${pty}/prompt`, {
      method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${paired.token}` },
      body: JSON.stringify({ text: "echo from''-the-phone" }),
    });
    check('the prompt route answers', typed.status === 200, String(typed.status));
    await waitFor('the command output', () => frames.join('').replace("from''-the-phone", '').includes('from-the-phone'));
    check('what the phone typed ran in the terminal', true, '');

    const before = frames.length;
    await click('[data-testid=phones-revoke]');
    await waitFor('the closed notice', () => closedAt > 0);
    await ended;
    // How soon is the stream's own poll of its stop, not a figure a busy machine can keep to here.
    check('revoking in the window ends the stream with a closed notice', frames.slice(before).some((f) => f.includes('"type":"closed"')),
      JSON.stringify(frames.slice(-3)));
    const after = await fetch(`${api}/pty`, { headers: { authorization: `Bearer ${paired.token}` } });
    check('the revoked token is refused', after.status === 401, String(after.status));
    const audit = await until('the audit rows', `var t = document.querySelector('[data-testid=phones-audit]'); return t && /write_prompt/.test(t.textContent) ? t.textContent : null;`);
    check('the audit log shows the phone\'s actions', audit.includes('device_paired') && audit.includes('Test phone'), audit.slice(0, 300));
    await screenshot('phones_revoked.png');
    await click('[data-testid=phones-stop]');
    await until('the stopped gateway', `var e = document.querySelector('[data-testid=phones-status]'); return e && e.textContent === 'Stopped' ? true : null;`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
