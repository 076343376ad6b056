// Drives agent orchestration in the real program window through
// WebKitWebDriver, with the official MCP SDK client on the program's
// companion as the orchestrating agent (its session's id in
// BRINVEL_SESSION_ID, as the workbench starts its agents): the orchestrator's
// tab opens, the real Claude Code starts in the project with a first prompt,
// the watcher shows in the window's strip, the finished turn wakes the
// orchestrator (the wake-up is typed into its own terminal), a follow-up
// message reaches Claude Code through its queue, the status tells the tree of
// who started whom, and a key is pressed in the session. Screenshots go to
// the artefact directory.
// Usage: node agent_sessions_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR ENDPOINT_FILE AGENTS_DIR COMPANION
//        ORCHESTRATOR_DIR PROJECT REQUEST_LOG INBOX
// INBOX: the file the orchestrator's terminal keeps what is typed into it in.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checkList, openSession, pageOf, sleep, waitFor, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, endpointFile, agentsDir, companion, orchestratorDir, project, requestLog, inbox] = process.argv.slice(2);
if (!inbox) {
  console.error('usage: agent_sessions_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR ENDPOINT_FILE AGENTS_DIR COMPANION ORCHESTRATOR_DIR PROJECT REQUEST_LOG INBOX');
  process.exit(2);
}
const checks = checkList('agent_sessions');
const check = checks.check;
const wd = webdriverCaller(webdriver);

/** One run of the SDK client as the agent of session `caller`; the data of each call. */
function agent(caller, calls) {
  const endpoint = JSON.parse(fs.readFileSync(endpointFile, 'utf8'));
  const out = JSON.parse(execFileSync('node', [path.join(agentsDir, 'mcp_tools_client.mjs'), 'stdio', companion, endpointFile,
    endpoint.token, JSON.stringify(calls)], { cwd: agentsDir, timeout: 300000, env: { ...process.env, BRINVEL_SESSION_ID: caller } }).toString());
  if (!out.calls) throw new Error(`the SDK client: ${JSON.stringify(out)}`);
  return out.calls.map((c) => (c.isError || c.rpcError ? { failed: c.message ?? c.data } : c.data));
}

