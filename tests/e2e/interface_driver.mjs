// Drives the built interface in the real program window through
// WebKitWebDriver, the way a person meets it on a first start: the language
// taken from the system locale, the Agents view, the agents' existing
// conversations offered and imported, a search hit opening its message, the
// bottom panel resized by its edge, Ctrl+K reaching the shell in a
// terminal, and a chosen quit that asks while the shell runs. Screenshots go to the artefact directory.
// Usage: node interface_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR LANGUAGE(en|zh) PROGRAM_HOME
// The program's HOME holds the Claude Code conversations that
// e2e_window.sh laid out (only read in the English run).
import fs from 'node:fs';
import path from 'node:path';
import { checkList, KEY, openSession, pageOf, sleep, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, language, home] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !['en', 'zh'].includes(language) || !home) {
  console.error('usage: interface_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR en|zh PROGRAM_HOME');
  process.exit(2);
}

const checks = checkList(language);
const check = checks.check;
const wd = webdriverCaller(webdriver);
let session, run, until, element, click, type, invoke, screenshot;

const HAN = /[\u4e00-\u9fff]/;

async function firstStart() {
  const shown = await until('the interface', `
    if (!document.querySelector('[data-testid=app-ready]')) return null;
    var rail = document.querySelector('[data-testid=rail-item-projects]');
    return rail && { lang: document.documentElement.lang, projects: rail.textContent,
      railText: document.querySelector('nav.rail').textContent,
      later: [...document.querySelectorAll('[data-testid^=rail-later-]')].map((e) => e.getAttribute('data-testid')),
      emoji: /[\\u{1F300}-\\u{1FAFF}\\u{2600}-\\u{27BF}]/u.test(document.body.textContent),
      svgIcons: document.querySelectorAll('nav.rail svg').length };`);
  if (language === 'en') {
    check('with no stored choice, LANG=en_US.UTF-8 opens in English',
      shown.lang === 'en' && shown.projects.includes('Projects and sessions') && !HAN.test(shown.railText), JSON.stringify(shown));
  } else {
    check('with no stored choice, LANG=zh_CN.UTF-8 opens in Chinese',
      shown.lang === 'zh-CN' && shown.projects.includes('项目与会话'), JSON.stringify(shown));
  }
  // Every view is built and the real back end answers all their commands: no "later" badge anywhere.
  check('no view carries a "later" badge', shown.later.length === 0, JSON.stringify(shown));
  check('the rail draws SVG icons and the page shows no emoji', shown.svgIcons >= 15 && !shown.emoji, JSON.stringify(shown));
  const groups = await run(`return [...document.querySelectorAll('nav.rail [data-testid^=rail-group-toggle-]')].map(function (b) {
    return b.dataset.testid.replace('rail-group-toggle-', ''); });`);
  check('the rail groups the views as the work goes, each group foldable',
    JSON.stringify(groups) === JSON.stringify(['work', 'agents', 'configure', 'connections', 'program']), JSON.stringify(groups));
  await sleep(300);
  await screenshot(`e2e_first_start_${language}.png`);
}

// Claude Code's files the first-run notice names: none is touched before the answer.
const claudeSettings = path.join(home, '.claude', 'settings.json');
const claudeJson = path.join(home, '.claude.json');
const statuslineContext = path.join(home, '.claude', '.statusline-context.json');
const untouched = () => !fs.existsSync(claudeSettings) && !fs.existsSync(claudeJson) && !fs.existsSync(statuslineContext);

