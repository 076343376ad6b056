// Drives the real program window through WebKitWebDriver's HTTP API:
// the page bridge's round trip, an event from the back end to the page, the
// refusal of pages that are not the application's own, a screenshot, and the
// heartbeat monitor's report of a main thread that hangs in a command.
// Usage: node window_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR APP_DATA_DIR
// The program's environment carries BRINVEL_E2E_MARK (to find its processes)
// and BRINVEL_MAIN_SHUTDOWN_FLAG (to see its orderly exit).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { checkList, failureSentence, openSession, sleep, waitFor, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, appData] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !appData) {
  console.error('usage: window_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR APP_DATA_DIR');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;

const wd = webdriverCaller(webdriver);

// A page of another origin, served on loopback.
function startOutsideServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><html><body><p id="outside">a page of another origin</p></body></html>');
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs a script in the page; it gets `done` as its last argument.
async function runAsync(session, body) {
  const script = `var done = arguments[arguments.length - 1];\n${body}`;
  return wd('POST', `/session/${session}/execute/async`, { script, args: [] });
}
async function runSync(session, body) {
  return wd('POST', `/session/${session}/execute/sync`, { script: body, args: [] });
}

// A failure reaches the page as compact JSON: the check reads its sentence.
function readFailure(reply) {
  return reply.ok || typeof reply.error !== 'string' ? reply : { ...reply, error: failureSentence(reply.error) };
}

async function invoke(session, cmd, args) {
  return readFailure(await runAsync(
    session,
    `window.__BRINVEL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
       .then(function (v) { done({ ok: true, value: v === undefined ? null : v, text: JSON.stringify(v) }); },
             function (e) { done({ ok: false, error: typeof e === 'string' ? e : 'not a string: ' + String(e) }); });`,
  ));
}

// The interface from the ui folder marks itself ready; the fallback page of
// a build without it has only its root element.
async function waitForInterface(session) {
  let state;
  return waitFor('the interface to come up', async () => {
    state = await runSync(
      session,
      `return { ready: !!document.querySelector('[data-testid=app-ready]'),
                root: !!document.getElementById('root'),
                modules: document.querySelectorAll('script[type=module]').length,
                bridge: typeof window.__BRINVEL__ };`,
    ).catch(() => null);
    return state && state.bridge === 'object' && (state.ready || (state.root && state.modules === 0)) ? state : null;
  }).catch(() => {
    throw new Error(`the interface did not come up: ${JSON.stringify(state)}`);
  });
}

// A small RGB picture as PNG bytes.
function makePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 37 + y * 11) & 255, (x * y) & 255, (y * 53) & 255], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level: 0 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Files for the asset protocol: a background image in scope, the database
// outside it (the program creates it at start), and a link in the backgrounds
// folder that points at the database.
function prepareAssets() {
  const backgrounds = path.join(appData, 'backgrounds');
  fs.mkdirSync(backgrounds, { recursive: true });
  const image = makePng(40, 30);
  fs.writeFileSync(path.join(backgrounds, 'bg one.png'), image);
  fs.symlinkSync(path.join(appData, 'sessions.db'), path.join(backgrounds, 'escape.png'));
  return {
    image: path.join(backgrounds, 'bg one.png'),
    imageSize: image.length,
    database: path.join(appData, 'sessions.db'),
    link: path.join(backgrounds, 'escape.png'),
    missing: path.join(backgrounds, 'missing.png'),
  };
}

const assetUrl = (p) => 'asset://localhost/' + encodeURIComponent(p);

async function fetchAsset(session, p, range) {
  return runAsync(
    session,
    `fetch(${JSON.stringify(assetUrl(p))}, ${JSON.stringify(range ? { headers: { Range: range } } : {})})
       .then(function (r) { return r.arrayBuffer().then(function (b) {
         done({ status: r.status, length: b.byteLength, type: r.headers.get('content-type') }); }); },
             function (e) { done({ failed: String(e) }); });`,
  );
}

// The program's processes: this binary, started with our mark in its environment.
function programPids() {
  const mark = `BRINVEL_E2E_MARK=${process.env.BRINVEL_E2E_MARK}`;
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.realpathSync(`/proc/${entry}/exe`) !== fs.realpathSync(binary)) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0').filter(Boolean);
      const state = fs.readFileSync(`/proc/${entry}/stat`, 'latin1').split(') ')[1][0];
      if (env.includes(mark) && state !== 'Z') out.push({ pid: Number(entry), args: cmdline.slice(1) });
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

