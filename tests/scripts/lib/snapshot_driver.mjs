// Takes snapshots of the real main window through the test-only row, driven
// by WebKitWebDriver: the whole visible area, a crop, a crop that rounds to
// nothing, and a label that names no web view.
// Usage: node snapshot_driver.mjs WEBDRIVER_URL BRINVEL_BINARY OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { longScriptCeiling, webdriverCaller, PAGE_FAILURE_SENTENCE } from '../../e2e/webdriver.mjs';

const [webdriver, binary, outDir] = process.argv.slice(2);
let failed = 0;
function check(name, ok, detail) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ': ' + detail}`);
  if (!ok) failed++;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wd = webdriverCaller(webdriver);
function invoke(session, cmd, args) {
  const script = `var done = arguments[arguments.length - 1];
    window.__BRINVEL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
      .then(function (v) { done({ ok: true }); }, function (e) { done({ ok: false, error: ${PAGE_FAILURE_SENTENCE}(String(e)) }); });`;
  return wd('POST', `/session/${session}/execute/async`, { script, args: [] });
}
// Width and height from a PNG's header, or null when it is no PNG.
function pngSize(file) {
  const b = fs.readFileSync(file);
  if (b.length < 24 || b.toString('latin1', 1, 4) !== 'PNG' || b.toString('latin1', 12, 16) !== 'IHDR') return null;
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

const created = await wd('POST', '/session', {
  capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
});
const session = created.sessionId;
try {
  await longScriptCeiling(wd, session);
  // The waits end on what the page reports; their ceiling is a hang's.
  const hang = Date.now() + 300_000;
  while (Date.now() < hang) {
    const bridge = await wd('POST', `/session/${session}/execute/sync`, {
      script: 'return typeof window.__BRINVEL__;', args: [],
    }).catch(() => null);
    if (bridge === 'object') break;
    await sleep(200);
  }
  // The page has its size once the window is laid out, which may come after the bridge.
  let inner = null;
  while (Date.now() < hang) {
    inner = await wd('POST', `/session/${session}/execute/sync`, {
      script: 'return [window.innerWidth, window.innerHeight, window.devicePixelRatio];', args: [],
    });
    if (inner[0] > 0 && inner[1] > 0) break;
    await sleep(200);
  }
  const whole = path.join(outDir, 'whole.png');
  let r = await invoke(session, 'debug_capture_webview_snapshot', { label: 'main', path: whole });
  check('the visible area is captured', r.ok, r.error);
  const size = r.ok ? pngSize(whole) : null;
  check('it has the page size in device pixels', size && size[0] === Math.round(inner[0] * inner[2]) &&
    size[1] === Math.round(inner[1] * inner[2]), `${JSON.stringify(size)} for ${JSON.stringify(inner)}`);
  const crop = path.join(outDir, 'crop.png');
  r = await invoke(session, 'debug_capture_webview_snapshot',
    { label: 'main', path: crop, rect: { x: 10, y: 20, width: 100, height: 50 } });
  check('a crop is captured', r.ok, r.error);
  const cropSize = r.ok ? pngSize(crop) : null;
  check('the crop has its size', cropSize && cropSize[0] === Math.round(100 * inner[2]) &&
    cropSize[1] === Math.round(50 * inner[2]), JSON.stringify(cropSize));
  r = await invoke(session, 'debug_capture_webview_snapshot',
    { label: 'main', path: path.join(outDir, 'none.png'), rect: { x: 0, y: 0, width: 0.2, height: 10 } });
  check('a crop that rounds to nothing fails', !r.ok && r.error === '裁剪区域尺寸为 0', JSON.stringify(r));
  check('and writes no file', !fs.existsSync(path.join(outDir, 'none.png')), 'none.png exists');
  r = await invoke(session, 'debug_capture_webview_snapshot', { label: 'nope', path: path.join(outDir, 'x.png') });
  check('a label without a web view fails at once', !r.ok && r.error === '预览目标不存在: nope',
    JSON.stringify(r));
} finally {
  await wd('DELETE', `/session/${session}`).catch(() => {});
}
process.exit(failed ? 1 : 0);