async function agentChangesNotice() {
  const notice = await until('the first-run notice about the agents\' files', `
    var n = document.querySelector('[data-testid=agent-changes-notice]');
    return n && { text: n.textContent, rows: n.querySelectorAll('tbody tr').length };`);
  check('on the first start the notice lists Claude Code\'s files and what changes in them, before any write',
    notice.rows >= 5 && notice.text.includes('skipDangerousModePermissionPrompt') && notice.text.includes(claudeSettings) &&
      untouched(), JSON.stringify({ rows: notice.rows, untouched: untouched() }));
  // A list longer than its box shows a scroll bar, so no row hides unseen.
  const box = await run(`var l = document.querySelector('.agent-changes-list');
    return { scroll: l.scrollHeight, client: l.clientHeight, bar: l.offsetWidth - l.clientWidth };`);
  check('the notice\'s list shows a scroll bar when its rows do not fit', box.scroll <= box.client || box.bar > 0, JSON.stringify(box));
  await screenshot(`e2e_agent_changes_notice_${language}.png`);
  // English: the person allows; Chinese: not now.
  const allow = language === 'en';
  await click(allow ? '[data-testid=agent-changes-allow]' : '[data-testid=agent-changes-not-now]');
  await until('the notice answered', `return document.querySelector('[data-testid=agent-changes-notice]') ? null : true;`);
  if (allow) {
    const written = fs.existsSync(claudeSettings) ? fs.readFileSync(claudeSettings, 'utf8') : '';
    check('Allow writes the listed settings at once', /"skipDangerousModePermissionPrompt": true/.test(written) &&
      /brinvel-claude-session-recorder/.test(written), written.slice(0, 400));
  } else {
    check('Not now writes nothing', untouched(), String(untouched()));
  }
}

async function agentsView() {
  await click('[data-testid=rail-item-agents]');
  const cards = await until('every agent card to finish looking up its path', `
    var paths = [...document.querySelectorAll('[data-testid$=-path]')].filter(function (e) { return /^agent-/.test(e.dataset.testid); });
    if (paths.length < 9) return null;
    var waiting = paths.filter(function (e) { return e.textContent === 'Looking…'; }).length;
    return waiting ? null : { cards: paths.length, texts: paths.map(function (e) { return e.textContent; }) };`);
  const view = await run(`var v = document.querySelector('[data-testid=view-agents]');
    return { alerts: [...v.querySelectorAll('[role=alert]')].map(function (e) { return e.textContent; }), text: v.textContent };`);
  check('the Agents view answers every path lookup', cards.cards === 9, JSON.stringify(cards));
  // Claude Code lies only on the PATH the program was started with.
  const launched = process.env.BRINVEL_E2E_LAUNCH_PATH_AGENT;
  const claude = await run(`return { state: document.querySelector('[data-testid=agent-claude-code-state]').textContent,
    path: document.querySelector('[data-testid=agent-claude-code-path]').textContent };`);
  check('an agent found only on the launch PATH is installed, at that path',
    !!launched && claude.path === launched && !/Not installed/.test(claude.state), JSON.stringify({ launched, claude }));
  check('the Agents view shows no error text', view.alerts.length === 0 && !/state not managed|invalid args/.test(view.text),
    JSON.stringify(view.alerts));
  await screenshot('e2e_agents.png');
}

async function conversations() {
  await click('[data-testid=rail-item-projects]');
  const banner = await until('the offer of the agents\' conversations',
    `var b = document.querySelector('[data-testid=outside-banner]'); return b && b.textContent;`);
  // Two Claude Code conversations and the one Codex had in the terminal.
  check('the three existing conversations are offered at the top of the list',
    /3 conversations/.test(banner), banner);
  await click('[data-testid=outside-import]');
  const listed = await until('the imported conversations in the list', `
    var rows = [...document.querySelectorAll('[data-testid=session-row]')].map(function (r) { return r.textContent; });
    return rows.length === 3 && !document.querySelector('[data-testid=outside-banner]') ? rows : null;`);
  check('one click imports them: listed by title with agent and age, the offer gone',
    listed.some((r) => r.includes('Why does the checkout total round wrongly?')) &&
      listed.filter((r) => r.includes('Claude Code')).length === 2 && listed.some((r) => r.includes('Codex')) &&
      listed.every((r) => !/\d{9,}|T\d\d:\d\d/.test(r)), JSON.stringify(listed));

  await type('[data-testid=sessions-search]', `rounding${KEY.enter}`);
  await until('a search hit', `return document.querySelector('[data-testid=search-hit]') && true;`);
  const hitText = await run(`return document.querySelector('[data-testid=search-hit]').textContent;`);
  check('the hit names its conversation by title', hitText.includes('Why does the checkout total round wrongly?'), hitText);
  await click('[data-testid=search-hit] button');
  // The Markdown renderer is its own chunk: the message shows as plain text
  // until it arrives, so wait for the rendered form and report what shows if
  // it never comes.
  const readHit = (rendered) => `
    var hit = document.querySelector('[data-testid=session-reader] [data-testid=chat-hit]');
    if (!hit${rendered ? " || !hit.querySelector('[data-testid=markdown] strong')" : ''}) return null;
    return { text: hit.textContent, code: !!hit.querySelector('pre code .hljs-built_in, pre code .hljs-keyword, pre code span'),
      bold: hit.querySelector('[data-testid=markdown] strong') && hit.querySelector('[data-testid=markdown] strong').textContent,
      alerts: document.querySelectorAll('[data-testid=sessions-view] [role=alert]').length };`;
  await until('the reader at the matched message', readHit(false));
  const opened = await until('the matched message rendered', readHit(true)).catch(() => run(readHit(false)));
  check('a search hit opens its conversation with the matched message marked and its Markdown rendered',
    opened.text.includes('happens before the discount') && opened.bold === 'rounding' && opened.code && opened.alerts === 0,
    JSON.stringify(opened));
  await screenshot('e2e_search_hit.png');
}

