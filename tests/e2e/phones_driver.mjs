// Drives the Phones view of the real program window through WebKitWebDriver
// while this process plays the phone: the gateway started from the view on a
// free loopback port, a pairing by the PIN the view shows, a terminal of the
// pty host streamed over the WebSocket route and typed into, then the device
// revoked with the view's button, which must end the stream within a second.
// Usage: node phones_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR GATEWAY_PORT WS_MODULE_DIR
import { createRequire } from 'node:module';
import { checkList, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, gatewayPort, wsDir] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !gatewayPort || !wsDir) {
  console.error('usage: phones_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR GATEWAY_PORT WS_MODULE_DIR');
  process.exit(2);
}
const WebSocket = createRequire(wsDir + '/')('ws');
const checks = checkList('phones');
const check = checks.check;
const wd = webdriverCaller(webdriver);
const api = `http://127.0.0.1:${gatewayPort}/api/v1`;

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, type, element, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') && true;`, 30000);
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await click('[data-testid=rail-item-phones]');
    const host = await until('the address list', `var s = document.querySelector('[data-testid=phones-host]'); return s && s.value;`, 30000);
    check('the gateway listens on the loopback unless the user chooses', host === '127.0.0.1', host);
    await wd('POST', `/session/${session}/element/${await element('[data-testid=phones-port]')}/clear`, {});
    await type('[data-testid=phones-port]', gatewayPort);
    await click('[data-testid=phones-start]');
    const status = await until('the running gateway', `var e = document.querySelector('[data-testid=phones-status]'); return e && /Running/.test(e.textContent) ? e.textContent : null;`, 30000);
    check('the view shows the address and port', status.includes(`127.0.0.1:${gatewayPort}`), status);

    await click('[data-testid=phones-pair-start]');
    const pin = await until('the PIN', `var e = document.querySelector('[data-testid=phones-pin]'); return e && e.textContent;`, 30000);
    const qr = await run(`var q = document.querySelector('[data-testid=phones-qr]'); return q ? Number(q.getAttribute('data-modules')) : 0;`);
    check('the view draws the QR code', qr > 21, String(qr));
    await screenshot('phones_pairing.png');
    const paired = await (await fetch(`${api}/pair/confirm`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ pin, device_name: 'Test phone' }),
    })).json();
    check('the phone pairs with the PIN', typeof paired.token === 'string' && paired.token.length === 64, JSON.stringify(paired));
    await until('the device in the list', `var e = document.querySelector('[data-testid=phones-device-${paired.device_id}]'); return e && e.textContent;`, 30000);

    // A terminal the desktop opens, watched and typed into from the phone.
    await run(`window.__gwPty = null; window.__BRINVEL__.invoke('pty_spawn', {file: '/bin/bash', args: ['--norc', '--noprofile'], cols: 80, rows: 24, cwd: null, env: {}, sessionId: null}).then(function (id) { window.__gwPty = id; }); return true;`);
    const pty = await until('the terminal', `return window.__gwPty;`, 30000);
    const frames = [];
    let closedAt = 0;
    const ws = new WebSocket(`ws://127.0.0.1:${gatewayPort}/api/v1/pty/${pty}/stream`, { headers: { Authorization: `Bearer ${paired.token}` } });
    ws.on('message', (data) => {
      const text = data.toString('utf8');
      frames.push(text);
      if (text.includes('"type":"closed"')) closedAt = Date.now();
    });
    const ended = new Promise((resolve) => ws.on('close', resolve));
    const waitFor = async (what, pred, ms) => {
      const deadline = Date.now() + ms;
      while (!pred()) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(frames.slice(-5))}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await waitFor('the hello frame', () => frames.length > 0, 10000);
    check('the stream greets with the terminal id', frames[0] === JSON.stringify({ pty_id: pty, type: 'hello' }), frames[0]);
    const typed = await fetch(`${api}/pty/${pty}/prompt`, {
      method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${paired.token}` },
      body: JSON.stringify({ text: "echo from''-the-phone" }),
    });
    check('the prompt route answers', typed.status === 200, String(typed.status));
    await waitFor('the command output', () => frames.join('').replace("from''-the-phone", '').includes('from-the-phone'), 30000);
    check('what the phone typed ran in the terminal', true, '');

    await click('[data-testid=phones-revoke]');
    const clickedAt = Date.now();
    await waitFor('the closed notice', () => closedAt > 0, 5000);
    await ended;
    check('revoking in the window ends the stream within a second', closedAt - clickedAt < 1000, `${closedAt - clickedAt} ms`);
    const after = await fetch(`${api}/pty`, { headers: { authorization: `Bearer ${paired.token}` } });
    check('the revoked token is refused', after.status === 401, String(after.status));
    const audit = await until('the audit rows', `var t = document.querySelector('[data-testid=phones-audit]'); return t && /write_prompt/.test(t.textContent) ? t.textContent : null;`, 30000);
    check('the audit log shows the phone\'s actions', audit.includes('device_paired') && audit.includes('Test phone'), audit.slice(0, 300));
    await screenshot('phones_revoked.png');
    await click('[data-testid=phones-stop]');
    await until('the stopped gateway', `var e = document.querySelector('[data-testid=phones-status]'); return e && e.textContent === 'Stopped' ? true : null;`, 30000);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
