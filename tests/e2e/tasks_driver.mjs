// Drives the Tasks view of the real program window through WebKitWebDriver:
// opens the fixture project of tests/scripts/tasks_real.sh, scans it,
// imports what was found, runs its dev server, sees it listening, frees the
// port and stops the task; then an agent, through the official MCP SDK client
// on the window's own endpoint, starts the task by intent and the window
// confirms the started terminal. Screenshots go to the artefact directory.
// Usage: node tasks_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT ENDPOINT_FILE AGENTS_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checkList, openSession, pageOf, waitFor, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, endpointFile, agentsDir] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !endpointFile || !agentsDir) {
  console.error('usage: tasks_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT ENDPOINT_FILE AGENTS_DIR');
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
  const { run, until, click, type, answerFirstRun, invoke, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await answerFirstRun('not-now');
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await click('[data-testid=rail-item-tasks]');
    // Scan before any project is open says what to do first.
    await click('[data-testid=tasks-scan]');
    const early = await until('the word about Scan without a project',
      `var n = document.querySelector('[data-testid=tasks-notice]'); return n && n.textContent;`).catch(() => 'nothing said');
    check('Scan before a project is open says to open one first', /Open a project folder first/.test(early), early);
    await type('[data-testid=tasks-project]', project);
    await click('[data-testid=tasks-open]');
    await click('[data-testid=tasks-scan]');
    const found = await until('the scanned commands', `
      var c = document.querySelector('[data-testid=tasks-candidates]');
      return c && c.textContent.includes('dev.sh') ? c.textContent : null;`);
    check('the scan lists the project\'s scripts and build files', found.includes('bash ./dev.sh') && found.includes('make build'), found.slice(0, 400));
    await click('[data-testid=tasks-import]');
    const idle = await until('the imported dev server', `var r = (function () { ${devRow} })(); return r && r.status === 'idle' ? r : null;`);
    check('the imported task is listed as not running, its port free', idle.listening === 'no', JSON.stringify(idle));
    await click(`[data-testid=task-run-${idle.id}]`);
    const up = await until('the dev server listening', `var r = (function () { ${devRow} })(); return r && r.listening === 'yes' ? r : null;`);
    check('the task runs in a terminal tab and its port listens', up.status === 'running' && up.tabs >= 1 && up.alerts.length === 0, JSON.stringify(up));
    await screenshot('tasks_running.png');
    await click(`[data-testid=task-free-port-${idle.id}]`);
    // The view's own polling may see the port free before the call that freed
    // it has answered and its count is shown: wait for both.
    const freed = await until('the port freed and the count shown', `var r = (function () { ${devRow} })();
      var n = document.querySelector('.tasks-notice');
      return r && r.listening === 'no' && n ? { row: r, notice: n.textContent } : null;`);
    check('freeing the port ends the server', /Ended 1 /.test(freed.notice), JSON.stringify(freed));
    // The server was the task's command: its end is reported with its code,
    // though the task's terminal stays open in a shell.
    const exited = await until('the server\'s end reported', `var r = (function () { ${devRow} })();
      var e = document.querySelector('[data-testid=tasks-ended]');
      return r && r.status !== 'running' && e ? { row: r, ended: e.textContent,
        shown: document.querySelector('[data-testid=task-' + r.id + '] .tasks-status').textContent } : null;`);
    check('the ended server is shown with its exit code, not as running', /^dev\.sh exited with code \d+\.$/.test(exited.ended) &&
      /^Exited with code \d+$/.test(exited.shown), JSON.stringify(exited));
    await run(`document.querySelector('[data-testid=task-${idle.id}]').scrollIntoView({ block: 'center' }); return true;`);
    await screenshot('tasks_exited.png');
    await click(`[data-testid=task-stop-${idle.id}]`);
    const stopped = await until('the task stopped', `var r = (function () { ${devRow} })(); return r && r.status === 'idle' ? r : null;`);
    check('stopping the task leaves it idle', stopped.alerts.length === 0, JSON.stringify(stopped));
    await screenshot('tasks_stopped.png');

    // The project's panel folds to its bar and is pinned above it; both are kept for the project.
    await click('[data-testid=tasks-fold]');
    await click('[data-testid=tasks-pin]');
    const panel = await until('the panel folded and pinned', `
      var l = document.querySelector('[data-testid=tasks-list]'), p = document.querySelector('[data-testid=tasks-pinned]');
      return l && l.hidden && p ? p.textContent : null;`);
    const kept = await invoke('get_project_task_ui_state', { projectPath: project });
    check('folding and pinning the panel are kept for the project', kept.ok && kept.value.isFolded && kept.value.isPinned &&
      panel.includes(path.basename(project)), JSON.stringify({ kept, panel }));
    await screenshot('tasks_folded.png');
    await click('[data-testid=tasks-fold]');
    await until('the panel unfolded', `var l = document.querySelector('[data-testid=tasks-list]'); return l && !l.hidden ? true : null;`);
    const output = await invoke('resolve_task_artifact_dir', { taskId: Number(idle.id) });
    check('the output folder of a script task without a build is the project folder', output.ok && output.value.path === project &&
      output.value.found === false, JSON.stringify(output));

    // An agent asks for the dev server by intent; the window starts it and confirms.
    const endpoint = await waitFor('the endpoint file', () => {
      try {
        const e = JSON.parse(fs.readFileSync(endpointFile, 'utf8'));
        return e.mcpUrl && e.token ? e : null;
      } catch {
        return null;
      }
    });
    const calls = JSON.stringify([['resolve_and_start_task', { project_path: project, intent: 'dev.sh' }]]);
    const out = JSON.parse(execFileSync('node', [path.join(agentsDir, 'mcp_tools_client.mjs'), 'http', endpoint.mcpUrl, endpoint.token, calls],
      { cwd: agentsDir, timeout: 60000 }).toString());
    const started = out.calls?.[0]?.data;
    check('the agent\'s start by intent is confirmed by the window', started?.status === 'started' && started.started === true &&
      typeof started.pid === 'number' && started.task?.name === 'dev.sh', JSON.stringify(out.calls ?? out));
    const again = await until('the agent\'s task running', `var r = (function () { ${devRow} })(); return r && r.listening === 'yes' ? r : null;`);
    check('the window shows the agent\'s task running and listening', again.status === 'running', JSON.stringify(again));
    await click(`[data-testid=task-stop-${idle.id}]`);
    await until('the agent\'s task stopped', `var r = (function () { ${devRow} })(); return r && r.status === 'idle' ? r : null;`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
