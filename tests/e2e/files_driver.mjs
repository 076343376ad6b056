// The Files view and the clipboard in the real window: a project browsed, a
// file previewed (line numbers, colours), edited and saved with Ctrl+S, a
// folder of 2,000 files opened with only the rows in view in the page, a
// symbol found and a file moved to the
// trash through the view; the rows of the desktop clipboard checked against
// another X11 client (a GTK program in Python) in both directions.
// Usage: node files_driver.mjs WEBDRIVER_URL BINARY ARTIFACT_DIR PROJECT_DIR WORK_DIR
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { checkList, KEY, openSession, pageOf, sleep, webdriverCaller } from './webdriver.mjs';

const [base, binary, artifacts, project, work] = process.argv.slice(2);
const wd = webdriverCaller(base);
const list = checkList('files_window');
const { check, finish } = list;

// The system's Python, whose GObject bindings the Debian package installs.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const PEER = `
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk, GLib
cb = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if sys.argv[1] == 'read':
    print(cb.wait_for_text() or '', end='')
else:
    cb.set_text(sys.argv[2], -1)
    print('owned', flush=True)
    GLib.timeout_add_seconds(20, Gtk.main_quit)
    Gtk.main()
`;

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, type, answerFirstRun, invoke, screenshot } = pageOf(wd, session, artifacts);
  try {
    await answerFirstRun('not-now');
    await click('[data-testid=rail-item-files]');
    await type('[data-testid=files-project]', project);
    await click('[data-testid=files-open]');
    const main = `${project}/src/main.ts`;
    await click(`[data-testid="files-entry-${project}/src"]`);
    await click(`[data-testid="files-entry-${main}"]`);
    const preview = await until('the preview', `var p = document.querySelector('[data-testid=files-preview]'); return p && p.textContent;`);
    check('a file of the project is previewed', preview.includes('export function startServer'), preview);
    await screenshot('files-preview.png');
    const coloured = await until('the colours', `var p = document.querySelector('[data-testid=files-preview]');
      var k = p && p.querySelector('.hljs-keyword');
      return k && { keyword: k.textContent, numbers: [...p.querySelectorAll('.files-ln')].map(function (n) { return n.textContent; }) };`);
    check('the preview colours the language and numbers the lines', coloured.keyword === 'export' &&
      coloured.numbers.slice(0, 3).join() === '1,2,3', JSON.stringify(coloured));
    await click('[data-testid=files-edit]');
    await until('the editor', `return document.querySelector('.files-pane textarea') && true;`);
    await run(`var t = document.querySelector('.files-pane textarea');
      var set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      set.call(t, t.value + '// saved from the window\\n'); t.dispatchEvent(new Event('input', { bubbles: true })); return true;`);
    // Ctrl+S in the editor saves.
    await type('.files-pane textarea', `${KEY.ctrl}s${KEY.ctrl}`);
    const afterSave = await until('the save', `var a = document.querySelector('.files-view [role=alert]');
      if (a) return 'alert: ' + a.textContent;
      return !document.querySelector('.files-pane textarea');`);
    check('Ctrl+S saves and reports no failure', afterSave === true, String(afterSave));
    const saved = fs.readFileSync(main, 'utf8');
    check('the edit is written to the file', saved.endsWith('// saved from the window\n'), saved.slice(-80));
    const leftovers = fs.readdirSync(`${project}/src`).filter((n) => n !== 'main.ts' && n !== 'util.ts');
    check('the save leaves no temporary file beside it', leftovers.length === 0, JSON.stringify(leftovers));

    // A folder of 2,000 files: the list holds only the rows in view, and scrolls to the last one.
    await click(`[data-testid="files-entry-${project}/many"]`);
    const rows = await until('the 2,000 files', `var r = document.querySelectorAll('[data-testid^="files-entry-${project}/many/"]');
      return r.length > 0 ? { rows: document.querySelectorAll('[data-testid^=files-entry-]').length, icons: r[0].querySelectorAll('svg').length } : null;`);
    check('a folder of 2,000 files puts fewer than 100 rows in the page', rows.rows < 100 && rows.icons > 0, JSON.stringify(rows));
    await screenshot('files-many.png');
    const last = await run(`var l = document.querySelector('.files-tree-box .virtual-list'); l.scrollTop = l.scrollHeight; return true;`)
      .then(() => until('the last file', `return document.querySelector('[data-testid="files-entry-${project}/many/f1999.txt"]') ? true : null;`));
    check('the list scrolls to the last of the 2,000 files', last === true, String(last));
    await run(`var l = document.querySelector('.files-tree-box .virtual-list'); l.scrollTop = 0; return true;`);
    await click(`[data-testid="files-entry-${project}/many"]`);

    await run(`var s = document.querySelector('.files-search select'); s.value = 'definitions'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`);
    await type('.files-search input', 'startServer');
    await click('.files-search button[type=submit]');
    const hit = await until('the definition', `var r = document.querySelector('.files-tree ul[aria-label] li'); return r && r.textContent;`);
    check('the symbol search finds the definition', hit.includes('src/main.ts:1') && hit.includes('function'), hit);
    await screenshot('files-symbol.png');

    await click('.files-search button[type=button]');
    await click(`[data-testid="files-entry-${project}/src/util.ts"]`);
    await click('.files-actions button:nth-child(4)');
    await click('[data-testid=confirm-ok]');
    await until('the trash', `var a = document.querySelector('.files-view [role=alert]');
      if (a) return 'alert: ' + a.textContent;
      return !document.querySelector('[data-testid="files-entry-${project}/src/util.ts"]');`);
    const trashed = `${work}/xdg/data/Trash/files/util.ts`;
    check('the file went to the freedesktop trash', !fs.existsSync(`${project}/src/util.ts`) && fs.existsSync(trashed) &&
      fs.existsSync(`${work}/xdg/data/Trash/info/util.ts.trashinfo`), trashed);
    const refused = await invoke('delete_to_trash', { path: process.env.HOME });
    check('the home folder is refused', !refused.ok && refused.error.includes('拒绝删除用户主目录'), JSON.stringify(refused));

    // The desktop clipboard: what the program writes another client reads, and back.
    const wrote = await invoke('write_clipboard_text', { text: 'from brinvel ✓' });
    check('the program writes the clipboard', wrote.ok, JSON.stringify(wrote));
    const peerRead = spawnSync(PYTHON, ['-c', PEER, 'read'], { encoding: 'utf8', timeout: 10000 });
    check('another X11 client reads it', peerRead.stdout === 'from brinvel ✓', JSON.stringify(peerRead.stdout) + peerRead.stderr);
    const owner = spawn(PYTHON, ['-c', PEER, 'write', 'from the peer'], { stdio: ['ignore', 'pipe', 'inherit'] });
    // An owner that never comes up ends the wait too, and the check below fails.
    const up = await new Promise((resolve) => {
      owner.stdout.once('data', () => resolve(true));
      owner.once('exit', () => resolve(false));
    });
    check('another X11 client takes the clipboard', up, 'the peer ended before owning it');
    const read = await invoke('read_clipboard_text', {});
    check('the program reads what another client owns', read.ok && read.value === 'from the peer', JSON.stringify(read));
    owner.kill();
    const png = `${work}/red.png`;
    const put = await invoke('write_clipboard_image_from_path', { path: png });
    check('a PNG file goes onto the clipboard', put.ok, JSON.stringify(put));
    const got = await invoke('read_clipboard_image', {});
    const gotPath = got.ok && got.value.status === 'data' ? got.value.path : '';
    check('the clipboard picture comes back as a private PNG file', gotPath !== '' &&
      (fs.statSync(gotPath).mode & 0o777) === 0o600 && fs.readFileSync(gotPath).subarray(1, 4).toString() === 'PNG', JSON.stringify(got));
    await screenshot('files-view.png');
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(list.error).finally(finish);
