// Drives the rotation of API profiles in the real program window through
// WebKitWebDriver. A chat is started and asked a question; the stand-in API
// refuses the active profile's key with a usage-limit error; the chat view
// then switches to the next profile on its own, says so, and resumes the
// session with the resume prompt, which the stand-in answers under the spare
// profile's key. Then the same for a Codex thread on the real app-server: the
// Codex view switches Codex to the next profile, starts the app-server again
// and resumes the thread with the resume prompt. Last the chat's session is
// resumed in a terminal, whose agent's refusal rotates it the same way into a
// new tab. Screenshots go to the artefact directory.
// Usage: node rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG CODEX_REQUEST_LOG
import fs from 'node:fs';
import { checkList, KEY, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, project, requestLog, codexLog] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !project || !requestLog || !codexLog) {
  console.error('usage: rotation_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR PROJECT_DIR REQUEST_LOG CODEX_REQUEST_LOG');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, click, type, answerFirstRun, invoke, screenshot;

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
const untilView = (what, condition, ms) => until(what, `${VIEW_STATE} return (${condition}) ? state : null;`, ms);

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
  await untilView('the new thread', `state.canSend`);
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
  // One limit hit, one switch: the next question in the answered thread goes
  // out under the spare key, and no second switch or resume prompt follows
  // (a switch still pending would run before this turn's answer shows).
  const answers = (st) => st.entries.filter((e) => e.kind !== 'user' && /Hello from the stand-in/.test(e.text)).length;
  const resumePrompts = (st) => st.entries.filter((e) => e.kind === 'user' && /切换到备用额度/.test(e.text)).length;
  await type('.codex-conversation textarea', 'and once more');
  await click('.codex-conversation form button[type=submit]');
  const after = await untilView('the answer to the next question in the resumed thread',
    `state.canSend && state.entries.filter(function (e) { return e.kind !== 'user' && /Hello from the stand-in/.test(e.text); }).length > ${answers(resumed)}`);
  const later = requests(codexLog).slice(sent.length);
  check('the answered thread switches no further: the next question goes out under the spare key alone',
    later.some((r) => r.last.includes('and once more')) && later.every((r) => r.key === 'sk-spare' && !/切换到备用额度/.test(r.last)) &&
      resumePrompts(after) === resumePrompts(resumed) && after.note === resumed.note,
    JSON.stringify({ after, later }));
  await screenshot('codex_rotation_resumed.png');
}

const TERMINALS = `
  var tabs = [...document.querySelectorAll('.terminal-tab-button')];
  var active = document.querySelector('.terminal-tab-button[aria-selected=true]');
  var rows = document.querySelector('.terminal-tabpanel .xterm-rows');
  var note = document.querySelector('[data-testid=terminal-notice-note]');
  var state = { tabs: tabs.map(function (t) { return t.textContent; }), active: active ? active.id : null,
                screen: rows ? rows.textContent : '', note: note ? note.textContent : null };`;
const untilTerminals = (what, condition, ms) => until(what, `${TERMINALS} return (${condition}) ? state : null;`, ms);
const call = async (cmd, args) => {
  const reply = await invoke(cmd, args);
  if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  return reply.value;
};

// The chat's session resumed in a terminal from the session library: the real
// Claude Code runs in the terminal under the used-up profile again; its
// refusal on screen switches to the spare profile, and the session goes on in
// a new tab under it with the resume prompt.
async function terminalRotation() {
  const profiles = await call('list_api_profiles_in_workspace', { workspaceId: 'local', toolId: 'claude-code' });
  const used = profiles.find((p) => p.name === 'used up').id;
  const spare = profiles.find((p) => p.name === 'spare').id;
  await call('switch_api_profile', { id: used });
  await call('mark_profile_available', { profileId: used });
  const config = await call('get_rotation_config', { workspaceId: 'local', toolId: 'claude-code' });
  await call('set_rotation_config', { config: { ...config, resume_prompt: 'Carry on in the terminal.' } });

  // The chat's conversation is in the library as soon as Claude Code has named it.
  await click('[data-testid=rail-item-projects]');
  await until('the chat\'s session in the library, opened', `
    var row = [...document.querySelectorAll('[data-testid=session-row]')].find(function (r) { return /Claude Code/.test(r.textContent); });
    if (!row) return null;
    row.click();
    return true;`);
  await click('[data-testid=reader-resume]');
  await untilTerminals('Claude Code in the terminal, ready for input', `/for shortcuts|\u276f/.test(state.screen)`);
  const firstTab = (await run(`${TERMINALS} return state;`)).active;
  await type('.terminal-tabpanel .xterm-helper-textarea', 'hello from the terminal');
  // The agent has taken the text when it echoes it; Enter then sends it whole.
  await untilTerminals('the typed text in the terminal', `state.screen.includes('hello from the terminal')`);
  await type('.terminal-tabpanel .xterm-helper-textarea', KEY.enter);

  const switched = await untilTerminals('the terminal switched to the spare profile', `state.note && /spare/.test(state.note)`);
  check('the terminal\'s refusal leads to a new tab under the spare profile, the old tab closed',
    switched.active !== firstTab && switched.tabs.length === 1, JSON.stringify(switched));
  await screenshot('terminal_rotation_switched.png');
  const resumed = await untilTerminals('the resumed session answering the resume prompt', `/standin reply:/.test(state.screen)`);
  const sent = requests(requestLog);
  check('the terminal\'s question went out under the used-up key and was refused',
    sent.some((r) => r.key === 'sk-used-up' && r.last.includes('hello from the terminal')), JSON.stringify(sent.slice(-6)));
  check('the session resumed in the terminal under the spare key with the resume prompt, the earlier question kept',
    sent.some((r) => r.key === 'sk-spare' && r.last.includes('Carry on in the terminal.')), JSON.stringify(sent.slice(-6)));
  const log = await call('list_rotation_log', { workspaceId: 'local', toolId: 'claude-code' });
  check('the terminal\'s switch is in the rotation log with its session and the agent\'s error',
    log.some((e) => e.from_profile === used && e.to_profile === spare && e.outcome === 'switched' && e.trigger === 'quota' &&
      e.session_id && /API Error/.test(e.detail || '')), JSON.stringify(log));
  await screenshot('terminal_rotation_resumed.png');
  return resumed;
}

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, answerFirstRun, invoke, screenshot } = pageOf(wd, session, artifactDir));
  try {
    await answerFirstRun();
    await chatRotation();
    await codexRotation();
    await terminalRotation();
  } catch (e) {
    checks.error(e);
    await screenshot('rotation_failure.png').catch(() => {});
    console.log(`     chat state: ${JSON.stringify(await run(`${CHAT_STATE} return state;`).catch((x) => String(x)))}`);
    console.log(`     Codex view state: ${JSON.stringify(await run(`${VIEW_STATE} return state;`).catch((x) => String(x)))}`);
    console.log(`     terminals: ${JSON.stringify(await run(`${TERMINALS} return state;`).catch((x) => String(x)))}`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
