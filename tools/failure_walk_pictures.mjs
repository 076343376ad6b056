// Provokes the same failures in five views of the real program window and
// takes a picture of each as a person sees it: Tasks scanning a folder that
// is not there, Files opening it, Git committing in a repository with no
// identity, Agents installing Codex with an npm that answers "not found", MCP
// listing Claude Code's servers from a .claude.json cut short.
// Run by tools/failure_walk_pictures.sh (which starts Xvfb, the driver and a
// fresh home); not a test: it only takes the pictures.
// Usage: node failure_walk_pictures.mjs WEBDRIVER_URL BRINVEL_BINARY OUT_DIR STAGE LANG MISSING_DIR FRESH_REPO
import { openSession, pageOf, webdriverCaller } from '../tests/e2e/webdriver.mjs';

const [webdriver, binary, outDir, stage, lang, missing, fresh] = process.argv.slice(2);
if (!webdriver || !binary || !outDir || !stage || !['en', 'zh'].includes(lang) || !missing || !fresh) {
  console.error('usage: failure_walk_pictures.mjs WEBDRIVER_URL BRINVEL_BINARY OUT_DIR STAGE en|zh MISSING_DIR FRESH_REPO');
  process.exit(2);
}
const wd = webdriverCaller(webdriver);
const LONG = 180000;

/** The text of the first failure shown in a view, once there is one. */
const alertIn = (view) => `
  var v = document.querySelector('[data-testid=${view}]') || document;
  var a = [...v.querySelectorAll('[role=alert]')].filter(function (e) { return e.textContent.trim(); })[0];
  return a ? a.textContent : null;`;

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, type, screenshot } = pageOf(wd, session, outDir);
  const shown = {};
  const picture = async (view, text) => {
    shown[view] = text;
    // The window paints what the page holds at its next frames: the picture is taken after two.
    await wd('POST', `/session/${session}/execute/async`, {
      script: 'var done = arguments[arguments.length - 1]; requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });',
      args: [],
    });
    await screenshot(`${stage}-${lang}-${view}.png`);
  };
  try {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') ? true : null;`, LONG);
    // The first-run question about the agents' files, where this build asks it.
    const asked = await until('the first-run question', `return document.querySelector('[data-testid=agent-changes-not-now]') ? true : null;`, 15000)
      .catch(() => false);
    if (asked) {
      await click('[data-testid=agent-changes-not-now]');
      await until('the question answered', `return document.querySelector('[data-testid=agent-changes-notice]') ? null : true;`);
    }

    await click('[data-testid=rail-item-tasks]');
    await type('[data-testid=tasks-project]', missing);
    await click('[data-testid=tasks-open]');
    await click('[data-testid=tasks-scan]');
    await picture('tasks', await until('the Tasks view\'s failure', alertIn('tasks-view'), LONG));

    await click('[data-testid=rail-item-files]');
    await type('[data-testid=files-project]', missing);
    await click('[data-testid=files-open]');
    await picture('files', await until('the Files view\'s failure', alertIn('files-view'), LONG));

    await click('[data-testid=rail-item-git]');
    await type('[data-testid=git-project]', fresh);
    await click('[data-testid=git-open]');
    await until('the fresh repository\'s change', `return document.querySelector('[data-testid=git-stage]') ? true : null;`, LONG);
    await click('[data-testid=git-stage]');
    await until('the change staged', `return document.querySelector('[data-testid=git-unstage]') ? true : null;`, LONG);
    await type('[data-testid=git-message]', 'first commit');
    await click('[data-testid=git-commit]');
    await picture('git', await until('the refused commit', `var e = document.querySelector('[data-testid=git-error]'); return e && e.textContent.trim() ? e.textContent : null;`, LONG));

    await click('[data-testid=rail-item-agents]');
    await click('[data-testid=agent-codex-install]');
    const failed = await until('the failed install', `var e = document.querySelector('[data-testid=agent-codex-install-error]'); return e && e.textContent.trim() ? e.textContent : null;`, LONG);
    await run(`document.querySelector('[data-testid=agent-codex-install-box]').scrollIntoView({ block: 'center' }); return true;`);
    await picture('agents', failed);

    await click('[data-testid=rail-item-mcp]');
    await picture('mcp', await until('the MCP view\'s failure', alertIn('mcp-view'), LONG));
  } finally {
    console.log(JSON.stringify({ stage, lang, shown }, null, 1));
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch((e) => {
  console.error(`failure_walk_pictures: ${e.stack || e}`);
  process.exitCode = 1;
});