async function terminalAndPanel() {
  await click('[data-testid=terminal-new-docked]');
  // The dialog checks the directory before it lets a shell start: the offered
  // home directory passes, one that is not there is said beside the field.
  const openState = `var b = document.querySelector('[data-testid=new-terminal-open]');
    var p = document.querySelector('[data-testid=new-terminal-problem]');`;
  await until('the offered home directory, checked', `${openState} return b && !b.disabled && !p ? true : null;`);
  const offered = await until('the home directory in the field',
    `var v = document.querySelector('[data-testid=new-terminal-dir]').value; return v !== '' ? v : null;`).catch(() => '');
  check('the dialog offers the home directory', offered === home, offered);
  await screenshot('e2e_new_terminal_home.png');
  const missing = '/no-such-dir';
  await type('[data-testid=new-terminal-dir]', missing);
  // The check runs as the keys arrive: wait for the refusal of the whole text,
  // not of a prefix typed so far.
  const refused = await until('the missing directory refused',
    `${openState} return b.disabled && p && p.textContent.includes(${JSON.stringify(missing)}) ? p.textContent : null;`)
    .catch(() => run(`var p = document.querySelector("[data-testid=new-terminal-problem]"); return p ? p.textContent : "";`));
  check('a directory that is not there is said beside the field and Open stays off',
    refused.includes(missing) && !/os error/.test(refused), refused);
  await screenshot('e2e_new_terminal_missing_dir.png');
  await type('[data-testid=new-terminal-dir]', KEY.backspace.repeat(missing.length));
  await until('the home directory again', `${openState} return b && !b.disabled && !p ? true : null;`);
  // "~" stands for the home directory, as in a shell.
  await type('[data-testid=new-terminal-dir]', KEY.backspace.repeat(home.length) + '~');
  const tilde = await until('"~" checked', `${openState} return b && !b.disabled && !p ? true : null;`).then(() => true, () => false);
  check('"~" is accepted as the home directory', tilde, String(tilde));
  await click('[data-testid=new-terminal-open]');
  await until('a running shell', `
    var host = document.querySelector('[data-testid=bottom-panel] .xterm-rows');
    return host && /\\$|#/.test(host.textContent) ? true : null;`);
  const focused = await until('the keyboard in the new shell', `var a = document.activeElement;
    return a && a.classList.contains('xterm-helper-textarea') ? true : null;`).catch(() => false);
  check('a new terminal takes the keyboard focus', focused === true, String(focused));

  // Ctrl+K in the shell: the typed line is killed (readline's kill-line),
  // so only the command typed after it runs; the palette stays shut.
  const input = '[data-testid=bottom-panel] .xterm-helper-textarea';
  await type(input, `echo killed-text${KEY.home}${KEY.ctrl}k${KEY.ctrl}echo survived-$((6*7))${KEY.enter}`);
  const shell = await until('the shell output', `
    var t = document.querySelector('[data-testid=bottom-panel] .xterm-rows').textContent;
    return t.indexOf('survived-42') >= 0 ? { text: t, palette: !!document.querySelector('[data-testid=palette]') } : null;`);
  check('Ctrl+K inside a terminal reaches the shell (kill-line) and opens no palette',
    !shell.text.includes('killed-text') && !shell.palette,
    JSON.stringify(shell).slice(0, 600));
  await type(input, `${KEY.ctrl}${KEY.shift}p${KEY.shift}${KEY.ctrl}`);
  const palette = await until('the palette', `var p = document.querySelector('[data-testid=palette-hint]'); return p && p.textContent;`);
  check('Ctrl+Shift+P opens the palette from inside the terminal, and its hint says so', palette.includes('Ctrl+Shift+P'), palette);
  await type('[data-testid=palette-input]', KEY.escape);

  // Find in the output: a word scrolled out of sight is found, marked and
  // scrolled to; a word that is nowhere says "No match".
  await type(input, `echo needle-$((40+2)); seq 1 400${KEY.enter}`);
  const rows = `document.querySelector('[data-testid=bottom-panel] .xterm-rows').textContent`;
  await until('the long output', `var t = ${rows}; return t.includes('399') && t.includes('400') && !t.includes('needle-42') ? true : null;`);
  await type(input, `${KEY.ctrl}${KEY.shift}f${KEY.shift}${KEY.ctrl}`);
  await until('the find bar', `return document.querySelector('[data-testid=terminal-find-input]') && true;`);
  await type('[data-testid=terminal-find-input]', 'needle-42');
  const found = await until('the match in sight', `var t = ${rows};
    var marked = document.querySelector('[data-testid=bottom-panel] .xterm-find-result-decoration');
    return t.includes('needle-42') && marked ? { none: !!document.querySelector('[data-testid=terminal-find-none]') } : null;`)
    .catch(() => run(`return { text: ${rows}.slice(-300), none: !!document.querySelector('[data-testid=terminal-find-none]'),
      marked: !!document.querySelector('[data-testid=bottom-panel] .xterm-find-result-decoration') };`));
  check('Ctrl+Shift+F finds a word scrolled out of sight: scrolled to and marked', found.none === false && !('text' in found),
    JSON.stringify(found));
  await screenshot('e2e_terminal_find.png');
  await type('[data-testid=terminal-find-input]', KEY.backspace.repeat('needle-42'.length) + 'absent-word-q');
  const none = await until('"No match"', `var n = document.querySelector('[data-testid=terminal-find-none]'); return n && n.textContent;`)
    .catch(() => 'nothing said');
  check('a word that is nowhere in the output says "No match"', none === 'No match', none);
  await type('[data-testid=terminal-find-input]', KEY.escape);
  await until('the find bar closed', `return document.querySelector('[data-testid=terminal-find]') ? null : true;`);

  // A double click on the tab opens its name in place, and the keys go there
  // at once (nobody clicks into the field), the old name selected to be typed
  // over: a Chinese name and Enter rename the tab (and the old name, typed the
  // same way, puts it back: the English views show no Chinese of their own).
  const tabName = 'document.querySelector(\'[data-testid=bottom-panel] .terminal-tab-button\').textContent';
  const oldName = await run(`return ${tabName};`);
  const renameByKeys = async (name) => {
    const tabButton = await element('[data-testid=bottom-panel] .terminal-tab-button');
    await wd('POST', `/session/${session}/actions`, {
      actions: [{
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': tabButton }, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
          { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
        ],
      }],
    });
    await wd('DELETE', `/session/${session}/actions`).catch(() => {});
    const field = await until('the tab\'s name in place', `var f = document.querySelector('[data-testid=terminal-tab-rename]');
      return f ? { focused: document.activeElement === f, start: f.selectionStart, end: f.selectionEnd, length: f.value.length } : null;`)
      .catch(() => null);
    const keys = [...name, KEY.enter].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await wd('POST', `/session/${session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
    await wd('DELETE', `/session/${session}/actions`).catch(() => {});
    const shown = await until('the tab renamed', `return document.querySelector('[data-testid=terminal-tab-rename]') ? null : ${tabName};`)
      .catch(() => null);
    return { field, shown };
  };
  const newName = '构建 shell';
  const renamed = await renameByKeys(newName);
  check('a double click on a terminal tab puts the keys in its name, the name selected',
    renamed.field && renamed.field.focused && renamed.field.start === 0 && renamed.field.end === renamed.field.length &&
      renamed.field.length > 0, JSON.stringify(renamed.field));
  check('the tab takes the Chinese name typed into it', renamed.shown !== null && renamed.shown.includes(newName), String(renamed.shown));
  const back = await renameByKeys(oldName);
  check('the tab takes its old name back the same way', back.shown === oldName, JSON.stringify({ oldName, back: back.shown }));

  // The bottom panel's top edge, dragged 150 px up.
  const before = await run(`return document.querySelector('[data-testid=bottom-panel]').getBoundingClientRect().height;`);
  const handle = await element('[data-testid=bottom-panel-resize]');
  const origin = { 'element-6066-11e4-a52e-4f735466cecf': handle };
  await wd('POST', `/session/${session}/actions`, {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', duration: 0, origin, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', duration: 100, origin: 'pointer', x: 0, y: -75 },
        { type: 'pointerMove', duration: 100, origin: 'pointer', x: 0, y: -75 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await wd('DELETE', `/session/${session}/actions`).catch(() => {});
  const after = await run(`return { height: document.querySelector('[data-testid=bottom-panel]').getBoundingClientRect().height,
    kept: localStorage.getItem('bottom-panel-height'), selected: String(window.getSelection()) };`);
  check('dragging the bottom panel\'s edge resizes it, keeps the height and selects no text',
    Math.abs(after.height - before - 150) <= 4 && Number(after.kept) === Math.round(after.height) && after.selected === '',
    JSON.stringify({ before, after }));
  await screenshot('e2e_terminal_panel.png');

  // Quitting is the user's choice (the close behaviour "quit"), but a shell
  // runs: the window asks once, naming it, and Back keeps everything.
  const quitSet = await invoke('set_setting', { key: 'app.closeBehavior', value: 'quit' });
  check('the close behaviour "quit" is saved', quitSet.ok, JSON.stringify(quitSet));
  await click('[data-testid=titlebar-close]');
  const asked = await until('the quit question', `var l = document.querySelector('[data-testid=close-dialog-running]');
    return l ? { items: l.querySelectorAll('li').length, hide: !!document.querySelector('[data-testid=close-dialog-hide]') } : null;`)
    .catch(() => null);
  check('a chosen quit asks first while a shell runs, naming it', asked && asked.items === 1 && !asked.hide, JSON.stringify(asked));
  await screenshot('e2e_quit_asks_while_shells_run.png');
  await click('[data-testid=close-dialog-back]');
  const kept = await until('the question answered', `return document.querySelector('[data-testid=close-dialog]') ? null :
    !!document.querySelector('[data-testid=bottom-panel] .xterm-rows');`).catch(() => false);
  check('Back keeps the program and its shell', kept === true, String(kept));
  const askSet = await invoke('set_setting', { key: 'app.closeBehavior', value: 'ask' });
  check('the close behaviour "ask" is saved again', askSet.ok, JSON.stringify(askSet));
}

// Every view of the rail, in the one form style, with a screenshot each; in
// English no back-end text may reach a view untranslated: the text of each
// view holds no Chinese but in places that say they are Chinese (lang="zh…",
// a language's own name); a failure is said once, in English. In Chinese no
// sentence of the program's own is left in English.
async function viewsOfTheDay() {
  const inner = { profiles: 'profiles-view', mcp: 'mcp-view', chat: 'chat-view', codex: 'codex-chat',
    statusline: 'statusline-view', proxies: 'proxies-view', sync: 'sync-view' };
  const ids = await run(`return [...document.querySelectorAll('nav.rail [data-testid^=rail-item-]')].map(function (b) {
    return b.dataset.testid.replace('rail-item-', ''); });`);
  check('the rail lists every view', ids.length >= 25, JSON.stringify(ids));
  const leaks = [];
  const lightBoxes = [];
  for (const id of ids) {
    // The rail scrolls: the item is brought into view before the click.
    await run(`var r = document.querySelector('[data-testid=rail-item-${id}]'); if (r) r.scrollIntoView({ block: 'center' });`);
    await click(`[data-testid=rail-item-${id}]`);
    const wanted = inner[id];
    const shown = await until(`the ${id} view`, `
      var v = document.querySelector('[data-testid=view-${id}]');
      // A view's code is fetched when it is first shown: wait until it is no longer loading.
      if (!v || v.querySelector('[data-testid=view-loading]')) return null;
      if (${wanted ? `!v.querySelector('[data-testid=${wanted}]')` : 'false'} && !v.querySelector('[data-testid=view-load-failed]')) return null;
      return { text: v.textContent, failed: !!v.querySelector('[data-testid=view-load-failed]') };`);
    check(`the ${id} view's code arrives from the program`, !shown.failed, shown.text.slice(0, 300));
    check(`the ${id} view opens without internal texts`, !/state not managed|invalid args|undefined|\[object Object\]/.test(shown.text),
      shown.text.slice(0, 300));
    // What the view's own first requests answer arrives after it opens: read
    // once its text has stayed the same over several looks.
    await until(`the ${id} view settled`, `
      var v = document.querySelector('[data-testid=view-${id}]');
      var text = v ? v.textContent : '';
      var seen = window.__settle || (window.__settle = { text: null, looks: 0 });
      seen.looks = seen.text === text ? seen.looks + 1 : 0;
      seen.text = text;
      return seen.looks >= 5 ? true : null;`);
    if (language === 'en') {
      const chinese = await run(`var v = document.querySelector('[data-testid=view-${id}]');
        var lines = [];
        function look(node, text) {
          var own = node.closest('[lang]');
          if (own && !/^en/.test(own.getAttribute('lang'))) return;
          text.split('\\n').forEach(function (l) {
            if (/[\\u4e00-\\u9fff]/.test(l)) lines.push(l.slice(0, 160));
          });
        }
        var walk = document.createTreeWalker(v, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) look(walk.currentNode.parentElement, walk.currentNode.nodeValue);
        v.querySelectorAll('input, textarea').forEach(function (e) { look(e, (e.value || '') + '\\n' + (e.placeholder || '')); });
        return lines;`);
      if (chinese.length > 0) leaks.push(`${id}: ${chinese.slice(0, 5).join(' | ')}`);
    } else {
      // In Chinese no sentence of the program's may stay English: a line of
      // four or more English words and no Chinese, outside what is someone
      // else's text (code, a terminal, a conversation, a place marked English).
      const english = await run(`var v = document.querySelector('[data-testid=view-${id}]');
        var lines = [];
        var theirs = 'code, pre, kbd, samp, textarea, .xterm, .chat-message, .markdown, [translate=no], [lang^=en]';
        var walk = document.createTreeWalker(v, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) {
          var node = walk.currentNode, parent = node.parentElement;
          if (!parent || parent.closest(theirs)) continue;
          node.nodeValue.split('\\n').forEach(function (l) {
            if (/[\\u4e00-\\u9fff]/.test(l)) return;
            if (/(?:^|[\\s(])[A-Za-z][a-z']+(?:[ ,]+[A-Za-z][a-z']*){3,}/.test(l)) lines.push(l.trim().slice(0, 160));
          });
        }
        return lines;`);
      if (english.length > 0) leaks.push(`${id}: ${english.slice(0, 5).join(' | ')}`);
    }
    // Check boxes are drawn in the dark theme's colours, not the engine's light ones.
    const light = await run(`var b = document.querySelector('[data-testid=view-${id}] input[type=checkbox]:not(:checked)');
      if (!b) return null;
      var s = getComputedStyle(b);
      var native = (s.webkitAppearance || s.appearance) !== 'none';
      return native || /^rgb\\(2[3-5]\\d, 2[3-5]\\d, 2[3-5]\\d\\)$/.test(s.backgroundColor) ? s.backgroundColor + (native ? ' native' : '') : null;`);
    if (light) lightBoxes.push(`${id}: ${light}`);
    await screenshot(`e2e_view_${id}_${language}.png`);
  }
  check('check boxes follow the dark theme in every view', lightBoxes.length === 0, lightBoxes.join(', '));
  if (language === 'en') check('no view of the English interface shows a Chinese text', leaks.length === 0, leaks.join('\n'));
  else check('no view of the Chinese interface shows an English sentence of its own', leaks.length === 0, leaks.join('\n'));
}

async function chatAsThisUser() {
  await click('[data-testid=rail-item-chat]');
  const root = process.getuid && process.getuid() === 0 && process.env.IS_SANDBOX !== '1';
  const controls = `var m = document.querySelector('[data-testid=chat-mode]');
    var s = m && { options: [...m.querySelectorAll('option')].map(function (o) { return o.value; }),
      note: !!document.querySelector('[data-testid=chat-skip-refused]') };`;
  // The answer about root comes after the view: wait for it, then read what shows.
  await until('the chat controls as this user',
    `${controls} return s && (${root ? 's.note' : '!s.note'}) ? s : null;`).catch(() => null);
  const state = await run(`${controls} return s;`);
  check(root ? 'as root the chat offers no skipping mode and says why' : 'as a normal user the chat offers the skipping mode',
    root ? state.note && !state.options.includes('bypassPermissions') : !state.note && state.options.includes('bypassPermissions'),
    JSON.stringify(state));
  await screenshot(`e2e_chat_controls_${root ? 'root' : 'user'}.png`);
  // The composer spans the view: the message field is wide and a few lines high, the image field readable.
  const composer = await run(`var c = document.querySelector('[data-testid=chat-compose]');
    var i = document.querySelector('[data-testid=chat-input]'), p = document.querySelector('[data-testid=chat-image-path]');
    if (!c || !i || !p) return null;
    return { compose: c.getBoundingClientRect().width, input: i.getBoundingClientRect().width, inputHeight: i.getBoundingClientRect().height,
      path: p.getBoundingClientRect().width };`);
  // The composer shows with a conversation; a first start without one has none to measure.
  if (composer) {
    check('the chat composer spans the view with a field of several lines and a readable image field',
      composer.input >= composer.compose * 0.9 && composer.inputHeight >= 80 && composer.path >= 240, JSON.stringify(composer));
    await run(`var i = document.querySelector('[data-testid=chat-input]'); if (i) i.scrollIntoView({ block: 'center' });`);
    await screenshot('e2e_chat_composer.png');
  } else {
    console.log('note [en] the chat shows no composer before a conversation starts: its size is not measured here');
  }
}

// Claude Code lies only in npm's user prefix, where the Agents view installs
// when the global prefix is not the user's, and not on the PATH the program
// was started with: the Agents view finds it there, and "Launch in a
// project" starts it in a tab, which finds it as well.
async function launchFromUserPrefix() {
  await click('[data-testid=rail-item-agents]');
  const path = `var p = document.querySelector('[data-testid=agent-claude-code-path]'); return p ? p.textContent : '';`;
  const found = await until('Claude Code found in the user prefix', `var t = (function () { ${path} })();
    return /\\.npm-global\\/bin\\/claude$/.test(t) ? t : null;`).catch(() => run(path));
  check('the Agents view finds an agent in npm\'s user prefix', /\.npm-global\/bin\/claude$/.test(found), found);
  await click('[data-testid=agent-claude-code-launch]');
  await until('the launch dialog with a folder', `var f = document.querySelector('#launch-dir'); return f && f.value !== '' ? true : null;`);
  await click('[data-testid=launch-start]');
  const tab = `var e = document.querySelector('[data-testid=launch-error]');
    var b = [...document.querySelectorAll('.terminal-tab-button')].find(function (x) { return /Claude Code/.test(x.textContent); });
    var notes = [...document.querySelectorAll('[data-testid^=terminal-notice-]')].map(function (n) { return n.textContent; });
    return { error: e ? e.textContent : null, tab: b ? b.className : null, notes: notes };`;
  const started = await until('the agent started in its tab', `var r = (function () { ${tab} })();
    return r.error || r.notes.length || (r.tab && !/status-starting/.test(r.tab)) ? r : null;`).catch(() => run(tab));
  check('"Launch in a project" starts the agent the Agents view found in a tab',
    !started.error && started.notes.length === 0 && /status-running/.test(started.tab || ''), JSON.stringify(started));
  await screenshot('e2e_launch_from_user_prefix.png');
  await run(`var b = [...document.querySelectorAll('.terminal-tab-button')].find(function (x) { return /Claude Code/.test(x.textContent); });
    var c = b && b.parentElement.querySelector('.terminal-tab-close'); if (c) c.click(); return true;`);
  await until('the agent\'s tab closed', `return [...document.querySelectorAll('.terminal-tab-button')].some(function (x) {
    return /Claude Code/.test(x.textContent); }) ? null : true;`).catch(() => false);
}

// A shell in the Chinese interface: Latin text keeps the monospace grid.
async function terminalInChinese() {
  await click('[data-testid=terminal-new-docked]');
  // Open is on while the empty field's check has answered and the home
  // directory has not yet come: a click then lands while the home is being
  // checked and is ignored. Wait for the home in the field, checked.
  await until('the offered home directory, checked', `var b = document.querySelector('[data-testid=new-terminal-open]');
    var f = document.querySelector('[data-testid=new-terminal-dir]');
    return b && !b.disabled && f && f.value !== '' && !document.querySelector('[data-testid=new-terminal-problem]') ? true : null;`);
  await click('[data-testid=new-terminal-open]');
  await until('a running shell', `
    var host = document.querySelector('[data-testid=bottom-panel] .xterm-rows');
    return host && /\\$|#/.test(host.textContent) ? true : null;`)
    .catch(async (e) => {
      await screenshot('e2e_terminal_zh_not_running.png');
      const shows = await run(`var d = document.querySelector('[data-testid=new-terminal-dialog]');
        var h = document.querySelector('[data-testid=bottom-panel] .xterm-rows');
        return { dialog: d ? d.textContent : null, terminal: h ? h.textContent : null };`).catch(() => null);
      throw new Error(`${e.message}; the window shows ${JSON.stringify(shows)}`);
    });
  await type('[data-testid=bottom-panel] .xterm-helper-textarea', `echo "It's a 'quoted' line"${KEY.enter}`);
  await until('the echo', `var t = document.querySelector('[data-testid=bottom-panel] .xterm-rows').textContent;
    return t.split("It's a 'quoted' line").length > 2 ? true : null;`);
  // The face the terminal's font list resolves to draws "i" as wide as "W".
  const font = await run(`var r = document.querySelector('[data-testid=bottom-panel] .xterm-rows');
    var family = getComputedStyle(r).fontFamily;
    var c = document.createElement('canvas').getContext('2d');
    c.font = '13px ' + family;
    return { lang: document.documentElement.lang, font: family,
      i: c.measureText('iiii').width, w: c.measureText('WWWW').width };`);
  check('in Chinese the terminal draws Latin text with a monospace face',
    font.lang === 'zh-CN' && Math.abs(font.i - font.w) < 0.5, JSON.stringify(font));
  await screenshot('e2e_terminal_zh.png');
}

// The Codex chat offers the conversation Codex had in the terminal before.
async function codexThreads() {
  await run(`var r = document.querySelector('[data-testid=rail-item-codex]'); if (r) r.scrollIntoView({ block: 'center' });`);
  await click('[data-testid=rail-item-codex]');
  const listed = await until('the Codex thread list', `var l = document.querySelector('[data-testid=codex-thread-list]');
    if (!l) return null;
    var names = [...l.querySelectorAll('button')].map(function (b) { return b.textContent; });
    return names.some(function (n) { return n.indexOf('say hello from the terminal') >= 0; }) ? names : null;`)
    .catch(() => run(`var l = document.querySelector('[data-testid=codex-thread-list]'); return l ? l.textContent : 'no list';`));
  check('the Codex chat lists the conversation Codex had in the terminal', Array.isArray(listed), JSON.stringify(listed).slice(0, 300));
  await screenshot('e2e_codex_threads.png');
}

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, element, click, type, invoke, screenshot } = pageOf(wd, session, artifactDir));
  try {
    await firstStart();
    await agentChangesNotice();
    if (language === 'en') {
      await agentsView();
      await conversations();
      await terminalAndPanel();
      await chatAsThisUser();
      await codexThreads();
    }
    if (language === 'zh') {
      await launchFromUserPrefix();
      await terminalInChinese();
    }
    await viewsOfTheDay();
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
