// Walks the views that show a failure, in the real window, with a failure of
// each origin provoked the way a person meets it: a refused typed path (the
// argument decoder), a pull that conflicts (git's own words), a fetch from
// a port nobody listens on (curl's words git passes on), a broken
// settings file and an unresolvable host (a
// library's words), a folder the program may not read (the system's), a
// provider's 401 and a body that is no JSON (a result that is not a
// failure), and two update addresses that both fail (the joined causes).
// The interface's language is chosen in the window; the system locale is the
// other language's. Per view: the failure is shown once, in the chosen
// language (no Han character in the English view, no sentence of the
// program's left in English in the Chinese one, told from names, paths and
// codes by the rule the rows' sweep uses), with no raw code; a screenshot of
// each. Run by vite-node (tests/scripts/failures_window.sh), which reads the
// interface's own texts and catalogue.
// Usage: vite-node failures_driver.mjs -- WEBDRIVER_URL BINARY ARTIFACT_DIR en|zh HOME LOCKED_DIR STANDIN_URL CLOSED_PORT
import { checkList, openSession, pageOf, webdriverCaller } from './webdriver.mjs';
import { en as englishTable } from '../../ui/src/i18n/en';
import { loadLanguage, translate } from '../../ui/src/i18n';
import { loadFailureWords } from '../../ui/src/errors/failureMatch';
import { englishSentencesIn, HAN, LIBRARY_WORDS, RAW_CODE, saidTwice } from '../../ui/test/helpers/failureRule';

const args = process.argv.slice(2).filter((a) => a !== '--');
const [webdriver, binary, artifactDir, language, home, locked, standin, closedPort] = args;
if (!closedPort || !['en', 'zh'].includes(language)) {
  console.error('usage: failures_driver.mjs WEBDRIVER_URL BINARY ARTIFACT_DIR en|zh HOME LOCKED_DIR STANDIN_URL CLOSED_PORT');
  process.exit(2);
}
const tag = language === 'en' ? 'en' : 'zh-CN';
await loadLanguage('en');
await loadLanguage('zh-CN');
await loadFailureWords();
const t = (key, vars) => translate(tag, key, vars);
// The interface's English texts, for the Chinese view: a stretch that is one of them was left untranslated.
const englishTexts = new Set(Object.values(englishTable).filter((s) => typeof s === 'string' && !s.includes('{')));

const checks = checkList(`failures ${language}`);
const { check } = checks;
const caller = webdriverCaller(webdriver);
// BRINVEL_E2E_TRACE=1 prints each call to the driver as it starts, to tell where a walk waits.
const wd = process.env.BRINVEL_E2E_TRACE
  ? (method, route, body) => {
      console.log(`     ${new Date().toISOString().slice(11, 19)} ${method} ${route.replace(/^\/session\/[^/]+/, '')} ${JSON.stringify(body ?? '').slice(0, 100)}`);
      return caller(method, route, body);
    }
  : caller;
// A hang's ceiling for each wait, as the scripts' own (lib/procs.bash).
const HANG_MS = Number(process.env.BRINVEL_TEST_HANG_S || 300) * 1000;

// Page helpers: a React field set as typing sets it, a button of a view found by its words.
const PAGE = `
  window.__fill = function (sel, value) {
    var e = document.querySelector(sel);
    var proto = e.tagName === 'SELECT' ? HTMLSelectElement.prototype : e.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, value);
    e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
    // A form whose settings have not arrived yet puts its own value back: tried again.
    return e.value === value ? true : null;
  };
  window.__press = function (view, words, nth) {
    var v = document.querySelectorAll(view)[nth || 0];
    var b = v && [...v.querySelectorAll('button')].find(function (b) { return b.textContent.trim() === words; });
    if (!b || b.disabled) return null;
    b.click();
    return true;
  };
  // What the view shows: its failures (alerts, a failed test's result) and all its text but the product's name.
  window.__shown = function (view) {
    var v = document.querySelector(view);
    if (!v) return null;
    var marks = [...v.querySelectorAll('[role=alert], .form-error, .error, .test-result.failed')]
      .filter(function (e) { return e.textContent.trim() !== ''; });
    var outer = marks.filter(function (e) { return !marks.some(function (o) { return o !== e && o.contains(e); }); });
    var copy = v.cloneNode(true);
    copy.querySelectorAll('[lang=zh-CN]').forEach(function (e) { e.remove(); });
    return { failures: outer.map(function (e) { return e.textContent.trim(); }), text: copy.textContent };
  };
  return true;`;

