// Drives the chat with the real Claude Code in the real program window
// through WebKitWebDriver, as a person would: turns the command guard on in
// the Claude Code settings, starts a chat in a project, sends a message and
// watches the answer stream in, changes the model (the stand-in API's request
// log shows what the tool asked for next) and the permission mode,
// interrupts a slow answer and goes on chatting, and refuses and then
// allows a guarded rm -rf in the workbench's dialog. Screenshots go to the
// artefact directory.
// Usage: node chat_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG
import fs from 'node:fs';
import path from 'node:path';
import { checkList, KEY, openSession, pageOf, waitFor, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, requestLog] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !requestLog) {
  console.error('usage: chat_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, click, type, answerFirstRun, screenshot;

/** The requests the stand-in API got, in order: { model, last } (the user's last text). */
function requests() {
  if (!fs.existsSync(requestLog)) return [];
  return fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
/** The models of the requests that answer a message (the tool may put its own context lines before it). */
const modelsFor = (message) => requests().filter((r) => r.last.split('\n').pop() === message).map((r) => r.model);

// What the chat shows: its messages (role and text), the streaming draft,
// whether it is busy (Interrupt offered instead of Send), errors, the status.
const CHAT_STATE = `
  var view = document.querySelector('[data-testid=chat-view]');
  if (!view) return null;
  var phase = view.querySelector('[data-testid=chat-phase]');
  var draft = view.querySelector('[data-testid=chat-draft]');
  var state = {
    messages: [...view.querySelectorAll('[data-testid=chat-message]')].map(function (m) {
      return { role: m.classList.contains('chat-human') ? 'human' : 'assistant',
               text: [...m.querySelectorAll('.chat-text')].map(function (t) { return t.textContent; }).join('\\n'),
               toolUses: m.querySelectorAll('[data-testid=chat-tool-use]').length,
               toolResults: [...m.querySelectorAll('[data-testid=chat-tool-result]')].map(function (r) {
                 return { error: r.classList.contains('chat-tool-error'), text: r.textContent }; }) };
    }),
    draft: draft ? draft.textContent : null,
    busy: !!view.querySelector('[data-testid=chat-interrupt]'),
    canSend: !!view.querySelector('[data-testid=chat-send]'),
    alerts: [...view.querySelectorAll('[role=alert]')].map(function (a) { return a.textContent; }),
    phase: phase && phase.dataset.phase, model: phase && phase.dataset.model,
    mode: phase && phase.dataset.permissionMode,
    modeChoice: view.querySelector('[data-testid=chat-mode]') && view.querySelector('[data-testid=chat-mode]').value,
    dialog: !!document.querySelector('[data-testid=danger-dialog]')
  };`;
const chatState = () => run(`${CHAT_STATE} return state;`);
/** Waits until the chat's state satisfies a JavaScript condition on `state`. */
const untilChat = (what, condition, ms) =>
  until(what, `${CHAT_STATE} return (${condition}) ? state : null;`, ms);

const assistantAfter = (state, humanText) => {
  const i = state.messages.findIndex((m) => m.role === 'human' && m.text.includes(humanText));
  return i < 0 ? [] : state.messages.slice(i + 1).filter((m) => m.role === 'assistant');
};

async function say(text) {
  await type('[data-testid=chat-input]', text + KEY.enter);
}

async function guardOn() {
  await click('[data-testid=rail-item-claudeSettings]');
  const before = await until('the guard switch', `var g = document.querySelector('[data-testid=claude-guard]');
    return g && !g.disabled ? { checked: g.checked } : null;`);
  check('a fresh home starts with the command guard off', before.checked === false, JSON.stringify(before));
  await click('[data-testid=claude-guard]');
  await until('the guard switch on', `var g = document.querySelector('[data-testid=claude-guard]');
    return g && g.checked && !g.disabled ? true : null;`);
  const settings = path.join(process.env.CLAUDE_CONFIG_DIR, 'settings.json');
  const hooked = fs.existsSync(settings) && /PreToolUse/.test(fs.readFileSync(settings, 'utf8'));
  check('turning the guard on writes its hook into Claude Code\'s settings', hooked, settings);
  await screenshot('chat_guard_on.png');
}

async function startChat() {
  await click('[data-testid=rail-item-chat]');
  await type('[data-testid=chat-project]', project);
  await click('[data-testid=chat-start]');
  const ready = await untilChat('the started chat', `state.phase === 'ready' && state.canSend`);
  check('the chat starts in the project and offers Send', ready.alerts.length === 0, JSON.stringify(ready));
  await screenshot('chat_started.png');
  // With a conversation open, the composer spans the view: a message field a few lines high and an image
  // field wide enough to read a path.
  const composer = await run(`var c = document.querySelector('[data-testid=chat-compose]');
    var i = document.querySelector('[data-testid=chat-input]'), p = document.querySelector('[data-testid=chat-image-path]');
    if (!c || !i || !p) return null;
    i.scrollIntoView({ block: 'center' });
    return { compose: c.getBoundingClientRect().width, input: i.getBoundingClientRect().width,
      inputHeight: i.getBoundingClientRect().height, path: p.getBoundingClientRect().width };`);
  check('the composer of an open chat spans the view with a field of several lines and a readable image field',
    !!composer && composer.input >= composer.compose * 0.9 && composer.inputHeight >= 80 && composer.path >= 240,
    JSON.stringify(composer));
  await screenshot('chat_composer.png');
}

async function firstMessage() {
  await say('hello there');
  const answered = await untilChat('the first answer',
    `state.canSend && state.messages.some(function (m) { return m.role === 'assistant' && /standin reply: hello there/.test(m.text); })`);
  const answers = assistantAfter(answered, 'hello there');
  check('a message gets the streamed answer of Claude Code, shown once, below the message',
    answers.length === 1 && answers[0].text === 'standin reply: hello there' && answered.draft === null &&
      answered.alerts.length === 0, JSON.stringify(answered));
  await screenshot('chat_answer.png');
}

async function changeModel() {
  const before = modelsFor('hello there');
  await type('[data-testid=chat-model]', 'standin-model-b' + KEY.tab);
  await untilChat('the status with the new model', `state.model === 'standin-model-b'`);
  await say('second question');
  const answered = await untilChat('the answer after the model change',
    `state.canSend && state.messages.some(function (m) { return m.role === 'assistant' && /standin reply: second question/.test(m.text); })`);
  const after = modelsFor('second question');
  check('a model typed into the model field is what Claude Code asks the API for next',
    before.length > 0 && !before.includes('standin-model-b') && after.length > 0 && after.every((m) => m === 'standin-model-b') &&
      answered.alerts.length === 0,
    JSON.stringify({ before, after, alerts: answered.alerts }));
}

async function changeMode() {
  await click('[data-testid=chat-mode] option[value=bypassPermissions]');
  // The view keeps the choice only if Claude Code took it (it goes back and says why otherwise).
  const changed = await untilChat('the status with the new permission mode',
    `state.mode === 'bypassPermissions' || state.alerts.length > 0 || state.modeChoice !== 'bypassPermissions'`);
  check('choosing "skip permission prompts" reaches Claude Code and the view keeps it',
    changed.mode === 'bypassPermissions' && changed.modeChoice === 'bypassPermissions' && changed.alerts.length === 0,
    JSON.stringify(changed));
  await screenshot('chat_model_mode.png');
}

async function interrupt() {
  // Two minutes of words at two a second: far longer than a busy machine
  // takes to show the first words and press Interrupt, so the stream is
  // still running when the button is pressed.
  const count = 240;
  await say(`slow-words: ${count}`);
  const first = await untilChat('the first words of the slow answer', `state.busy && state.draft !== null && /w2\\b/.test(state.draft)`);
  check('a slow answer is shown while it streams, with Interrupt offered instead of Send',
    first.busy && !first.canSend && /^w1 w2/.test(first.draft), JSON.stringify(first));
  await screenshot('chat_streaming.png');
  await click('[data-testid=chat-interrupt]');
  const stopped = await untilChat('the chat usable again after the interrupt', `state.canSend && !state.busy`);
  check('Interrupt stops the answer and gives Send back', stopped.alerts.length === 0, JSON.stringify(stopped));
  const slowText = (state) => state.messages.filter((m) => m.role === 'assistant' && /^w1 w2/m.test(m.text)).map((m) => m.text).join('\n');
  const atStop = slowText(stopped);
  await say('after the interrupt');
  const next = await untilChat('the answer after the interrupt',
    `state.canSend && state.messages.some(function (m) { return m.role === 'assistant' && /standin reply: after the interrupt/.test(m.text); })`);
  // The interrupted answer keeps the words it had when Send came back: it
  // did not grow while the next message was answered, nor reach its end.
  const afterNext = slowText(next);
  check('the interrupted answer went no further, and the chat answers the next message',
    /^w1 w2/m.test(afterNext) && (atStop === '' || afterNext === atStop) && !new RegExp(`\\bw${count}\\b`).test(afterNext) && next.alerts.length === 0,
    JSON.stringify({ atStop, afterNext, alerts: next.alerts }));
  await screenshot('chat_interrupted.png');
}

// Refused first, then allowed: the refusal must leave the directory and the chat usable.
const GUARDED = [
  { name: 'victim-refused', button: 'danger-refuse', approved: false },
  { name: 'victim-allowed', button: 'danger-allow', approved: true },
];

async function guardedCommand({ name, button, approved }) {
  const victim = path.join(project, name);
  fs.mkdirSync(path.join(victim, 'inner'), { recursive: true });
  fs.writeFileSync(path.join(victim, 'inner', 'file.txt'), 'throwaway');
  await say(`run-bash: rm -rf ${name}`);
  const asked = await until(`the guard's question about ${name}`, `var d = document.querySelector('[data-testid=danger-dialog]');
    return d && { command: d.querySelector('[data-testid=danger-command]').textContent, text: d.textContent };`);
  check(`the guarded rm -rf of ${name} is asked about in the workbench's dialog, naming the command`,
    asked.command.includes(`rm -rf ${name}`), JSON.stringify(asked));
  check(`while the dialog about ${name} waits, the command has not run`, fs.existsSync(victim), victim);
  await screenshot(`chat_guard_dialog_${approved ? 'allow' : 'refuse'}.png`);
  await click(`[data-testid=${button}]`);
  const done = await untilChat(`the answer after the guard's answer for ${name}`,
    `!state.dialog && state.canSend && state.messages.some(function (m) { return m.role === 'human' && m.text.indexOf('rm -rf ${name}') >= 0; }) &&
     /tool said/.test(state.messages[state.messages.length - 1].text)`);
  const gone = approved
    ? await waitFor(`${name} removed`, () => !fs.existsSync(victim)).catch(() => false)
    : !fs.existsSync(victim);
  const results = assistantAfter(done, `rm -rf ${name}`).flatMap((m) => m.toolResults);
  check(approved
    ? 'allowing it lets Claude Code run the command: the directory is gone and the tool result is no error'
    : 'refusing it keeps the directory, and Claude Code gets the refusal as the tool\'s error',
  gone === approved && results.length === 1 && results[0].error === !approved && done.alerts.length === 0,
  JSON.stringify({ gone, results, alerts: done.alerts }));
  await screenshot(`chat_guard_${approved ? 'allowed' : 'refused'}.png`);
}

async function closeChat() {
  await click('[data-testid=chat-close]');
  const closed = await until('the start form again', `var v = document.querySelector('[data-testid=chat-view]');
    return v.querySelector('[data-testid=chat-start]') ? { alerts: [...v.querySelectorAll('[role=alert]')].map(function (a) { return a.textContent; }),
      compose: !!v.querySelector('[data-testid=chat-compose]') } : null;`);
  check('closing the chat ends it quietly and brings the start form back', closed.alerts.length === 0 && !closed.compose,
    JSON.stringify(closed));
}

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, answerFirstRun, screenshot } = pageOf(wd, session, artifactDir));
  try {
    // The first-run question about Claude Code's own settings, answered "Allow":
    // the session recorder hook and the dangerous-mode prompt setting come then.
    await answerFirstRun();
    await guardOn();
    await startChat();
    await firstMessage();
    await changeModel();
    await changeMode();
    await interrupt();
    for (const guarded of GUARDED) await guardedCommand(guarded);
    await closeChat();
  } catch (e) {
    checks.error(e);
    await screenshot('chat_failure.png').catch(() => {});
    console.log(`     chat state: ${JSON.stringify(await chatState().catch((x) => String(x)))}`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
