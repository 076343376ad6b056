// Drives the rotation of a Codex thread in the real program window through
// WebKitWebDriver: a thread is started on the real app-server and asked a
// question; the stand-in model API refuses the active profile's key with a
// usage-limit error; the Codex view then switches Codex to the next profile,
// says so, starts the app-server again and resumes the thread with the resume
// prompt, which the stand-in answers under the spare profile's key.
// Screenshots go to the artefact directory.
// Usage: node codex_rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR KEY_LOG
import fs from 'node:fs';
import { checkList, openSession, pageOf, sleep, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, keyLog] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !keyLog) {
  console.error('usage: codex_rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR KEY_LOG');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, click, type, screenshot;

const requests = () =>
  fs.existsSync(keyLog) ? fs.readFileSync(keyLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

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

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, screenshot } = pageOf(wd, session, artifactDir));
  try {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') ? true : null;`, 30000);
    // The first-run notice is answered once per profile; a run after the chat's finds it answered.
    const notice = await until('the first-run notice', `return document.querySelector('[data-testid=agent-changes-allow]') ? true : null;`, 5000)
      .catch(() => false);
    if (notice) await click('[data-testid=agent-changes-allow]');
    // Allowing the changes opens the agent's settings once it has saved them:
    // the Codex page is asked for until it stays open.
    for (let attempt = 0; ; attempt++) {
      await click('[data-testid=rail-item-codex]');
      try {
        await until('the Codex page', `return document.querySelector('#codex-cwd') ? true : null;`, 3000);
        await sleep(500);
        if (await run(`return !!document.querySelector('#codex-cwd');`)) break;
      } catch (e) {
        if (attempt >= 4) throw e;
      }
    }
    await type('#codex-cwd', project);
    await click('[data-testid=codex-new-thread]');
    await untilView('the new thread', `state.canSend`, 60000);
    await type('.codex-conversation textarea', 'hello there');
    await click('.codex-conversation form button[type=submit]');

    const switched = await untilView('the switch to the spare profile', `state.note && /spare/.test(state.note)`);
    check('the view says which profile it switched to', /spare/.test(switched.note), JSON.stringify(switched));
    await screenshot('codex_rotation_switched.png');
    const resumed = await untilView('the answer to the resume prompt under the spare profile',
      `state.canSend && state.entries.some(function (e) { return e.kind !== 'user' && /Hello from the stand-in/.test(e.text); })`);
    const sent = requests();
    const refused = sent.filter((r) => r.key === 'sk-used-up' && r.last.includes('hello there'));
    const resumedReq = sent.filter((r) => r.key === 'sk-spare' && /切换到备用额度/.test(r.last));
    check('the question went out under the used-up key and was refused', refused.length > 0, JSON.stringify(sent));
    check('the thread resumed under the spare key with the resume prompt', resumedReq.length > 0, JSON.stringify(sent));
    check('the resumed thread still holds the earlier question',
      resumedReq.some((r) => r.users.some((u) => u.includes('hello there'))), JSON.stringify(resumedReq));
    check('the view shows the earlier question, the resume prompt and the answer',
      resumed.entries.some((e) => e.kind === 'user' && e.text.includes('hello there')) &&
        resumed.entries.some((e) => e.kind === 'user' && /切换到备用额度/.test(e.text)),
      JSON.stringify(resumed));
    // One limit hit, one switch: the answered thread stays as it is.
    await sleep(3000);
    const after = await run(`${VIEW_STATE} return state;`);
    console.log(`     view after the answer: ${JSON.stringify(after)}`);
    check('the answered thread stays answered and switches no further',
      after.canSend && after.entries.length === resumed.entries.length && sent.length === requests().length,
      JSON.stringify({ after, requests: requests() }));
    await screenshot('codex_rotation_resumed.png');
  } catch (e) {
    checks.error(e);
    await screenshot('codex_rotation_failure.png').catch(() => {});
    console.log(`     view state: ${JSON.stringify(await run(`${VIEW_STATE} return state;`).catch((x) => String(x)))}`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
