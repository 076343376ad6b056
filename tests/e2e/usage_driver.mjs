// Drives the Usage view of the real program window through WebKitWebDriver,
// over the transcripts that the real Claude Code and Codex wrote in
// tests/scripts/usage_real.sh: each agent's totals and models, the heat map,
// and the report preview. Screenshots go to the artefact directory.
// Usage: node usage_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR
import { checkList, openSession, pageOf, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir) {
  console.error('usage: usage_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR');
  process.exit(2);
}
const checks = checkList('usage');
const check = checks.check;
const wd = webdriverCaller(webdriver);

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, answerFirstRun, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await answerFirstRun('not-now');
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    await click('[data-testid=rail-item-usage]');
    const claude = await until('Claude Code\'s figures', `
      var s = document.querySelector('[data-testid=usage-stats]');
      return s && { text: s.textContent, charts: document.querySelectorAll('.usage-chart canvas').length,
        alerts: [...document.querySelectorAll('[data-testid=usage-view] [role=alert]')].map(function (e) { return e.textContent; }) };`);
    // One reply of 12 input and 5 output tokens, priced as Claude Opus 4.5.
    check('the Usage view shows Claude Code\'s own transcript: cost, tokens and model',
      claude.text.includes('$0.0002') && claude.text.includes('Claude Opus 4.5') && claude.alerts.length === 0,
      JSON.stringify(claude));
    check('the day, model and project charts are drawn', claude.charts === 3, JSON.stringify(claude.charts));
    const heat = await run(`return document.querySelectorAll('.usage-heatmap [role=gridcell]').length;`);
    check('the heat map covers half a year of days', heat >= 180, String(heat));
    await screenshot('usage_claude.png');

    await click('.usage-agents button:nth-child(2)');
    const codex = await until('Codex\'s figures', `
      var s = document.querySelector('[data-testid=usage-stats]');
      return s && s.textContent.includes('gpt-5.4') ? s.textContent : null;`);
    check('Codex\'s rollout shows its estimated cost and model', codex.includes('$0.0001') && codex.includes('estimates'), codex);
    await screenshot('usage_codex.png');

    await click('[data-testid=usage-report] button.primary');
    // The Markdown renderer is a chunk of its own: the preview shows the text
    // as it is until it arrives, so wait for the rendered headings. The report
    // is written in the interface's language.
    const report = await until('the report preview', `
      var p = document.querySelector('.usage-report-preview');
      return p && p.querySelector('h1, h2, table') && /AI 使用报告|AI usage report/.test(p.textContent) ? p.textContent : null;`)
      .catch(() => run(`var p = document.querySelector('.usage-report-preview'); return p ? p.textContent : '';`));
    check('the report preview renders the Markdown with today\'s tokens', report.includes('Claude Opus 4.5') && /(输入 Token|Input tokens)\s*12/.test(report), report.slice(0, 400));
    await screenshot('usage_report.png');
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
