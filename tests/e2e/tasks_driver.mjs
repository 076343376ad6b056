// Drives the Tasks view of the real program window through WebKitWebDriver:
// opens the fixture project of tests/scripts/tasks_real.sh, scans it,
// imports what was found, runs its dev server, sees it listening, frees the
// port and stops the task. Screenshots go to the artefact directory.
// Usage: node tasks_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT
import { checkList, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project) {
  console.error('usage: tasks_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT');
  process.exit(2);
}
const checks = checkList('tasks');
const check = checks.check;
const wd = webdriverCaller(webdriver);

// The task row of the dev server: its status and whether its port listens.
const devRow = `
  var row = [...document.querySelectorAll('[data-testid=tasks-list] > li')].find(function (li) {
    return li.textContent.includes('dev.sh'); });
  if (!row) return null;
  var port = row.querySelector('[data-testid^=task-port-]');
  return { id: row.dataset.testid.slice(5), status: row.dataset.status, listening: port && port.dataset.listening,
           tabs: document.querySelectorAll('.terminal-tab').length,
           alerts: [...document.querySelectorAll('[data-testid=tasks-view] [role=alert]')].map(function (e) { return e.textContent; }) };`;

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, type, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') && true;`, 30000);
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await click('[data-testid=rail-item-tasks]');
    await type('[data-testid=tasks-project]', project);
    await click('[data-testid=tasks-open]');
    await click('[data-testid=tasks-scan]');
    const found = await until('the scanned commands', `
      var c = document.querySelector('[data-testid=tasks-candidates]');
      return c && c.textContent.includes('dev.sh') ? c.textContent : null;`, 20000);
    check('the scan lists the project\'s scripts and build files', found.includes('bash ./dev.sh') && found.includes('make build'), found.slice(0, 400));
    await click('[data-testid=tasks-import]');
    const idle = await until('the imported dev server', `var r = (function () { ${devRow} })(); return r && r.status === 'idle' ? r : null;`);
    check('the imported task is listed as not running, its port free', idle.listening === 'no', JSON.stringify(idle));
    await click(`[data-testid=task-run-${idle.id}]`);
    const up = await until('the dev server listening', `var r = (function () { ${devRow} })(); return r && r.listening === 'yes' ? r : null;`, 30000);
    check('the task runs in a terminal tab and its port listens', up.status === 'running' && up.tabs >= 1 && up.alerts.length === 0, JSON.stringify(up));
    await screenshot('tasks_running.png');
    await click(`[data-testid=task-free-port-${idle.id}]`);
    const freed = await until('the port freed', `var r = (function () { ${devRow} })(); return r && r.listening === 'no' ? r : null;`, 20000);
    const notice = await run(`var n = document.querySelector('.tasks-notice'); return n && n.textContent;`);
    check('freeing the port ends the server', /Ended 1 /.test(notice || ''), JSON.stringify({ freed, notice }));
    await click(`[data-testid=task-stop-${idle.id}]`);
    const stopped = await until('the task stopped', `var r = (function () { ${devRow} })(); return r && r.status === 'idle' ? r : null;`, 20000);
    check('stopping the task leaves it idle', stopped.alerts.length === 0, JSON.stringify(stopped));
    await screenshot('tasks_stopped.png');
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
