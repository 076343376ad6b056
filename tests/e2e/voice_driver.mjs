// Voice input in the real window under Xvfb: the settings are saved through
// the main window's bridge (keys come back masked), F1 is held and released
// with XTest while a small GTK entry of the test has the focus, the page
// takes the dictation road on the events the grab sends (recognition of the
// fixture clip at the stand-in, polish, typing, history) and the polished
// text must arrive in the entry; the assistant shortcut sends its own events.
// Usage: node voice_driver.mjs WEBDRIVER_URL BINARY ARTIFACTS STANDIN_ORIGIN FIXTURE_WAV DESKTOP_PY WORK_DIR
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { checkList, openSession, pageOf, sleep, webdriverCaller, PAGE_FAILURE_SENTENCE } from './webdriver.mjs';

const [base, binary, artifacts, origin, fixture, desktopPy, work] = process.argv.slice(2);
const wd = webdriverCaller(base);
const { check, finish } = checkList('voice_window');

async function runAsync(session, body) {
  const script = `var done = arguments[arguments.length - 1];\n${body}`;
  return wd('POST', `/session/${session}/execute/async`, { script, args: [] });
}
const invoke = (session, cmd, args) =>
  runAsync(
    session,
    `window.__BRINVEL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
       .then(function (v) { done({ ok: true, value: v }); }, function (e) { done({ ok: false, error: ${PAGE_FAILURE_SENTENCE}(String(e)) }); });`,
  );
const sync = (session, body) => wd('POST', `/session/${session}/execute/sync`, { script: body, args: [] });
const keys = (...steps) => spawnSync('/usr/bin/python3', [desktopPy, 'keys', ...steps], { stdio: 'inherit' });

