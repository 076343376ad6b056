// Drives the rotation of API profiles in the real program window through
// WebKitWebDriver: a chat is started and asked a question; the stand-in API
// refuses the active profile's key with a usage-limit error; the chat view
// then switches to the next profile on its own, says so, and resumes the
// session with the resume prompt, which the stand-in answers under the spare
// profile's key. Screenshots go to the artefact directory.
// Usage: node rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG
import fs from 'node:fs';
import { checkList, KEY, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, requestLog] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !requestLog) {
  console.error('usage: rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, click, type, screenshot;

const requests = () =>
  fs.existsSync(requestLog) ? fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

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

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, screenshot } = pageOf(wd, session, artifactDir));
  try {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') ? true : null;`, 30000);
    await until('the first-run notice', `return document.querySelector('[data-testid=agent-changes-allow]') ? true : null;`, 30000);
    await click('[data-testid=agent-changes-allow]');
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
    const sent = requests();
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
  } catch (e) {
    checks.error(e);
    await screenshot('rotation_failure.png').catch(() => {});
    console.log(`     chat state: ${JSON.stringify(await run(`${CHAT_STATE} return state;`).catch((x) => String(x)))}`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
