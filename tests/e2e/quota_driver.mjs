// Drives the Quota page in the real program window through WebKitWebDriver:
// opens the page from the rail, refreshes every account, and reads each
// account's card: its meters with their used share and reset time, and the
// outcome of its last probe. Screenshots go to the artefact directory.
// Usage: node quota_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR MINIMAX_PROFILE_ID
import { checkList, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, minimaxId] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !minimaxId) {
  console.error('usage: quota_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR MINIMAX_PROFILE_ID');
  process.exit(2);
}

const checks = checkList();
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, click, answerFirstRun, screenshot;

const PAGE = `
  var view = document.querySelector('[data-testid=quota-view]');
  if (!view) return null;
  var state = {
    status: (view.querySelector('[role=status]') || {}).textContent || null,
    alerts: [...view.querySelectorAll('[role=alert]')].map(function (a) { return a.textContent; }),
    accounts: [...view.querySelectorAll('[data-testid=quota-account]')].map(function (a) {
      return { key: a.dataset.account,
               probe: (a.querySelector('[data-testid=quota-probe]') || {}).textContent,
               meters: [...a.querySelectorAll('[data-testid=quota-meter]')].map(function (m) {
                 var bar = m.querySelector('[role=meter]');
                 return { id: m.dataset.meter, used: bar ? Number(bar.getAttribute('aria-valuenow')) : null, text: m.textContent };
               }) };
    })
  };`;

const WANT = {
  'claude-code:claude@example.org': { 'claude:5h': 37, 'claude:7d': 12 },
  'codex:codex@example.org': { 'codex:5h': 42 },
  'grok:grok@example.org': { 'grok:weekly': 43 },
  'kimi-code:kimi-user-7': { 'kimi:usage': 25 },
  [`minimax:profile:${minimaxId}`]: { 'mm:MiniMax-M2:interval': 20 },
  'opencode:zen/go': { 'oc:weekly': 31 },
};

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, answerFirstRun, screenshot } = pageOf(wd, session, artifactDir));
  try {
    await answerFirstRun();
    await click('[data-testid=rail-item-quota]');
    await until('the Quota page', `${PAGE} return state;`);
    await click('[data-testid=quota-refresh-all]');
    const done = await until('every account refreshed', `${PAGE} return state.status && /Refreshed/.test(state.status) ? state : null;`);
    check('the refresh of every account from the page probes all six accounts', /Refreshed 6 account/.test(done.status) && done.alerts.length === 0,
      JSON.stringify({ status: done.status, alerts: done.alerts }));
    const shown = await until('the cards with meters', `${PAGE} return state.accounts.length >= 6 ? state : null;`);
    for (const [key, meters] of Object.entries(WANT)) {
      const card = shown.accounts.find((a) => a.key === key);
      const ok = card && /succeeded/.test(card.probe) &&
        Object.entries(meters).every(([id, used]) => card.meters.some((m) => m.id === id && m.used === used && /Resets|used/.test(m.text)));
      check(`the card of ${key} shows its meters and a successful probe`, ok, JSON.stringify(card));
    }
    await screenshot('quota_page.png');
  } catch (e) {
    checks.error(e);
    await screenshot('quota_failure.png').catch(() => {});
    console.log(`     page: ${JSON.stringify(await run(`${PAGE} return state;`).catch((x) => String(x)))}`);
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
