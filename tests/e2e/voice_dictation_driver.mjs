// Live dictation in the real window under Xvfb, the interface's own road from
// key to text: F1 is held with XTest while a small GTK entry of the test has
// the focus and the fixture tone plays into the microphone (a PulseAudio
// null sink's monitor), the window records it, the stand-in recognises the
// recorded clip, the stand-in chat service polishes it, and the text must be
// typed into the entry, with the user's clipboard back afterwards and the
// dictation in the history. Then the assistant shortcut applies a spoken
// instruction to the entry's selected text.
// Usage: node voice_dictation_driver.mjs WEBDRIVER_URL BINARY ARTIFACTS STANDIN_ORIGIN DESKTOP_PY WORK_DIR
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { checkList, openSession, pageOf, sleep, webdriverCaller } from './webdriver.mjs';

const [base, binary, artifacts, origin, desktopPy, work] = process.argv.slice(2);
const wd = webdriverCaller(base);
const { check, error, finish } = checkList('voice_dictation');
const keys = (...steps) => spawnSync('/usr/bin/python3', [desktopPy, 'keys', ...steps], { stdio: 'inherit' });
const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
// What `look` answers once `accept` takes it, or its last answer after `ms`.
async function settle(look, accept, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = look();
    if (accept(value) || Date.now() > deadline) return value;
    await sleep(100);
  }
}

const stateFile = `${work}/target-state`;
let target = null;
const { sessionId: session } = await openSession(wd, binary);
const page = pageOf(wd, session, artifacts);
try {
  await page.answerFirstRun('not-now');
  const asr = { enabled: true, provider: 'dashscope', apiKey: 'sk-asr-test', model: 'qwen3-asr-flash', region: 'beijing', micDeviceId: '' };
  check('the speech endpoint setting is stored', (await page.invoke('set_setting', { key: 'asr.baseUrl', value: origin })).ok);
  const saved = await page.invoke('asr_save_config', { config: asr });
  check('voice input is switched on', saved.ok, JSON.stringify(saved));
  const polish = { enabled: true, baseUrl: origin, apiKey: 'sk-polish-test', model: 'stand-in', skillId: 'default', userMemory: '' };
  check('the polish settings save', (await page.invoke('voice_save_polish_config', { config: polish })).ok);

  target = spawn('/usr/bin/python3', [desktopPy, 'target', stateFile], { stdio: 'inherit' });
  const ready = await settle(() => read(stateFile), (s) => s === 'ready', 300000);
  check('the test window has the keyboard focus', ready === 'ready', ready);

  // Held until the program shows its overlay (the recorder has started),
  // then long enough for the microphone to take more than the stand-in's
  // third of a second: on a busy machine WebKit's capture can deliver
  // silence for the first two seconds, and under a full parallel test run
  // its first samples came after nearly three.
  keys('+F1', '?Voice input', '~6000', '-F1');
  const typed = await settle(() => read(stateFile), (s) => s.startsWith('text:'), 300000);
  check('the polished dictation is typed into the focused window', typed === 'text:Hello from the fixture.', typed);
  if (typed !== 'text:Hello from the fixture.') spawnSync('/usr/bin/python3', [desktopPy, 'focus'], { stdio: 'inherit' });
  const clip = await settle(() => read(`${stateFile}.clip`), (c) => c === 'kept by the user', 300000);
  check("the user's clipboard text is back after the paste", clip === 'kept by the user', clip);
  // The key grab takes the focus while F1 is down (X sends the window a focus
  // change for every active grab); the overlay must not keep it.
  const focus = read(`${stateFile}.focus`).trim().split('\n');
  check('the test window has the focus after the dictation', focus.at(-1) !== 'out', focus.join(','));

  const log = read(`${work}/standin.log`).trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const heard = log.find((e) => e.path === '/compatible-mode/v1/chat/completions');
  console.log(`     recorded clip: ${JSON.stringify(heard && heard.clip)}`);
  check('the recorded clip is a 16 kHz WAV holding the fixture tone', heard && heard.clip && heard.clip.rate === 16000 && heard.clip.tone_share > 0.5 && heard.clip.tone_seconds >= 0.33, JSON.stringify(heard && heard.clip));
  check('the recognition carried the stored key', heard && heard.auth === 'Bearer sk-asr-test', JSON.stringify(heard && heard.auth));
  const polished = log.find((e) => e.path === '/v1/chat/completions');
  check('the polish went to the chat service with the recognised text', polished && polished.auth === 'Bearer sk-polish-test' && polished.body.messages.at(-1).content === 'hello from the fixture', String(JSON.stringify(polished)).slice(0, 300));
  const history = await page.invoke('voice_history_list', { limit: 10 });
  check('the dictation is in the history', history.ok && history.value.length === 1 && history.value[0].source === 'global' && history.value[0].raw_text === 'hello from the fixture' && history.value[0].polished_text === 'Hello from the fixture.', JSON.stringify(history));

  // The assistant: the entry's text selected, F3 held while the tone plays;
  // the spoken instruction and the selection go to the chat service and its
  // answer replaces the selection.
  keys('+Control_L', '+a', '~50', '-a', '-Control_L', '~200', '+F3', '?Voice input', '~6000', '-F3');
  const answered = await settle(() => read(stateFile), (s) => s.startsWith('text:assistant: '), 300000);
  check('the assistant answer replaces the selected text', answered.startsWith('text:assistant: ') && answered.includes('hello from the fixture') && answered.includes('Hello from the fixture.'), answered);
  const asked = read(`${work}/standin.log`).trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.path === '/v1/chat/completions');
  const instruction = asked.length === 2 ? asked[1].body.messages.at(-1).content : '';
  check('the assistant got the spoken instruction and the selection', instruction.includes('hello from the fixture') && instruction.includes('Hello from the fixture.'), String(JSON.stringify(asked.at(-1))).slice(0, 300));
  const both = await page.invoke('voice_history_list', { limit: 10 });
  check('the assistant turn is in the history', both.ok && both.value.length === 2 && both.value.some((h) => h.source === 'global-assistant'), JSON.stringify(both));
} catch (e) {
  error(e);
} finally {
  if (target) target.kill();
  await wd('DELETE', `/session/${session}`).catch(() => {});
}
finish();
