// The W3C WebDriver calls the window tests make (WebKitWebDriver on loopback).
import fs from 'node:fs';
import path from 'node:path';

// A caller of the driver at `base`: wd(method, route, body) answers the
// reply's value, or throws with the driver's error (five minutes per call, a
// hang's ceiling: typing a path into a view took over a minute at load 40 on
// eight cores).
export function webdriverCaller(base) {
  return async function wd(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(300000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  };
}

// A failure reaches the page as compact JSON {"code","message"}: checks read
// its sentence. A text of another shape is kept as it came, for the check to show.
export function failureSentence(text) {
  try {
    var f = JSON.parse(text);
    if (f && typeof f.message === 'string') return f.message;
  } catch (x) {
    // Not the failure's JSON.
  }
  return text;
}
// The same, for a script run in the page: `${PAGE_FAILURE_SENTENCE}(String(e))`.
export const PAGE_FAILURE_SENTENCE = `(${failureSentence.toString()})`;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The key codes WebDriver types for keys that are not characters.
export const KEY = {
  ctrl: '\uE009', shift: '\uE008', enter: '\uE007', home: '\uE011', escape: '\uE00C', backspace: '\uE003', tab: '\uE004',
};

/** The checks of one driver: each printed as it is made (`tag` marks the lines), counted for the exit code. */
export function checkList(tag = '') {
  const mark = tag ? ` [${tag}]` : '';
  const list = {
    passed: 0,
    failed: 0,
    check(name, ok, detail) {
      if (ok) {
        list.passed++;
        console.log(`ok  ${mark} ${name}`);
      } else {
        list.failed++;
        console.log(`FAIL${mark} ${name}: ${detail}`);
      }
    },
    /** An error that ended the run early counts as a failed check. */
    error(e) {
      list.failed++;
      console.log(`FAIL${mark} ${e.stack || e}`);
    },
    /** Prints the totals and ends the driver with 1 if any check failed. */
    finish() {
      console.log(`${list.passed} passed, ${list.failed} failed`);
      process.exit(list.failed ? 1 : 0);
    },
  };
  return list;
}

/** Waits for the driver to be ready, then starts the program in automation mode; answers the new session
 * (`sessionId`, `capabilities`). */
export async function openSession(wd, binary) {
  // The scripts start the driver on a port it bound itself and wait until it
  // listens (lib/procs.bash start_webdriver); a driver not yet ready is
  // waited for with a hang's ceiling.
  const deadline = Date.now() + 300000;
  for (;;) {
    try {
      const status = await wd('GET', '/status');
      if (status.ready !== false) break;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await sleep(100);
  }
  const created = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
  });
  await longScriptCeiling(wd, created.sessionId);
  return created;
}

/** A page's script that waits for the program (a row called through the bridge, a snapshot) gets the
 * drivers' hang ceiling instead of WebDriver's default 30 s, which a loaded machine reaches. */
export function longScriptCeiling(wd, session) {
  return wd('POST', `/session/${session}/timeouts`, { script: 300000 });
}

// The default ceilings of the waits below are for a hang only: a loaded
// machine takes many times a quiet one's time to draw a view or start a
// process, and the waits end as soon as the condition holds.
const HANG_MS = 300000;

/** Polls a check of the driver's own (files, processes) until it answers something truthy. */
export async function waitFor(what, predicate, ms = HANG_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** What a driver does in the page of a session: scripts, polls, elements, clicks, typing, screenshots. */
export function pageOf(wd, session, artifactDir) {
  const run = (body) => wd('POST', `/session/${session}/execute/sync`, { script: body, args: [] });
  /** Polls a page script until it answers something truthy. */
  async function until(what, body, ms = HANG_MS) {
    const deadline = Date.now() + ms;
    let last;
    for (;;) {
      last = await run(body).catch((e) => ({ error: String(e) }));
      if (last && !last.error) return last;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
      await sleep(150);
    }
  }
  async function element(selector) {
    const deadline = Date.now() + HANG_MS;
    for (;;) {
      try {
        const el = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
        return Object.values(el)[0];
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await sleep(150);
      }
    }
  }
  // A view that re-renders between the look-up and the click (a list that
  // refreshes itself) leaves a stale reference: look the element up again. A
  // control the view has not enabled yet (its action's busy mark clears a
  // moment after the result it shows) is waited for, up to a hang's ceiling.
  async function click(selector) {
    const deadline = Date.now() + HANG_MS;
    for (;;) {
      try {
        return await wd('POST', `/session/${session}/element/${await element(selector)}/click`, {});
      } catch (e) {
        if (Date.now() > deadline || !/stale element|not interactable/.test(String(e.message))) throw e;
        await sleep(100);
      }
    }
  }
  const type = async (selector, text) =>
    wd('POST', `/session/${session}/element/${await element(selector)}/value`, { text, value: [...text] });
  /**
   * Waits for the interface, answers the first-run question about the
   * agents' files ("allow" or "not-now") and waits until the question has
   * gone. It sits above the rail and the views, so while it comes up or goes
   * everything below it moves, and a click aimed at a rail item in that time
   * lands on its neighbour: nothing is clicked before it has settled.
   */
  async function answerFirstRun(choice = 'allow') {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') ? true : null;`);
    await until('the first-run notice', `return document.querySelector('[data-testid=agent-changes-${choice}]') ? true : null;`);
    await click(`[data-testid=agent-changes-${choice}]`);
    await until('the first-run notice answered', `return document.querySelector('[data-testid=agent-changes-notice]') ? null : true;`);
  }
  /** Calls a command of the program through the page's bridge; answers { ok, value } or { ok: false, error }. */
  const invoke = (cmd, args) =>
    wd('POST', `/session/${session}/execute/async`, {
      script: `var done = arguments[arguments.length - 1];
        window.__BRINVEL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
          .then(function (v) { done({ ok: true, value: v }); }, function (e) { done({ ok: false, error: String(e) }); });`,
      args: [],
    });
  async function screenshot(name) {
    const file = path.join(artifactDir, name);
    fs.mkdirSync(artifactDir, { recursive: true });
    fs.writeFileSync(file, Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64'));
    console.log(`     screenshot: ${file}`);
  }
  return { run, until, element, click, type, answerFirstRun, invoke, screenshot };
}

/** A row called from the window's own page as the interface calls it, through the page's `run` and
 * `until` (pageOf): answers {value} or {failure: the failure's sentence}. */
export function rowCaller(run, until) {
  let calls = 0;
  return async function row(cmd, args, ms = 60000) {
    const key = 'r' + ++calls;
    await run(`window.__rows = window.__rows || {}; window.__BRINVEL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
      .then(function (v) { window.__rows['${key}'] = { value: v }; }, function (e) { window.__rows['${key}'] = { failure: ${PAGE_FAILURE_SENTENCE}(String(e)) }; }); return true;`);
    return until(cmd, `return (window.__rows || {})['${key}'] || null;`, ms);
  };
}