const audio = fs.readFileSync(fixture).toString('base64');
const stateFile = `${work}/target-state`;
let target = null;
const created = await openSession(wd, binary);
const session = created.sessionId;
try {
  for (let i = 0; i < 200; i++) {
    if (await sync(session, "return !!document.querySelector('[data-testid=app-ready]')")) break;
    await sleep(150);
  }
  const base = await invoke(session, 'set_setting', { key: 'asr.baseUrl', value: origin });
  check('the speech endpoint setting is stored', base.ok, JSON.stringify(base));
  // The Voice page of Settings: the key typed in, saved, and shown masked after a reload.
  const page = pageOf(wd, session, artifacts);
  await page.click('[data-testid=rail-item-voice]');
  await page.until('the Voice page', "return !!document.querySelector('[data-testid=voice-asr-key]')");
  await page.type('[data-testid=voice-asr-key]', 'sk-asr-test');
  await page.click('[data-testid=voice-asr-save]');
  await sleep(500);
  const asr = { enabled: true, provider: 'dashscope', apiKey: 'sk-asr-test', model: 'qwen3-asr-flash', region: 'beijing', micDeviceId: '' };
  const read = await invoke(session, 'asr_get_config', {});
  check('the Voice page saves the speech key, which comes back masked', read.ok && read.value.apiKey !== 'sk-asr-test' && read.value.apiKey.length > 0 && read.value.enabled, JSON.stringify(read));
  const resaved = await invoke(session, 'asr_save_config', { config: read.value });
  check('saving the masked record keeps the key (and applies the shortcuts)', resaved.ok, JSON.stringify(resaved));
  const polish = { enabled: true, baseUrl: origin, apiKey: 'sk-polish-test', model: 'stand-in', skillId: 'default', userMemory: '' };
  check('the polish settings save', (await invoke(session, 'voice_save_polish_config', { config: polish })).ok);
  const shortcuts = await invoke(session, 'voice_get_shortcuts', {});
  const warnings = await invoke(session, 'voice_save_shortcuts', { config: shortcuts.value });
  check('the default shortcuts are all held by the X server', warnings.ok && warnings.value.length === 0, JSON.stringify(warnings));

  // The interface's dictation road, driven by the events of the grab.
  await sync(session, `
    window.__voice = { events: [], done: null };
    const b = window.__BRINVEL__;
    b.listen('voice:global-assistant-hotkey', function (p) { window.__voice.events.push('assistant:' + p); });
    b.listen('voice:global-hotkey', function (p) {
      window.__voice.events.push('normal:' + p);
      if (p !== 'stop') return;
      (async function () {
        const heard = await b.invoke('asr_transcribe_audio', { audioBase64: ${JSON.stringify(audio)}, mime: 'audio/wav', language: null });
        const polished = await b.invoke('voice_polish_text', { text: heard.text });
        await b.invoke('voice_inject_text', { text: polished });
        const id = await b.invoke('voice_history_add', { input: { raw_text: heard.text, polished_text: polished, source: 'global', skill_id: 'default', polish_enabled: true } });
        window.__voice.done = { ok: true, heard: heard.text, polished: polished, id: id };
      })().catch(function (e) { window.__voice.done = { ok: false, error: ${PAGE_FAILURE_SENTENCE}(String(e)) }; });
    });
    return true;`);

  target = spawn('/usr/bin/python3', [desktopPy, 'target', stateFile], { stdio: 'inherit' });
  let state = '';
  for (let i = 0; i < 100 && state !== 'ready'; i++) {
    await sleep(100);
    state = fs.existsSync(stateFile) ? fs.readFileSync(stateFile, 'utf8') : '';
  }
  check('the test window has the keyboard focus', state === 'ready', state);

  keys('+F1', '~300', '-F1');
  let done = null;
  for (let i = 0; i < 100 && !done; i++) {
    await sleep(100);
    done = await sync(session, 'return window.__voice.done');
  }
  const events = await sync(session, 'return window.__voice.events');
  check('holding F1 sends start, letting go sends stop', JSON.stringify(events) === '["normal:start","normal:stop"]', JSON.stringify(events));
  check('the fixture is recognised and polished', done && done.ok && done.heard === 'hello from the fixture' && done.polished === 'Hello from the fixture.', JSON.stringify(done));
  for (let i = 0; i < 50 && state !== 'text:Hello from the fixture.'; i++) {
    await sleep(100);
    state = fs.readFileSync(stateFile, 'utf8');
  }
  check('the polished text is typed into the focused window', state === 'text:Hello from the fixture.', state);
  let clip = '';
  for (let i = 0; i < 30 && clip !== 'kept by the user'; i++) {
    await sleep(100);
    clip = fs.readFileSync(`${stateFile}.clip`, 'utf8');
  }
  check("the user's clipboard text is back after the paste", clip === 'kept by the user', clip);

  const log = fs.readFileSync(`${work}/standin.log`, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  check('the recognition carried the stored key', log[0].path === '/compatible-mode/v1/chat/completions' && log[0].auth === 'Bearer sk-asr-test', JSON.stringify(log[0]).slice(0, 200));
  check('the polish went to the chat service', log[1].path === '/v1/chat/completions' && log[1].auth === 'Bearer sk-polish-test', JSON.stringify(log[1]).slice(0, 200));
  const history = await invoke(session, 'voice_history_list', { limit: 10 });
  check('the dictation is in the history', history.ok && history.value.length === 1 && history.value[0].source === 'global' && history.value[0].polished_text === 'Hello from the fixture.', JSON.stringify(history));

  keys('+F3', '~200', '+F3', '~100', '-F3');
  for (let i = 0; i < 30; i++) {
    await sleep(100);
    if ((await sync(session, 'return window.__voice.events.length')) >= 4) break;
  }
  const all = await sync(session, 'return window.__voice.events');
  check('the assistant shortcut sends its own start and stop, a repeat counting once', JSON.stringify(all.slice(2)) === '["assistant:start","assistant:stop"]', JSON.stringify(all));
  const answer = await invoke(session, 'voice_assistant_run', { instruction: '翻译', context: '' });
  check('the assistant answers through the chat service', answer.ok && answer.value === 'assistant: 翻译', JSON.stringify(answer));

  // Ctrl+Shift+H opens the voice history window, which lists the dictation.
  const main = await wd('GET', `/session/${session}/window`);
  keys('+Control_L', '+Shift_L', '+h', '~100', '-h', '-Shift_L', '-Control_L');
  let historyWindow = null;
  for (let i = 0; i < 100 && !historyWindow; i++) {
    const handles = await wd('GET', `/session/${session}/window/handles`);
    historyWindow = handles.find((h) => h !== main) ?? null;
    if (!historyWindow) await sleep(100);
  }
  check('the history shortcut opens a window', historyWindow !== null, 'no second window');
  if (historyWindow) {
    await wd('POST', `/session/${session}/window`, { handle: historyWindow });
    let listed = null;
    for (let i = 0; i < 100 && !listed; i++) {
      listed = await sync(session, "var l = document.querySelector('[data-testid=voice-history-list]'); return l && l.textContent.indexOf('Hello from the fixture.') >= 0 ? location.hash : null");
      if (!listed) await sleep(100);
    }
    check('the history window lists the dictation on its route', listed === '#/voice-history', String(listed));
    await wd('POST', `/session/${session}/window`, { handle: main });
  }

  // Switching voice input off releases the grabs.
  const off = await invoke(session, 'asr_save_config', { config: { ...asr, enabled: false, apiKey: read.value.apiKey } });
  check('switching voice input off saves', off.ok, JSON.stringify(off));
  keys('+F1', '~100', '-F1');
  await sleep(500);
  const after = await sync(session, 'return window.__voice.events.length');
  check('no shortcut is held while voice input is off', after === all.length, String(after));
} finally {
  if (target) target.kill();
  await wd('DELETE', `/session/${session}`).catch(() => {});
}
finish();