async function agentUntil(what, caller, calls, predicate, ms = 300000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = agent(caller, calls);
    if (predicate(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last).slice(0, 2000)}`);
    await sleep(1000);
  }
}

const asked = (text) => {
  try {
    return fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).some((r) => String(r.last ?? '').includes(text));
  } catch {
    return false;
  }
};

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, answerFirstRun, invoke, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await answerFirstRun('not-now');
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await waitFor('the endpoint file', () => {
      try {
        return JSON.parse(fs.readFileSync(endpointFile, 'utf8')).token ? true : null;
      } catch {
        return null;
      }
    });

    // The orchestrating session: a library session whose tab is a shell in its own folder.
    const created = await invoke('create_session', { input: { title: 'Orchestrator', project_path: orchestratorDir, provider_id: 'claude-code' } });
    check('the orchestrator is a session of the library', created.ok, JSON.stringify(created));
    const boss = created.value.id;
    const [opened] = agent(boss, [['open_session', { id: boss }]]);
    check('the agent asks the window to open its own tab', opened.opened === true, JSON.stringify(opened));
    const [alive] = await agentUntil('the orchestrator\'s tab reported', boss, [['get_session_status', { session_ids: [boss] }]],
      ([s]) => s.sessions?.[0]?.state === 'idle');
    check('the window reports the orchestrator\'s open tab; the caller is told it is itself', alive.sessions[0].isYou === true &&
      alive.yourSessionId === boss && alive.snapshotAgeSec !== null, JSON.stringify(alive).slice(0, 600));

    // A Claude Code session in the project with a first prompt whose answer
    // streams until the driver releases it, once it has seen the session
    // running and watched: a busy machine cannot end the turn before that.
    const release = path.join(path.dirname(inbox), 'release-worker');
    const prompt = `slow-until: ${release}`;
    const [started] = agent(boss, [['start_agent_session', { project_path: project, prompt, cli_args: '', title: 'Worker' }]]);
    check('the session is started in the window with the caller\'s agent and no permission flags', started.started === true &&
      started.providerId === 'claude-code' && started.cliArgs === '' && started.mode === 'autorun' && typeof started.sessionId === 'string',
      JSON.stringify(started));
    const child = started.sessionId;
    await agentUntil('the new session running', boss, [['get_session_status', { session_ids: [child] }]],
      ([s]) => s.sessions?.[0]?.state === 'running');
    const [watching] = agent(boss, [['watch_session', { watch_session_ids: [child], label: 'round 1', timeout_min: 10 }]]);
    check('the watcher is registered for the caller itself', watching.watching === true && watching.notifySessionId === boss &&
      watching.notifySessionIdAutoFilled === true && watching.alreadyIdle === null, JSON.stringify(watching));
    const strip = await until('the watched session in the strip', `
      var row = document.querySelector('[data-testid=watched-session][data-session-id="${child}"]');
      var s = document.querySelector('[data-testid=orchestration-strip]');
      return row ? { state: row.dataset.state, text: s.textContent } : null;`);
    check('the window shows the watcher, its batch and the session answering', strip.state === 'running' &&
      strip.text.includes('round 1') && strip.text.includes('Worker'), JSON.stringify(strip));
    await screenshot('agent_sessions_watching.png');
    fs.writeFileSync(release, '');

    // The turn ends: the orchestrator is woken through its own queue.
    const [woken] = await agentUntil('the wake-up', boss, [['get_session_status', { session_ids: [child, boss] }]],
      ([s]) => (s.watcherEvents ?? []).some((e) => e.status === 'idle' && e.sessionId === child));
    const event = woken.watcherEvents.find((e) => e.status === 'idle' && e.sessionId === child);
    check('the finished session wakes the orchestrator, delivered into its queue', event.delivered === true &&
      event.notifySessionId === boss && event.stopReason === 'finished' && woken.watchers.length === 0, JSON.stringify(woken.watcherEvents));
    check('Claude Code was given the prompt', asked(prompt), fs.existsSync(requestLog) ? fs.readFileSync(requestLog, 'utf8').slice(-800) : 'no log');
    const [mine, worker] = [woken.sessions.find((s) => s.sessionId === boss), woken.sessions.find((s) => s.sessionId === child)];
    check('the status tells who started whom', worker.parentSessionId === boss && mine.childSessionIds.includes(child) &&
      worker.state === 'idle', JSON.stringify(woken.sessions));
    const bossTab = await run(`
      var tab = [...document.querySelectorAll('[data-testid^=terminal-tab-]')].find(function (t) { return t.textContent.includes('orchestrator'); });
      return tab ? tab.dataset.testid : null;`);
    check('the orchestrator has its tab', !!bossTab, String(bossTab));
    await click(`[data-testid=${bossTab}]`);
    const typed = await waitFor('the wake-up in the orchestrator\'s terminal', () => {
      const t = fs.existsSync(inbox) ? fs.readFileSync(inbox, 'utf8') : '';
      return t.includes('另外：登记完就停下') ? t : null;
    });
    const lines = typed.split('\n');
    check('the wake-up is typed into the orchestrator\'s terminal whole', lines[0] === `[AGENT-EVENT] status=idle session=${child} stopReason=finished` &&
      lines[1] === 'label=round 1' && lines[2] === 'title=Worker provider=claude-code model=default' &&
      lines.includes('该会话已回到空闲（这一轮跑完了）。请按顺序做：') && /^4\. 重要：watcher 是一次性的/m.test(typed), typed.slice(0, 600));
    await screenshot('agent_sessions_woken.png');

    // A follow-up goes through the worker's queue to Claude Code.
    const [sent] = agent(boss, [['send_to_session', { session_id: child, message: 'now say mango' }]]);
    check('the follow-up is queued without opening a tab', sent.queued === true && sent.autoOpened === false && sent.mode === 'auto',
      JSON.stringify(sent));
    await waitFor('the follow-up at the model', () => (asked('now say mango') ? true : null));
    check('the queued message reached Claude Code', true);

    // A message and a first prompt that start with Claude Code's shell-mode
    // "!" (and its command "/") reach the model as prompts, and run nothing.
    const canary = (name) => path.join(project, name);
    for (const [prefix, name] of [['!', 'CANARY-message'], ['/', 'CANARY-command']]) {
      const message = `${prefix}touch ${canary(name)}`;
      const [queued] = agent(boss, [['send_to_session', { session_id: child, message }]]);
      check(`a message starting with "${prefix}" is queued`, queued.queued === true, JSON.stringify(queued));
      await waitFor(`the "${prefix}" message at the model`, () => (asked(message) ? true : null));
      check(`a message starting with "${prefix}" is a prompt and runs nothing`, !fs.existsSync(canary(name)), canary(name));
    }
    const firstPrompt = `!touch ${canary('CANARY-prompt')}`;
    const [second] = agent(boss, [['start_agent_session', { project_path: project, prompt: firstPrompt, cli_args: '', title: 'Canary' }]]);
    check('a second session is started with a "!" first prompt', second.started === true, JSON.stringify(second));
    await waitFor('the "!" first prompt at the model', () => (asked(firstPrompt) ? true : null));
    check('a first prompt starting with "!" is a prompt and runs nothing', !fs.existsSync(canary('CANARY-prompt')), canary('CANARY-prompt'));
    const [pressed, refused] = agent(boss, [
      ['control_session', { session_id: child, action: 'key', key: ' ESC ' }],
      ['control_session', { session_id: child, action: 'Key' }],
    ]);
    check('a key goes to the session and an unknown action is refused', pressed.sent === true && pressed.key === 'esc' &&
      String(refused.failed ?? '').includes('「Key」不是可选值'), JSON.stringify([pressed, refused]));
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