function pngSize(buf) {
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (buf.length < 24 || !buf.subarray(0, 8).equals(sig)) return null;
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

async function main() {
  const assets = prepareAssets();
  const outside = await startOutsideServer();
  const outsideUrl = `http://127.0.0.1:${outside.address().port}/`;

  const created = await openSession(wd, binary);
  const session = created.sessionId;
  check('a WebDriver session drives the program', created.capabilities.browserName === 'brinvel',
    JSON.stringify(created.capabilities));

  try {
    const url = await wd('GET', `/session/${session}/url`);
    check('the main window shows the application page', url === 'brinvel://localhost/index.html', url);
    const ui = await waitForInterface(session);
    console.log(`     interface: ${ui.ready ? 'the built interface (app-ready)' : 'the fallback page'}`);

    const label = await runSync(session, 'return window.__BRINVEL__.label;');
    check('the bridge knows its window', label === 'main', label);

    // Round trip through the dispatcher to the real GTK window.
    const state = await invoke(session, 'window_native_state', {});
    check('window_native_state answers from the real window',
      state.ok && state.text === '{"minimized":false,"maximized":false,"alwaysOnTop":false}',
      JSON.stringify(state));
    const missing = await invoke(session, 'no_such_command', {});
    check('an unknown command is rejected with its text',
      !missing.ok && missing.error === 'Command no_such_command not found', JSON.stringify(missing));
    const badArgs = await invoke(session, 'window_native_set_always_on_top', { value: 'yes' });
    check('arguments of the wrong type are rejected before the body runs',
      !badArgs.ok && badArgs.error.includes('value'), JSON.stringify(badArgs));
    const bytes = readFailure(await runAsync(
      session,
      `window.__BRINVEL__.invoke('window_native_set_always_on_top', new Uint8Array([1, 2, 3]))
         .then(function (v) { done({ ok: true, value: v }); }, function (e) { done({ ok: false, error: String(e) }); });`,
    ));
    check('raw bytes reach the dispatcher as a bytes payload',
      !bytes.ok && bytes.error.endsWith('expected a value for key value but the IPC call used a bytes payload'),
      JSON.stringify(bytes));
    const onTop = await invoke(session, 'window_native_set_always_on_top', { value: true });
    const after = await invoke(session, 'window_native_state', {});
    await invoke(session, 'window_native_set_always_on_top', { value: false });
    check('a window operation reaches GTK and is read back',
      onTop.ok && after.ok && after.value.alwaysOnTop === true, JSON.stringify([onTop, after]));

    // A terminal from the page: a shell started with pty_spawn, a command
    // written with pty_write, and its echo read back as raw bytes by pty_read.
    const term = await runAsync(session, `
      var B = window.__BRINVEL__, out = '', dec = new TextDecoder();
      B.invoke('pty_spawn', { file: '/bin/sh', args: [], cols: 80, rows: 24, cwd: null, env: {} })
        .then(function (id) {
          return B.invoke('pty_write', { pid: id, data: 'echo hel""lo-from-sh\\n' }).then(function () {
            function more(n) {
              return B.invoke('pty_read', { pid: id }).then(function (bytes) {
                var raw = bytes instanceof Uint8Array;
                out += dec.decode(bytes, { stream: true });
                if (out.indexOf('hello-from-sh') >= 0 || n > 40) return { raw: raw, id: id };
                return more(n + 1);
              });
            }
            return more(0);
          }).then(function (r) { return B.invoke('pty_kill', { pid: r.id }).then(function () { return r; }); });
        })
        .then(function (r) { done({ ok: true, raw: r.raw, out: out }); },
              function (e) { done({ ok: false, error: String(e), out: out }); });`);
    check('a shell in a terminal echoes what the page typed (raw byte replies)',
      term.ok && term.raw === true && term.out.includes('hello-from-sh'), JSON.stringify(term).slice(0, 400));

    // An event from the back end reaches the page's listener: closing "main"
    // with the default close behaviour asks the interface, saying it is not a
    // quit from the tray.
    const event = await runAsync(
      session,
      `var got = [];
       var id = window.__BRINVEL__.listen('show-close-dialog', function (p) { got.push(p); });
       var other = window.__BRINVEL__.listen('unrelated-event', function () { got.push('wrong'); });
       window.__BRINVEL__.invoke('window_native_close', {}).then(function (v) {
         var waited = 0;
         (function poll() {
           if (got.length || waited > 5000) {
             window.__BRINVEL__.unlisten(id); window.__BRINVEL__.unlisten(other);
             done({ reply: v, got: got });
           } else { waited += 50; setTimeout(poll, 50); }
         })();
       }, function (e) { done({ error: String(e) }); });`,
    );
    check('window_native_close emits "show-close-dialog" to the page',
      event.reply === null && event.got.length === 1 && event.got[0] !== null && event.got[0].quit === false,
      JSON.stringify(event));
    const stillThere = await invoke(session, 'window_dispatch_healthy', {});
    check('the main window stays after asking', stillThere.ok && stillThere.value === true, JSON.stringify(stillThere));

    // Local files through the asset protocol, as the interface addresses them.
    const whole = await fetchAsset(session, assets.image);
    check('an image in the backgrounds folder is served with its type',
      whole.status === 200 && whole.length === assets.imageSize && whole.type === 'image/png', JSON.stringify(whole));
    const part = await fetchAsset(session, assets.image, 'bytes=0-99');
    check('a range of it answers 206 with exactly 100 bytes', part.status === 206 && part.length === 100,
      JSON.stringify(part));
    const drawn = await runAsync(
      session,
      `var img = new Image();
       img.onload = function () { done({ width: img.naturalWidth, height: img.naturalHeight }); };
       img.onerror = function () { done({ failed: true }); };
       img.src = ${JSON.stringify(assetUrl(assets.image))};`,
    );
    check('the page draws it as an image', drawn.width === 40 && drawn.height === 30, JSON.stringify(drawn));
    const refused = [
      await fetchAsset(session, assets.database),
      await fetchAsset(session, assets.link),
      await fetchAsset(session, assets.missing),
    ];
    check('the database is refused, also through a link in the backgrounds folder; a missing file is 404',
      refused[0].status === 403 && refused[0].length === 0 && refused[1].status === 403 && refused[1].length === 0 &&
        refused[2].status === 404, JSON.stringify(refused));

    // A frame of another origin inside the application page sees the message
    // channel but not the bridge or its token: its message is refused.
    await runAsync(
      session,
      `var f = document.createElement('iframe');
       f.id = 'outside-frame';
       f.addEventListener('load', function () { done(true); });
       f.src = ${JSON.stringify(outsideUrl)};
       document.body.appendChild(f);`,
    );
    const frameEl = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: '#outside-frame' });
    await wd('POST', `/session/${session}/frame`, { id: frameEl });
    const framed = await runAsync(
      session,
      `var r = { origin: location.origin, bridge: typeof window.__BRINVEL__ };
       var ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brinvel;
       r.channel = !!ch;
       if (!ch) { done(r); return; }
       ch.postMessage(JSON.stringify({ token: 'guessed', cmd: 'window_native_state', args: {} }))
         .then(function (v) { r.reply = v; done(r); },
               function (e) { r.error = String(e && e.message !== undefined ? e.message : e); done(r); });`,
    );
    await wd('POST', `/session/${session}/frame/parent`, {});
    check('a framed page of another origin gets no bridge',
      framed.origin === outsideUrl.replace(/\/$/, '') && framed.bridge === 'undefined', JSON.stringify(framed));
    check('its message without the token is refused',
      framed.channel && framed.reply === undefined && /refused/.test(framed.error || ''), JSON.stringify(framed));

    // The top frame navigated to another origin: the bridge is there (the
    // built-in browser's pages report through it) but application commands
    // are refused for that origin.
    await wd('POST', `/session/${session}/url`, { url: outsideUrl });
    const remote = await invoke(session, 'window_native_state', {});
    check('an application command from another origin is refused',
      !remote.ok && remote.error === 'Command window_native_state not allowed by ACL', JSON.stringify(remote));
    const remotePlugin = await invoke(session, 'plugin:window|show', {});
    check('a plugin command from another origin is refused',
      !remotePlugin.ok && remotePlugin.error === 'Command plugin:window|show not allowed by ACL',
      JSON.stringify(remotePlugin));
    const remoteAsset = await fetchAsset(session, assets.image);
    check('a page of another origin cannot read local files', remoteAsset.status !== 200 || remoteAsset.failed,
      JSON.stringify(remoteAsset));

    // Back to the interface, shown the way the interface shows itself, and a picture of it.
    await wd('POST', `/session/${session}/url`, { url: 'brinvel://localhost/index.html' });
    const back = await waitForInterface(session);
    const backAt = Date.now();
    const shown = await invoke(session, 'plugin:window|show', {});
    const visible = await invoke(session, 'plugin:window|is_visible', {});
    check('plugin:window|show shows the hidden main window', shown.ok && visible.ok && visible.value === true,
      JSON.stringify([shown, visible]));
    await sleep(500);
    const png = Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64');
    const size = pngSize(png);
    fs.mkdirSync(artifactDir, { recursive: true });
    const shot = path.join(artifactDir, 'e2e_window_main.png');
    fs.writeFileSync(shot, png);
    check('the screenshot is a PNG of the main window', size && size.width === 1540 && size.height === 880,
      JSON.stringify(size));
    console.log(`     screenshot: ${shot}`);

    if (back.ready) {
      // With the built interface: its own close button, through a real click,
      // reaches the shell and the interface asks; "hide" hides the GTK window.
      const find = (testid) => waitFor(`the element ${testid}`, async () => {
        try {
          const el = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: `[data-testid=${testid}]` });
          return Object.values(el)[0];
        } catch {
          return null;
        }
      });
      await wd('POST', `/session/${session}/element/${await find('titlebar-close')}/click`, {});
      const quit = await find('close-dialog-quit');
      check('the title bar close button makes the interface ask', !!quit, 'no close dialog');
      // No tray shows an icon in this run (no StatusNotifierItem host on the
      // session bus): the dialog offers no "hide", which would have no way back.
      let offer = null;
      await waitFor('the close dialog without a "hide" offer', async () => {
        offer = await runSync(session, `return { hide: !!document.querySelector('[data-testid=close-dialog-hide]'),
          text: (document.querySelector('#close-dialog-message') || {}).textContent || '' };`);
        return offer && !offer.hide;
      }).catch(() => {});
      check('without a tray icon the close dialog offers no "hide to tray" and says why',
        offer && !offer.hide && /tray|托盘/.test(offer.text), JSON.stringify(offer));
      const dialogShot = path.join(artifactDir, 'e2e_window_close_dialog.png');
      fs.writeFileSync(dialogShot, Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64'));
      console.log(`     screenshot: ${dialogShot}`);
      await wd('POST', `/session/${session}/element/${await find('close-dialog-cancel')}/click`, {});
      // The interface shows its window again 5 s after it starts; hiding
      // before that would be undone by it.
      await sleep(Math.max(0, 5500 - (Date.now() - backAt)));
      // A hide asked for anyway minimises instead: the window is never lost.
      const hidden = invoke(session, 'plugin:window|hide', {});
      await sleep(1500);
      const shown = await invoke(session, 'plugin:window|is_visible', {});
      check('"hide" without a tray keeps the main window (minimised, not hidden)',
        shown.ok && shown.value === true, JSON.stringify(shown));
      await invoke(session, 'plugin:window|show', {});
      const hideResult = await hidden;
      check('the hide call completes once the window is back', hideResult.ok, JSON.stringify(hideResult));
    } else {
      console.log('     the close dialog of the interface: not in this build (fallback page)');
    }

    // The main thread hangs in a command for 12 s (the driver's shell sets
    // the heartbeat period to 500 ms): while it hangs, the heartbeat monitor
    // keeps writing its lines and, once the interface's last heartbeat is
    // 10 s old, names the command that holds the main thread.
    const startupLog = path.join(appData, 'logs', 'brinvel-startup.log');
    const logSize = () => (fs.existsSync(startupLog) ? fs.statSync(startupLog).size : 0);
    const logFrom = (offset) => {
      const fd = fs.openSync(startupLog, 'r');
      try {
        const size = fs.fstatSync(fd).size;
        const buf = Buffer.alloc(Math.max(0, size - offset));
        fs.readSync(fd, buf, 0, buf.length, offset);
        return buf.toString('utf8');
      } finally {
        fs.closeSync(fd);
      }
    };
    const blockMs = 12000;
    const beat = await invoke(session, 'frontend_heartbeat', {});
    check('the interface heartbeat is taken', beat.ok && beat.value === null, JSON.stringify(beat));
    const hangFrom = logSize();
    let returned = null;
    const blocking = invoke(session, 'debug_block_main_thread', { millis: blockMs }).then((r) => {
      returned = r;
      return r;
    });
    const suspectRe = /\[HANG-SUSPECT\] fe_hb_age=(\d+)s 主线程正在执行 command=debug_block_main_thread 已运行 (\d+)ms/;
    let suspect = null;
    let seenWhileRunning = false;
    let duringHang = '';
    const deadline = Date.now() + blockMs + 30000;
    while (Date.now() < deadline) {
      const stillRunning = returned === null;
      duringHang = logFrom(hangFrom);
      suspect = duringHang.match(suspectRe);
      if (suspect) {
        seenWhileRunning = stillRunning;
        break;
      }
      if (!stillRunning) break;
      await sleep(100);
    }
    const reply = await blocking;
    check('the blocking command returns null', reply.ok && reply.value === null, JSON.stringify(reply));
    check('a hang suspicion naming the command appears while it still runs',
      suspect !== null && seenWhileRunning, `${JSON.stringify({ seenWhileRunning, returned })}\n${duringHang}`);
    if (suspect) {
      const age = Number(suspect[1]);
      const ranMs = Number(suspect[2]);
      check('the suspicion gives a heartbeat age of 10 s or more and the time the command has run so far',
        age >= 10 && ranMs > 0 && ranMs < blockMs, suspect[0]);
      const before = duringHang.slice(0, suspect.index);
      const beats = before.split('\n').filter((l) => l.includes('[HEARTBEAT] win=unknown uptime=')).length;
      check('heartbeat lines keep coming while the main thread hangs (the window reads "unknown")', beats >= 3,
        `${beats} lines\n${before}`);
    }
    const slow = await waitFor('the slow-command line', () =>
      logFrom(hangFrom).match(/\[SLOW-CMD\] debug_block_main_thread 占用主线程 (\d+)ms/)).catch((e) => e);
    check('the guard logs how long the command held the main thread',
      Array.isArray(slow) && Number(slow[1]) >= blockMs, String(slow));
    // The web process may still be catching up on the hang: the driver's
    // call is tried again for a while before the answer counts.
    let answersAgain;
    await waitFor('the main thread to answer again', async () => {
      answersAgain = await invoke(session, 'window_dispatch_healthy', {}).catch((e) => ({ ok: false, error: String(e) }));
      return answersAgain.ok;
    }).catch(() => {});
    check('the main thread answers again after the hang', answersAgain.ok && answersAgain.value === true,
      JSON.stringify(answersAgain));

    // Restart: a new instance of the same program with the same arguments,
    // and this one ends through the orderly exit (which leaves the flag).
    const before = programPids();
    check('one program process runs under the driver', before.length === 1, JSON.stringify(before));
    const flag = process.env.BRINVEL_MAIN_SHUTDOWN_FLAG;
    fs.rmSync(flag, { force: true });
    runAsync(session, `window.__BRINVEL__.invoke('plugin:process|restart', {}); done(null);`).catch(() => {});
    const fresh = await waitFor('the restarted program', () => {
      const now = programPids();
      const others = now.filter((p) => p.pid !== before[0].pid);
      return !now.some((p) => p.pid === before[0].pid) && others.length === 1 ? others[0] : null;
    });
    check('restart starts the program again with the same arguments and ends this one',
      JSON.stringify(fresh.args) === JSON.stringify(before[0].args), JSON.stringify([before, fresh]));
    const flagText = fs.existsSync(flag) ? fs.readFileSync(flag, 'utf8') : null;
    check('the ending instance went through the orderly exit', flagText === 'graceful-exit', flagText);
    const restartedAlive = programPids().some((p) => p.pid === fresh.pid);
    check('the restarted program keeps running', restartedAlive, JSON.stringify(programPids()));
    if (restartedAlive) {
      process.kill(fresh.pid, 'SIGTERM');
      await waitFor('the restarted program to end', () => !programPids().some((p) => p.pid === fresh.pid), 10000)
        .catch(() => { try { process.kill(fresh.pid, 'SIGKILL'); } catch {} });
    }
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
    outside.close();
  }
}

main().catch(checks.error).finally(checks.finish);
