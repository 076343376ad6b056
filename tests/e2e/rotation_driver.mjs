// Drives the rotation of API profiles in the real program window through
// WebKitWebDriver. A chat is started and asked a question; the stand-in API
// refuses the active profile's key with a usage-limit error; the chat view
// then switches to the next profile on its own, says so, and resumes the
// session with the resume prompt, which the stand-in answers under the spare
// profile's key. Then the same for a Codex thread on the real app-server: the
// Codex view switches Codex to the next profile, starts the app-server again
// and resumes the thread with the resume prompt. Screenshots go to the
// artefact directory.
// Usage: node rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG CODEX_REQUEST_LOG
import fs from 'node:fs';
import { checkList, KEY, openSession, pageOf, sleep, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, requestLog, codexLog] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !requestLog || !codexLog) {
  console.error('usage: rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG CODEX_REQUEST_LOG');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, click, type, answerFirstRun, screenshot;

const requests = (log) =>
  fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

const CHAT_STATE = `
  var view = document.querySelector('[data-testid=chat-view]');
  if (!view) return null;
  var note = view.querySelector('[data-testid=chat-rotation]');
  var state = {
    messages: [...view.querySelectorAll('[data-testid=chat-message]')].map(function (m) {
      return { role: m.classList.contains('chat-human') ? 'human' : 'assistant',
               text: [...m.querySelectorAll('.chat-text')].map(function (t) { return t.textContent; }).join('\\n') };
    }),
    canSend: !!view.querySelector('[data-testid=chat-send]'),
    failure: (view.querySelector('[data-testid=chat-failure]') || {}).textContent || null,
    note: note ? note.textContent : null,
    alerts: [...view.querySelectorAll('[role=alert]')].map(function (a) { return a.textContent; })
  };`;
const untilChat = (what, condition, ms = 90000) => until(what, `${CHAT_STATE} return (${condition}) ? state : null;`, ms);

const VIEW_STATE = `
  var view = document.querySelector('[data-testid=codex-chat]');
  if (!view) return null;
  var note = view.querySelector('[data-testid=codex-rotation]');
  var state = {
    entries: [...view.querySelectorAll('.codex-entries li')].map(function (e) { return { kind: e.dataset.kind, text: e.textContent }; }),
    canSend: !!view.querySelector('textarea') && !view.querySelector('[data-testid=codex-progress]'),
    note: note ? note.textContent : null,
    alerts: [...view.querySelectorAll('[role=alert]')].map(function (a) { return a.textContent; })
  };`;
const untilView = (what, condition, ms = 120000) => until(what, `${VIEW_STATE} return (${condition}) ? state : null;`, ms);

async function chatRotation() {
  await click('[data-testid=rail-item-chat]');
  await type('[data-testid=chat-project]', project);
  await click('[data-testid=chat-start]');
  await untilChat('the started chat', `state.canSend`);
  await type('[data-testid=chat-input]', 'hello there' + KEY.enter);

  const switched = await untilChat('the switch to the spare profile', `state.note && /spare/.test(state.note)`);
  // The refused turn stays in the chat (as the agent's answer) after the chat moved on.
  const shown = [switched.failure || '', ...switched.alerts, ...switched.messages.map((m) => m.text)].join('\n');
  check('the usage-limit error of the used-up profile stays in the chat', /usage limit reached/.test(shown),
    JSON.stringify(switched));
  await screenshot('rotation_switched.png');
  const resumed = await untilChat('the answer to the resume prompt under the spare profile',
    `state.canSend && state.messages.some(function (m) { return m.role === 'assistant' && /standin reply:/.test(m.text); })`);
  const sent = requests(requestLog);
  const refused = sent.filter((r) => r.key === 'sk-used-up' && r.last.includes('hello there'));
  const resumedReq = sent.filter((r) => r.key === 'sk-spare' && /切换到备用额度/.test(r.last));
  check('the question went out under the used-up key and was refused', refused.length > 0, JSON.stringify(sent));
  check('the session resumed under the spare key with the resume prompt, the earlier question kept in the session',
    resumedReq.length > 0, JSON.stringify(sent));
  check('the chat shows the earlier question and the resumed answer',
    resumed.messages.some((m) => m.role === 'human' && m.text.includes('hello there')) &&
      resumed.messages.some((m) => m.role === 'assistant' && /standin reply:/.test(m.text)),
    JSON.stringify(resumed));
  await screenshot('rotation_resumed.png');
}

async function codexRotation() {
  await click('[data-testid=rail-item-codex]');
  await type('#codex-cwd', project);
  await click('[data-testid=codex-new-thread]');
  await untilView('the new thread', `state.canSend`, 60000);
  await type('.codex-conversation textarea', 'hello there');
  await click('.codex-conversation form button[type=submit]');

  const switched = await untilView('the switch of Codex to the spare profile', `state.note && /spare/.test(state.note)`);
  check('the Codex view says which profile it switched to', /spare/.test(switched.note), JSON.stringify(switched));
  await screenshot('codex_rotation_switched.png');
  const resumed = await untilView('the answer to the resume prompt under the spare Codex profile',
    `state.canSend && state.entries.some(function (e) { return e.kind !== 'user' && /Hello from the stand-in/.test(e.text); })`);
  const sent = requests(codexLog);
  const refused = sent.filter((r) => r.key === 'sk-used-up' && r.last.includes('hello there'));
  const resumedReq = sent.filter((r) => r.key === 'sk-spare' && /切换到备用额度/.test(r.last));
  check('the Codex question went out under the used-up key and was refused', refused.length > 0, JSON.stringify(sent));
  check('the thread resumed under the spare key with the resume prompt', resumedReq.length > 0, JSON.stringify(sent));
  check('the resumed thread still holds the earlier question',
    resumedReq.some((r) => r.users.some((u) => u.includes('hello there'))), JSON.stringify(resumedReq));
  check('the Codex view shows the earlier question and the resume prompt',
    resumed.entries.some((e) => e.kind === 'user' && e.text.includes('hello there')) &&
      resumed.entries.some((e) => e.kind === 'user' && /切换到备用额度/.test(e.text)),
    JSON.stringify(resumed));
  // One limit hit, one switch: the answered thread stays as it is.
  await sleep(3000);
  const after = await run(`${VIEW_STATE} return state;`);
  check('the answered thread stays answered and switches no further',
    after.canSend && after.entries.length === resumed.entries.length && sent.length === requests(codexLog).length,
    JSON.stringify({ after, requests: requests(codexLog) }));
  await screenshot('codex_rotation_resumed.png');
}

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, answerFirstRun, screenshot } = pageOf(wd, session, artifactDir));
  try {
    await answerFirstRun();
    await chatRotation();
    await codexRotation();
  } catch (e) {
    checks.error(e);
    await screenshot('rotation_failure.png').catch(() => {});
    console.log(`     chat state: ${JSON.stringify(await run(`${CHAT_STATE} return state;`).catch((x) => String(x)))}`);
    console.log(`     Codex view state: ${JSON.stringify(await run(`${VIEW_STATE} return state;`).catch((x) => String(x)))}`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
