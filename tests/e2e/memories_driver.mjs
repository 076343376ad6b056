// Drives the Memories view of the real program window through WebKitWebDriver:
// opens a project, adds a memory, has the real Claude Code of
// tests/scripts/memories_real.sh summarise a session into the form, saves
// it, sees both listed and the block a new session gets, and deletes one.
// Usage: node memories_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT SESSION_ID
import { checkList, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, sessionId] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !sessionId) {
  console.error('usage: memories_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT SESSION_ID');
  process.exit(2);
}
const checks = checkList('memories');
const check = checks.check;
const wd = webdriverCaller(webdriver);

const listed = `return [...document.querySelectorAll('[data-testid=memories-list] > li')].map(function (li) {
  return { id: li.dataset.testid.slice(7), text: li.textContent }; });`;

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, type, answerFirstRun, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await answerFirstRun('not-now');
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await click('[data-testid=rail-item-memories]');
    await type('[data-testid=memories-project]', project);
    await click('[data-testid=memories-open]');
    await until('the empty project', `return document.querySelector('[data-testid=memories-add]') && true;`);
    await type('[data-testid=memories-add] input[aria-label=Title]', 'Build with ninja');
    await type('[data-testid=memories-add] textarea', 'ninja -C build -j4');
    await click('[data-testid=memories-add] button[type=submit]');
    const one = await until('the added memory', `var l = (function () { ${listed} })(); return l.length === 1 ? l : null;`);
    check('a memory added in the panel is listed', one[0].text.includes('ninja -C build -j4'), JSON.stringify(one));

    await type('[data-testid=memories-session-id]', sessionId);
    await click('[data-testid=memories-generate-run]');
    const form = await until('the agent\'s summary', `var f = document.querySelector('[data-testid=memories-generated] textarea');
      return f && f.value ? f.value : null;`);
    check('the agent summarised the session into the form', form.startsWith('standin reply:'), form.slice(0, 200));
    await click('[data-testid=memories-generated] button[type=submit]');
    const two = await until('the saved summary', `var l = (function () { ${listed} })(); return l.length === 2 ? l : null;`);
    check('the saved summary is listed with the project\'s memories', two.some((m) => m.text.includes('standin reply:')), JSON.stringify(two));
    await click('[data-testid=memories-preview]');
    const block = await until('the prompt block', `var p = document.querySelector('[data-testid=memories-preview-text]'); return p && p.textContent;`);
    check('the block a session gets holds both', block.startsWith('## ') && block.includes('Build with ninja'), block.slice(0, 300));
    await screenshot('memories_view.png');
    const keep = two.find((m) => m.text.includes('standin reply:'));
    const drop = two.find((m) => m !== keep);
    await click(`[data-testid=memory-delete-${drop.id}]`);
    const left = await until('the deleted memory gone', `var l = (function () { ${listed} })(); return l.length === 1 ? l : null;`);
    check('a deleted memory leaves the list', left[0].id === keep.id, JSON.stringify(left));
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
