#!/usr/bin/env bash
# Page automation in the real program window: the GTK program under Xvfb,
# driven through WebKitWebDriver, opens a loopback fixture shop in a tab and
# drives it through the browser's rows as the interface calls them: signs in
# by typing, choosing and clicking, waits for and asserts the result, reads
# the price table and the cards, presses keys, answers dialogs, hovers,
# scrolls and lists the frame. Everything started here is stopped here, by
# process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
fail() { echo "browser_automation: FAIL: $*"; exit 1; }

source "$here/lib/browser_window.bash" || exit 1
browser_window_setup browser-automation

cat >"$work/driver.mjs" <<JS
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { checkList, openSession, pageOf, waitFor, webdriverCaller, PAGE_FAILURE_SENTENCE } from '$src_dir/tests/e2e/webdriver.mjs';
const site = 'http://127.0.0.1:$site_port';
const checks = checkList();
const check = checks.check;
const wd = webdriverCaller('http://127.0.0.1:$port');
let session, run, until, screenshot;
let calls = 0;
// A row called from the main window's own page, as the interface calls it.
async function call(cmd, args, ms) {
  const key = 'c' + ++calls;
  await run(\`window.__calls = window.__calls || {}; window.__BRINVEL__.invoke(\${JSON.stringify(cmd)}, \${JSON.stringify(args)})
    .then(function (v) { window.__calls['\${key}'] = { value: v }; }, function (e) { window.__calls['\${key}'] = { failure: \${PAGE_FAILURE_SENTENCE}(String(e)) }; }); return true;\`);
  return until(cmd, \`return (window.__calls || {})['\${key}'] || null;\`, ms);
}
const json = (v) => JSON.stringify(v);
async function page(label, expression) {
  const r = await call('browser_eval_result', { label, expression });
  return r.value ? JSON.parse(r.value).value : r;
}

async function main() {
  session = (await openSession(wd, '$binary')).sessionId;
  ({ run, until, screenshot } = pageOf(wd, session, '$artifacts'));
  try {
    await until('the interface', "return document.querySelector('[data-testid=app-ready]') ? true : null;");
    await call('browser_open_host_window', {});
    const tab = await call('browser_add_tab', { url: site + '/automation.html', forceProxy: false });
    const label = tab.value;
    check('the shop opens in a tab', /^embed-ext-\\d+$/.test(label || ''), json(tab));
    const loaded = await call('browser_wait_for', { label, selector: '#login', timeoutMs: 300000 });
    check('waiting finds the form', loaded.value && loaded.value.ok === true, json(loaded));

    // Sign in: type, choose, click; then wait for and assert the result.
    const typed = await call('browser_type', { label, selector: '#user', text: "al'ice" });
    check('typing into the user field', typed.value && typed.value.method === 'synthetic' && typed.value.trusted === false, json(typed));
    await call('browser_type', { label, selector: '#pass', text: 'secret' });
    const chose = await call('browser_select', { label, selector: '#role', value: 'admin' });
    check('choosing the role', chose.value && chose.value.value === 'admin', json(chose));
    const badChoice = await call('browser_select', { label, selector: '#role', value: 'root' });
    check('a role that is not offered is refused', badChoice.failure === '选择失败（元素未找到 / 无此 value）: selector=#role value=root', json(badChoice));
    await call('browser_select', { label, selector: '#role', value: 'admin' });
    const clicked = await call('browser_click', { label, selector: '#sign-in' });
    check('clicking sign in', clicked.value && clicked.value.ok === true && clicked.value.x > 0 && clicked.value.y > 0, json(clicked));
    const shown = await call('browser_wait_for', { label, selector: '#hidden-note', timeoutMs: 300000 });
    check('waiting until the note shows', shown.value && shown.value.waitedMs >= 0, json(shown));
    const atUrl = await call('browser_wait_for', { label, urlContains: '#signed-in', timeoutMs: 300000 });
    check('waiting for the address', atUrl.value && atUrl.value.ok === true, json(atUrl));
    const asserted = await call('browser_assert', { label, assertions: [
      { type: 'textEquals', selector: '#welcome', expected: "Welcome, al'ice (admin)" },
      { type: 'textEquals', selector: 'h1', expected: 'Fixture shop' },
      { type: 'valueEquals', selector: '#role', expected: 'admin' },
      { type: 'urlContains', selector: 'ignored', expected: 'signed-in' },
      { type: 'count', selector: '.card', expected: '3' },
      { type: 'notExists', selector: '#nothing' },
      { type: 'exists', selector: 'p[' },
      { type: 'bogus' },
    ] });
    const res = (asserted.value || {}).results || [];
    check('the assertions hold where they should', asserted.value && asserted.value.passed === 6 && asserted.value.failed === 2 && asserted.value.ok === false, json(asserted));
    check('an invalid selector fails only its own assertion', res[6] && res[6].pass === false && typeof res[6].error === 'string', json(res[6]));
    check('an unknown kind says so', res[7] && res[7].error === 'unknown assert type: bogus', json(res[7]));
    check('a count reports what it found', res[4] && res[4].actual === 3, json(res[4]));
    const timedOut = await call('browser_wait_for', { label, selector: '#nothing', timeoutMs: 50 });
    check('a wait that never holds runs out at the held limit', timedOut.failure === '等待条件超时（1000ms）：selector=Some("#nothing") state=None url_contains=None', json(timedOut));

    // Extraction.
    const table = await call('browser_extract_table', { label, selector: '#prices' });
    const t = (table.value || {}).table || {};
    check('the table reads into headers and rows', json(t.headers) === json(['Item', 'Price', '']) && json(t.rows) === json([['Apple', '1.20', 'fresh'], ['Bread', '2.50', 'daily']]), json(table));
    check('row objects name the empty head by position', t.objects && t.objects[0].col2 === 'fresh' && t.objects[1].Price === '2.50', json(t.objects));
    const cards = await call('browser_extract', { label, container: '.card', limit: 2, fields: [{ name: 'name', selector: '.n' }, { name: 'link', selector: '.more', attr: 'href' }] });
    check('the cards read into records', cards.value && cards.value.count === 2 && json(cards.value.data.map((r) => [r.name, r.link])) === json([['Lamp', '/lamp'], ['Desk', '/desk']]), json(cards));
    const snap = await call('browser_snapshot', { label });
    const s = snap.value || {};
    check('the snapshot lists headings, inputs and buttons', s.title === 'Fixture shop' && s.headings[0].text === 'Fixture shop'
      && s.inputs.some((i) => i.id === 'user' && i.placeholder === 'User name') && s.buttons.some((b) => b.id === 'sign-in' && b.text === 'Sign in'), json(s));
    const signIn = (s.clickables || []).find((c) => c.text === 'Sign in');
    check('a clickable comes with its point', signIn && signIn.inViewport === true, json(s.clickables));

    // Web storage: written, read back in key order, cleared.
    const stored = await call('browser_storage_set', { label, items: '{"token":"t-1","n":5}' });
    const readBack = await call('browser_storage_get', { label });
    check('storage is written and read', stored.value && stored.value.count === 2 && readBack.value && readBack.value.kind === 'local'
      && readBack.value.items.token === 't-1' && readBack.value.items.n === '5', json([stored, readBack]));
    await call('browser_storage_set', { label, kind: 'session', items: { s: true } });
    const cleared = await call('browser_storage_set', { label, kind: 'session', items: {}, clear: true });
    const session = await call('browser_storage_get', { label, kind: 'session' });
    check('clearing empties the session storage', cleared.value && cleared.value.count === 0 && json(session.value.items) === '{}', json([cleared, session]));

    // Cookies: planted in the store, seen by the page, listed by address.
    const planted = await call('browser_set_cookies', { label, cookies: [
      { name: 'session', value: 's-42', path: '/', sameSite: 'lax' },
      { name: 'broken' },
    ] });
    check('one of two cookies is refused by name', (planted.failure || '').startsWith('1 条 cookie 写入失败（成功 1 条）'), json(planted));
    const set2 = await call('browser_set_cookies', { label, cookies: [{ name: 'theme', value: 'dark', domain: '127.0.0.1', expires: 1900000000 }] });
    check('a cookie is written', set2.value && set2.value.count === 1 && set2.value.backend === 'webkitgtk', json(set2));
    const inPage = await page(label, 'document.cookie');
    check('the page sees the planted cookies', /session=s-42/.test(inPage) && /theme=dark/.test(inPage), json(inPage));
    const listed = await call('browser_get_cookies', { label, urls: [site + '/', site + '/automation.html'] });
    const theme = ((listed.value || {}).cookies || []).find((c) => c.name === 'theme');
    check('the cookies are listed once each', listed.value && listed.value.cookies.length === 2 && theme && theme.expires === 1900000000 && theme.domain === '127.0.0.1', json(listed));
    // The store is shared by every tab: without addresses only the tab's own page's cookies are read.
    const elsewhere = await call('browser_set_cookies', { label, cookies: [{ name: 'foreign', value: 'f', domain: 'other.example' }] });
    const own = await call('browser_get_cookies', { label });
    const ownNames = ((own.value || {}).cookies || []).map((c) => c.name).sort().join(',');
    check("without addresses the page's own cookies are read, not another site's", elsewhere.value && ownNames === 'session,theme', json([elsewhere, own]));
    const asked = await call('browser_get_cookies', { label, urls: ['http://other.example/'] });
    check("another site's cookie is read when its address is asked", asked.value && asked.value.cookies.length === 1 && asked.value.cookies[0].name === 'foreign', json(asked));
    // A frame of another site adds none of its site's cookies to the page's; a blank page has none and no storage.
    await call('browser_eval_result', { label, expression: "(function(){var f=document.createElement('iframe');f.id='xsite';f.src='http://localhost:$site_port/frame.html';document.body.appendChild(f);return true;})()" });
    await call('browser_wait_for', { label, selector: '#xsite', timeoutMs: 30000 });
    await call('browser_set_cookies', { label, cookies: [{ name: 'framecookie', value: 'x', domain: 'localhost' }] });
    const withFrame = await call('browser_get_cookies', { label });
    const frameNames = ((withFrame.value || {}).cookies || []).map((c) => c.name).sort().join(',');
    await call('browser_eval_result', { label, expression: "(function(){document.getElementById('xsite').remove();return true;})()" });
    check("a frame of another site adds none of its cookies", frameNames === 'session,theme', json(withFrame));
    const blankTab = (await call('browser_add_tab', { url: 'about:blank', forceProxy: false, background: true })).value;
    const blankCookies = await call('browser_get_cookies', { label: blankTab });
    const blankStorage = await call('browser_storage_get', { label: blankTab });
    const blankSet = await call('browser_storage_set', { label: blankTab, items: { a: '1' } });
    await call('browser_close_tab', { childLabel: blankTab });
    check('a blank page reads no cookie of the shared store', blankCookies.value && blankCookies.value.cookies.length === 0, json(blankCookies));
    check("a blank page's storage is refused by the engine, not read or written",
      /SecurityError/.test(blankStorage.failure || '') && /SecurityError/.test(blankSet.failure || ''), json([blankStorage, blankSet]));

    // Downloads: into the tab's own folder by a link, then twice into a chosen folder without overwriting.
    const dl = await call('browser_download', { label, selector: '#report' });
    check('a linked file is downloaded into the tab folder', dl.value && dl.value.bytes === 22 && dl.value.url === site + '/report.csv?v=1#top'
      && /preview-downloads\/embed-ext-\d+\/report\.csv$/.test(dl.value.file), json(dl));
    const chosen = '$work/chosen';
    const d1 = await call('browser_download', { label, selector: '#data-link', dir: chosen });
    const d2 = await call('browser_download', { label, url: site + '/report.csv', dir: chosen });
    check('a chosen folder keeps its files', d1.value && d1.value.file === chosen + '/report.csv' && d2.value && d2.value.file === chosen + '/report (1).csv', json([d1, d2]));
    const missingFile = await call('browser_download', { label, url: site + '/nothing.csv', dir: chosen });
    const relative = await call('browser_download', { label, url: site + '/report.csv', dir: 'downloads' });
    check('a missing file and a relative folder are refused', missingFile.failure === '下载 HTTP 404: ' + site + '/nothing.csv'
      && relative.failure === 'invalid args \`dir\` for command \`browser_download\`: 路径必须是绝对路径，相对路径不会被解析: 「downloads」',
      json([missingFile, relative]));

    // A download the page starts itself: placed by the hook under a free name, announced to the interface.
    await run("window.__dl = []; window.__BRINVEL__.listen('browser://download', function (p) { window.__dl.push(p); }); return true;");
    await call('browser_click', { label, selector: '#save-report' });
    await until('the first page download', "return window.__dl.filter(function (p) { return p.phase === 'finished'; }).length >= 1 ? true : null;");
    await call('browser_click', { label, selector: '#save-report' });
    const dlEvents = await until('the second page download', "return window.__dl.filter(function (p) { return p.phase === 'finished'; }).length >= 2 ? window.__dl : null;");
    const started = dlEvents.filter((p) => p.phase === 'started'), finished = dlEvents.filter((p) => p.phase === 'finished');
    const folder = '$work/xdg/cache/com.quendal.tauri/preview-downloads/';
    check('a page download is announced when it starts', started.length === 2 && started.every((p) => p.label === label && p.fileName === 'report.csv' && p.url === site + '/report.csv')
      && started[0].path === folder + 'report.csv' && started[1].path === folder + 'report (1).csv', json(started));
    check('and when it ends, under a name that replaced nothing', finished.length === 2 && finished.every((p) => p.success === true)
      && json(finished.map((p) => [p.fileName, p.path])) === json([['report.csv', folder + 'report.csv'], ['report (1).csv', folder + 'report (1).csv']]), json(finished));
    const saved = fs.readFileSync(folder + 'report (1).csv', 'utf8');
    check('the page download holds the file', saved === fs.readFileSync('$src_dir/tests/fixtures/browser_site/report.csv', 'utf8'), json(saved));

    // Files: the inputs listed, a file pasted and dropped, the upload tools refused plainly; the key
    // steps that follow run on the same page, after the drop.
    const inputs = await call('browser_find_file_inputs', { label });
    const iv = inputs.value || {};
    check('the file inputs are listed with selectors', iv.count === 2 && iv.inputs[0].selector === '#avatar' && iv.inputs[0].accept === 'image/*'
      && iv.inputs[1].selector === 'input[data-brinvel-fileinput="1"]' && iv.inputs[1].visible === false && iv.inputs[1].multiple === true, json(inputs));
    const csv = '$src_dir/tests/fixtures/browser_site/report.csv';
    const pasted = await call('browser_paste_file', { label, selector: '#dropzone', files: [csv, csv] });
    // The page writes what arrived once its handler ran.
    const arrived = (what) => waitFor(what, async () => {
      const text = await page(label, "document.getElementById('dropped').textContent");
      return typeof text !== 'string' || text !== '' ? { text } : null;
    }).then((r) => r.text);
    const seenPaste = await arrived('the pasted file');
    await page(label, "document.getElementById('dropped').textContent=''");
    check('a pasted file arrives as a File', pasted.value && pasted.value.count === 2 && seenPaste === 'paste:report.csv:text/csv:2:item,price\\napple,1.20', json([pasted, seenPaste]));
    const dropped = await call('browser_paste_file', { label, selector: '#dropzone', files: [csv], mode: 'drop' });
    const seenDrop = await arrived('the dropped file');
    check('a dropped file arrives as a File', dropped.value && /^drop:report.csv:text\/csv:1:/.test(seenDrop), json([dropped, seenDrop]));
    const noFile = await call('browser_paste_file', { label, selector: '#dropzone', files: ['$work/none.txt'] });
    const upload = await call('browser_upload', { label, selector: '#avatar', files: [csv] });
    const onInput = await page(label, "Array.prototype.map.call(document.getElementById('avatar').files, function (f) { return f.name + ':' + f.size; })");
    const notFileInput = await call('browser_upload', { label, selector: '#dropzone', files: [csv] });
    check('a missing file is named; a file input takes the file; another element is refused', noFile.failure === '文件不存在或不是文件: $work/none.txt'
      && upload.value && upload.value.method === 'page' && json(onInput) === json(['report.csv:22'])
      && (notFileInput.failure || '').startsWith('#dropzone 不是 <input type=file>'), json([noFile, upload, onInput, notFileInput]));

    // Keys: insertion at the caret, a combination that edits nothing, a refused key.
    await call('browser_click', { label, selector: '#keys' });
    await page(label, "(function(){var k=document.getElementById('keys');k.focus();k.value='ac';k.setSelectionRange(1,1);return true;})()");
    const b = await call('browser_press_key', { label, key: 'shift+b' });
    check('a letter goes in at the caret', b.value && b.value.textInserted === true && b.value.target === 'input', json(b));
    await call('browser_press_key', { label, key: 'ctrl+shift+Tab' });
    const keys = await page(label, "[document.getElementById('keys').value, document.getElementById('keys').selectionStart, log.join('|')]");
    check('the value and the key events', json(keys) === json(['abc', 2, 'keydown:b:66:false:true|keyup:b|keydown:Tab:9:true:true|keyup:Tab']), json(keys));
    const bad = await call('browser_press_key', { label, key: 'ctrl+' });
    check('an unknown key is refused', (bad.failure || '').startsWith('无法识别的按键: ctrl+'), json(bad));
    await call('browser_type', { label, selector: '#note', text: 'new <b>note</b>' });
    const note = await page(label, "document.getElementById('note').innerHTML");
    check('typing into editable text replaces it with plain text', note === 'new &lt;b&gt;note&lt;/b&gt;', json(note));
    const notInput = await call('browser_type', { label, selector: 'h1', text: 'x' });
    check('a heading cannot be typed into', notInput.failure === '无法输入到 h1: 元素不是输入框', json(notInput));

    // Dialogs: dismissed, then accepted with a prompt text.
    await call('browser_handle_dialog', { label, accept: false });
    await call('browser_click', { label, selector: '#ask' });
    const dismissed = await page(label, "document.getElementById('answers').textContent");
    await call('browser_handle_dialog', { label, accept: true, promptText: 'Bob' });
    await call('browser_click', { label, selector: '#ask' });
    const accepted = await page(label, "document.getElementById('answers').textContent");
    check('dialogs answer as told', dismissed === '[false,null]' && accepted === '[true,"Bob"]', json([dismissed, accepted]));

    // Hover, scroll, frames, a click at a point and a tap.
    const hovered = await call('browser_hover', { label, selector: '#hover-me' });
    const state = await page(label, "document.getElementById('hover-state').textContent");
    check('hovering enters the element', hovered.value && state === 'hovered', json([hovered, state]));
    await call('browser_scroll', { label, toBottom: true });
    const low = await page(label, 'window.scrollY');
    await call('browser_scroll', { label });
    const top = await page(label, 'window.scrollY');
    check('scrolling to the bottom and back to the top', low > 1000 && top === 0, json([low, top]));
    const missing = await call('browser_scroll', { label, selector: '#nope' });
    check('scrolling to nothing says so', missing.failure === '滚动目标未找到: selector=Some("#nope")', json(missing));
    const frames = await call('browser_list_frames', { label });
    const f = ((frames.value || {}).frames || [])[0] || {};
    check('the frame is listed', frames.value && frames.value.count === 1 && f.id === 'inner' && f.name === 'inner' && f.sameOrigin === true && f.src === site + '/frame.html', json(frames));
    const inFrame = await call('browser_click', { label, selector: '#in-frame' });
    check('elements inside a frame are not found from the page', inFrame.failure === '未找到元素: #in-frame', json(inFrame));
    const pt = await call('browser_click_at', { label, x: signIn.x, y: signIn.y });
    check('a click at a point hits what is there', pt.value && pt.value.tag === 'button' && pt.value.hit && pt.value.hit.text === 'Sign in', json(pt));
    const outside = await call('browser_click_at', { label, x: -50, y: 20 });
    check('a point outside the view hits nothing', outside.failure === '(-50, 20) 处没有元素（坐标是否超出视口?）', json(outside));
    const tap = await call('browser_tap', { label, x: signIn.x, y: signIn.y });
    check('a tap reaches the button', tap.value && tap.value.ok === true && tap.value.tag === 'button' && /^synthetic/.test(tap.value.method), json(tap));
    // Replay of a recorded flow: a fresh load, the form filled, a click repaired by its text.
    const recorded = await call('browser_recording_get', { label });
    const steps = (recorded.value || {}).actions || [];
    check('the recording holds the page\'s loads, typing and clicks', steps[0] && steps[0].type === 'goto' && steps[0].url === site + '/automation.html'
      && steps.some((a) => a.type === 'input' && a.selector === '#user' && a.value === "al'ice")
      && steps.some((a) => a.type === 'input' && a.selector === '#pass' && a.value === '' && a.masked === true)
      && steps.some((a) => a.type === 'click' && a.selector === '#sign-in'), json(steps.slice(0, 12)));
    const replay = await call('browser_recording_replay', { label, delayMs: 100, actions: [
      { type: 'goto', url: site + '/automation.html?again' },
      { type: 'input', selector: '#user', value: 'bob' },
      { type: 'click', selector: '#__brinvelPickOverlay' },
      { type: 'click', selector: '#no-such-button', text: 'Sign in' },
      { type: 'input', selector: '#missing', value: 'x' },
    ] });
    const rv = replay.value || {};
    check('the replay runs every step and repairs the click', rv.total === 4 && rv.done === 3 && rv.recovered.length === 1 && rv.recovered[0].via === 'text'
      && rv.errors.length === 1 && rv.errors[0].error === '元素未找到: #missing' && rv.errors[0].step === 3, json(replay));
    const after = await call('browser_wait_for', { label, selector: '#hidden-note', timeoutMs: 300000 });
    const welcome = await call('browser_assert', { label, assertions: [{ type: 'textEquals', selector: '#welcome', expected: 'Welcome, bob (viewer)' }, { type: 'urlContains', expected: '?again' }] });
    check('the replayed flow signs in', after.value && welcome.value && welcome.value.ok === true, json([after, welcome]));
    // Pictures of the tab and of one element, as PNG files.
    const shot = await call('browser_screenshot', { label, fullPage: true });
    const el = await call('browser_screenshot_element', { label, selector: '#prices' });
    const zero = await call('browser_screenshot_element', { label, selector: '#hidden-note-none' });
    check('the tab and an element are captured', /preview-screenshots\/embed-ext-\d+-full\.png$/.test(shot.value || '')
      && /-element\.png$/.test(el.value || '') && zero.failure === '未找到元素: #hidden-note-none', json([shot, el, zero]));
    for (const f of [shot.value, el.value]) {
      const head = execFileSync('head', ['-c', '8', f]).toString('latin1');
      check('a PNG file: ' + f, head === '\x89PNG\r\n\x1a\n', json(head));
    }
    // A phone: the tab shrinks to the device frame and the page lays out for it.
    const presets = await call('browser_device_presets', {});
    check('seven device presets', presets.value && presets.value.length === 7 && presets.value[0].id === 'iphone15pro', json(presets));
    const phone = await call('browser_set_device', { label, device: ' Phone ' });
    const pv = phone.value || {};
    check('a phone is set', pv.device === 'iphone15pro' && pv.overridesApplied === false && pv.userAgentApplied === true && pv.width === 393
      && pv.applied && pv.applied.width <= 393 && /iPhone/.test(pv.applied.ua), json(phone));
    const narrow = await call('browser_wait_for', { label, selector: '#narrow-only', timeoutMs: 300000 });
    check('the page shows its phone layout', narrow.value && narrow.value.ok === true, json(narrow));
    const placed = await call('browser_reposition_active', {});
    const stillPhone = await page(label, 'innerWidth');
    check('placing the tab again keeps the phone frame', placed.value === null && stillPhone <= 393, json([placed, stillPhone]));
    const got = await call('browser_get_device', { label });
    check('the tab keeps its device', got.value && got.value.device && got.value.device.id === 'iphone15pro', json(got));
    const phoneShot = await call('browser_screenshot', { label });
    check('a picture of the phone layout', /\.png$/.test(phoneShot.value || ''), json(phoneShot));
    const unknown = await call('browser_set_device', { label, device: 'nokia' });
    check('an unknown device is named with the choices', unknown.failure === '未知设备 nokia（可选：iphone15pro / iphone-se / iphone-max / pixel8 / ipad-mini / desktop-1440 / desktop-1920）', json(unknown));
    const off = await call('browser_set_device', { label, device: 'OFF' });
    const wide = await call('browser_wait_for', { label, selector: '#wide-only', timeoutMs: 300000 });
    const none = await call('browser_get_device', { label });
    check('switching the device off brings the wide layout back', off.value && off.value.device === 'desktop' && wide.value && none.value.device === null, json([off, wide, none]));
    // A mobile site switches itself to a phone; a site the user set to a desktop stays wide, one set to a phone opens as one.
    await run("window.__auto = []; window.__BRINVEL__.listen('browser://device-auto-applied', function (p) { window.__auto.push(p); });"
      + " window.__probed = []; window.__BRINVEL__.listen('browser://device-probe-done', function (p) { window.__probed.push(p); }); return true;");
    const probed = (tab) => until('the device decision for ' + tab,
      \`return window.__probed.filter(function (p) { return p.childLabel === \${JSON.stringify(tab)}; })[0] || null;\`);
    const mobileTab = (await call('browser_add_tab', { url: site + '/mobile.html', forceProxy: false, background: true })).value;
    const auto = await until('the phone switch', "return window.__auto.length ? window.__auto[0] : null;");
    check('the probe tells its decision', (await probed(mobileTab)).outcome === 'phone');
    const mobileDevice = await call('browser_get_device', { label: mobileTab });
    check('a mobile site is shown as a phone by itself', auto.childLabel === mobileTab && auto.device === 'iphone15pro' && auto.deviceLabel === 'iPhone 15 Pro'
      && auto.reason.startsWith('Vant/viewport/apple-mobile-web-app') && auto.url === site + '/mobile.html' && mobileDevice.value.device.id === 'iphone15pro', json([auto, mobileDevice]));
    await call('browser_close_tab', { childLabel: mobileTab });
    const prefDesktop = await call('browser_set_device_pref', { url: site + '/mobile.html', device: 'desktop' });
    const wideTab = (await call('browser_add_tab', { url: site + '/mobile.html', forceProxy: false, background: true })).value;
    // The probe has looked at the page and kept it wide.
    const wideDecision = await probed(wideTab);
    const wideDevice = await call('browser_get_device', { label: wideTab });
    check('a site set to a desktop is not switched', prefDesktop.value === null && wideDecision.outcome === 'site-desktop' && wideDevice.value.device === null
      && (await run('return window.__auto.length;')) === 1, json([wideDecision, wideDevice]));
    await call('browser_close_tab', { childLabel: wideTab });
    await call('browser_set_device_pref', { url: site + '/', device: 'iphone-se' });
    const seTab = (await call('browser_add_tab', { url: site + '/automation.html', forceProxy: false, background: true })).value;
    const seDevice = await call('browser_get_device', { label: seTab });
    check('a site set to a phone opens as that phone', seDevice.value.device && seDevice.value.device.id === 'iphone-se', json(seDevice));
    await call('browser_close_tab', { childLabel: seTab });
    await call('browser_set_device_pref', { url: site + '/', device: ' ' });

    // A picture of an address for a link preview, from a hidden window.
    const pic = await call('capture_url_screenshot', { url: site + '/automation.html' });
    const png = Buffer.from((pic.value || '').replace(/^data:image\/png;base64,/, ''), 'base64');
    check('an address is pictured as a PNG data URL', /^data:image\/png;base64,/.test(pic.value || '') && png.subarray(0, 8).toString('latin1') === '\x89PNG\r\n\x1a\n' && png.length > 2000, json(pic).slice(0, 200));
    const hidden = await call('plugin:window|is_visible', { label: 'extbrowser-urlhover' });
    const notWeb = await call('capture_url_screenshot', { url: 'file:///etc/hostname' });
    check('the picture window is hidden again; only web addresses are pictured', hidden.value === false && notWeb.failure === '仅支持 http/https 链接', json([hidden, notWeb]));
    await screenshot('browser_automation.png');
    await call('browser_close_tab', { childLabel: label });
  } catch (e) {
    checks.error(e);
    await screenshot('browser_automation_failure.png').catch(() => {});
  } finally {
    await wd('DELETE', \`/session/\${session}\`).catch(() => {});
  }
}
main().catch(checks.error).finally(checks.finish);
JS

status=0
node "$work/driver.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 60 "$work/webdriver.log" || true
fi
exit "$status"