/** The faults of what a view shows, as the rows' sweep judges a failure. */
function faultsOf(shown) {
  const faults = [];
  const all = shown.failures.join('\n');
  if (language === 'en') {
    const han = shown.text.match(new RegExp(`.{0,30}${HAN.source}+.{0,30}`));
    if (han) faults.push(`Chinese in the English view: "${han[0]}"`);
    // Chinese punctuation too: a value quoted in corner brackets, a cause joined by a full-width colon.
    const marks = shown.failures.join('\n').match(/.{0,30}[\u3000-\u303f\uff00-\uffef].{0,30}/);
    if (marks) faults.push(`Chinese punctuation in the English view: "${marks[0]}"`);
  } else {
    const unworded = shown.failures.filter((f) => !HAN.test(f));
    if (unworded.length) faults.push(`a failure with no Chinese word: ${JSON.stringify(unworded)}`);
    const left = englishSentencesIn(shown.text, englishTexts);
    if (left.length) faults.push(`the program's English left in the Chinese view: ${JSON.stringify(left)}`);
  }
  for (const raw of [RAW_CODE, LIBRARY_WORDS]) {
    const m = shown.text.match(new RegExp(`.{0,40}(${raw.source}).{0,40}`));
    if (m) faults.push(`a raw code or a library's words: "${m[0]}"`);
  }
  const twice = saidTwice(all);
  if (twice) faults.push(`said twice: "${twice}"`);
  const repeated = shown.failures.filter((f, i) => shown.failures.findIndex((g) => g.includes(f) || f.includes(g)) !== i);
  if (repeated.length) faults.push(`a failure shown more than once: ${JSON.stringify(repeated)}`);
  return faults;
}

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, answerFirstRun, invoke, screenshot } = pageOf(wd, session, artifactDir);
  // A control pressed as a click presses it, once the view has enabled it.
  const tap = (sel) => until(`the control ${sel}`, `var e = document.querySelector(${JSON.stringify(sel)});
    if (!e || e.disabled) return null; e.scrollIntoView({ block: 'nearest' }); e.click(); return true;`, HANG_MS);
  const fill = (sel, value) =>
    until(`the field ${sel}`, `var e = document.querySelector(${JSON.stringify(sel)});
      return e && !e.disabled ? window.__fill(${JSON.stringify(sel)}, ${JSON.stringify(value)}) : null;`, HANG_MS);
  // The button of these words in the nth element `within` matches (a view, a row).
  const press = (within, key, nth = 0) =>
    until(`the button "${t(key)}"`, `return window.__press(${JSON.stringify(within)}, ${JSON.stringify(t(key))}, ${nth});`, HANG_MS);
  // Shown once `enough` failures are, one of them new (a failure the view showed before the case is not its own).
  const shownIn = (view, enough, before) => until(`the failure in ${view}`, `var s = window.__shown(${JSON.stringify(view)});
    var before = ${JSON.stringify(before)};
    return s && s.failures.length >= ${enough} && s.failures.some(function (f) { return before.indexOf(f) < 0; }) ? s : null;`, HANG_MS);
  const viewOf = (id) => `[data-testid=view-${id}]`;
  const open = async (id) => {
    // A rail scrolled to its end (Settings) holds the first views out of sight: brought into view first.
    await tap(`[data-testid=rail-item-${id}]`);
    await until(`the view ${id}`, `return document.querySelector(${JSON.stringify(viewOf(id))}) ? true : null;`, HANG_MS);
  };
  // One view with its failure: judged and pictured.
  const walk = async (name, id, provoke, { enough = 1, says } = {}) => {
    const view = viewOf(id);
    console.log(`---  ${name}`);
    try {
      const before = (await run(`return window.__shown(${JSON.stringify(view)});`))?.failures ?? [];
      await provoke();
      const shown = await shownIn(view, enough, before);
      const faults = faultsOf(shown);
      console.log(`     shown: ${JSON.stringify(shown.failures)}`);
      check(`${name}: shown once, in the chosen language, with no raw code`, faults.length === 0, faults.join('; '));
      if (says) check(`${name}: says "${says}"`, shown.failures.some((f) => f.includes(says)), JSON.stringify(shown.failures));
      await screenshot(`failures_${name}_${language}.png`);
      // The view keeps what it showed: a result or failure that vanishes by itself was never read.
      const after = await run(`return window.__shown(${JSON.stringify(view)});`);
      check(`${name}: still shown once pictured`, after && shown.failures.every((f) => after.failures.includes(f)),
        JSON.stringify(after && after.failures));
    } catch (e) {
      checks.error(new Error(`${name}: ${e.message}`));
      await screenshot(`failures_${name}_${language}.png`).catch(() => {});
    }
  };

  try {
    await answerFirstRun('not-now').catch(async (e) => {
      await screenshot(`failures_start_${language}.png`);
      throw e;
    });
    // The language the person chooses, unlike the system's.
    console.log('---  the language chosen in Settings');
    await click('[data-testid=rail-item-settings]');
    await click('[data-testid=settings-language]');
    await click(`li[role=option][data-value="${tag}"]`);
    await until('the chosen language', `return document.documentElement.lang === ${JSON.stringify(tag)} ? true : null;`);
    await run(PAGE);

    await walk('git_relative_path', 'git', async () => {
      await open('git');
      await fill('[data-testid=git-project]', 'shop/src');
      await tap('[data-testid=git-open]');
    });
    // git's own words inside the failure: English in the English view, git's own Chinese in the Chinese one.
    await walk('git_pull_conflict', 'git', async () => {
      await fill('[data-testid=git-project]', `${home}/diverged`);
      await tap('[data-testid=git-open]');
      await tap('[data-testid=git-tab-remotes]');
      // The remotes read: the view has settled on the project before the pull.
      await until('the remote origin', `return document.querySelector('[data-testid=view-git] .git-remotes li') ? true : null;`, HANG_MS);
      await press(viewOf('git'), 'git.pull');
    }, { says: language === 'en' ? 'CONFLICT (content): Merge conflict in f' : '自动合并失败，修正冲突然后提交修正的结果。' });
    // curl's sentence git passes on, in the words the program gives a failed request of its own.
    await walk('git_pull_unreachable', 'git', async () => {
      await fill('[data-testid=git-project]', `${home}/unreachable`);
      await tap('[data-testid=git-open]');
      await tap('[data-testid=git-tab-remotes]');
      await until('the remote origin', `return document.querySelector('[data-testid=view-git] .git-remotes li') ? true : null;`, HANG_MS);
      await press(viewOf('git'), 'git.pull');
    }, { says: language === 'en' ? 'Could not connect to 127.0.0.1 on port' : '无法连接到 127.0.0.1 的端口' });
    await walk('files_relative_path', 'files', async () => {
      await open('files');
      await fill('[data-testid=files-project]', 'shop/src');
      await tap('[data-testid=files-open]');
    });
    await walk('files_unreadable_folder', 'files', async () => {
      await fill('[data-testid=files-project]', locked);
      await tap('[data-testid=files-open]');
    });
    await walk('claude_settings_broken_json', 'claudeSettings', async () => {
      await open('claudeSettings');
    });
    await walk('statusline_broken_json', 'statusline', async () => {
      await open('statusline');
    });
    await walk('codex_settings_broken_toml', 'codexSettings', async () => {
      await open('codexSettings');
    });

    // Three API profiles: an address that does not resolve, a provider that refuses the key, one that answers no JSON.
    const profiles = [
      ['nowhere', 'https://api.nowhere.invalid'],
      ['refused key', `${standin}/unauthorized`],
      ['garbled', `${standin}/garbled`],
    ];
    for (const [name, baseUrl] of profiles) {
      const made = await invoke('create_api_profile', { name, provider: 'custom', apiKey: 'sk-test-0000', baseUrl, model: 'm1' });
      check(`the API profile "${name}" is made`, made.ok, JSON.stringify(made));
    }
    await walk('api_profile_tests', 'profiles', async () => {
      await open('profiles');
      await until('the three profiles', `return document.querySelectorAll('[data-testid=profile-row]').length === 3 ? true : null;`);
      for (let i = 0; i < 3; i++) await press('[data-testid=profile-row]', 'profiles.test', i);
    }, { enough: 3 });

    await walk('sync_unresolvable_host', 'sync', async () => {
      await open('sync');
      await fill('#sync-url', 'https://dav.nowhere.invalid/brinvel');
      await press(viewOf('sync'), 'sync.test');
    });

    await walk('ssh_host_refuses', 'remote', async () => {
      await open('remote');
      await fill('#remote-form-alias', 'closed');
      await fill('#remote-form-hostname', '127.0.0.1');
      await fill('#remote-form-port', closedPort);
      await fill('#remote-form-username', 'me');
      await fill('#remote-form-auth', 'password');
      await fill('[data-testid=remote-secret]', 'not-the-password');
      await press(viewOf('remote'), 'remote.test');
    });
    await walk('ssh_host_unresolvable', 'remote', async () => {
      await fill('#remote-form-hostname', 'ssh.nowhere.invalid');
      await fill('#remote-form-port', '22');
      await press(viewOf('remote'), 'remote.test');
    });

    const endpoints = [`http://127.0.0.1:${closedPort}/update.json`, 'https://updates.nowhere.invalid/update.json'];
    const set = await invoke('set_setting', { key: 'updater.endpoints', value: JSON.stringify(endpoints) });
    check('the update addresses are set', set.ok, JSON.stringify(set));
    await walk('updates_unreachable', 'updates', async () => {
      await open('updates');
      await tap('[data-testid=updates-check]');
    });
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
