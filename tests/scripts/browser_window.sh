#!/usr/bin/env bash
# The built-in browser in the real program window: the GTK program under Xvfb,
# driven through WebKitWebDriver. A loopback site (python3's http.server on a
# port of its own) serves a page that logs to its console, fetches a JSON
# file and tries a command of the workbench. The user opens the page in a tab
# from the Browser view, sees its console and request lines, picks its button
# and gets the description to hand to an agent, previews the link and opens a
# preview window; the page's own attempt at a workbench command is refused,
# and a tab opened through a saved SSH host (Debian's sshd on loopback) shows
# a development server the host reaches, through the host's SOCKS5 tunnel.
# Everything started here is stopped here, by process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
fail() { echo "browser_window: FAIL: $*"; exit 1; }

source "$here/lib/browser_window.bash" || exit 1
browser_window_setup browser-window

# The SSH host and the development server it reaches on its loopback side.
source "$here/lib/sshd.bash" || exit 1
if [ ! -x "$SSHD" ] || ! command -v ssh-keygen >/dev/null; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server is not installed"
  fail "OpenSSH's server is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi
WORK="$work/ssh"
mkdir -p "$WORK"
sshd_prepare host_a
# At DEBUG1 the server names the target of every forwarded connection.
sshd_write_config "$S/sshd_a.conf" "$S/host_a" "AllowTcpForwarding yes" "LogLevel DEBUG1"
sshd_start "$S/sshd_a.conf"
pids+=("$SSHD_PID")
mkdir -p "$work/devsite"
echo '<!doctype html><title>dev</title><p id="from-host">served on the host</p>' >"$work/devsite/index.html"
dev_port=$(free_port)
python3 -m http.server "$dev_port" --bind 127.0.0.1 --directory "$work/devsite" >"$work/dev.log" 2>&1 &
pids+=($!)
wait_for 20 "the development server" bash -c "exec 3<>/dev/tcp/127.0.0.1/$dev_port" 2>/dev/null

cat >"$work/driver.mjs" <<JS
import { execFileSync } from 'node:child_process';
import { checkList, openSession, pageOf, waitFor, webdriverCaller, failureSentence, PAGE_FAILURE_SENTENCE } from '$src_dir/tests/e2e/webdriver.mjs';
const site = 'http://127.0.0.1:$site_port';
const checks = checkList();
const check = checks.check;
const wd = webdriverCaller('http://127.0.0.1:$port');
let session, run, until, click, type, screenshot, answerFirstRun;
const text = (id) => \`var e = document.querySelector('[data-testid=\${id}]'); return e ? (e.value !== undefined && e.tagName !== 'BUTTON' ? e.value : e.textContent) : null;\`;
// A command from the main window's own page, as the interface calls it.
let calls = 0;
async function call(cmd, args, ms) {
  const key = 'c' + ++calls;
  await run(\`window.__calls = window.__calls || {}; window.__BRINVEL__.invoke(\${JSON.stringify(cmd)}, \${JSON.stringify(args)})
    .then(function (v) { window.__calls['\${key}'] = { value: v }; }, function (e) { window.__calls['\${key}'] = { failure: \${PAGE_FAILURE_SENTENCE}(String(e)) }; }); return true;\`);
  return until(cmd, \`return (window.__calls || {})['\${key}'] || null;\`, ms);
}

// Brings an element of the long view to the middle before the driver uses it.
const reveal = (id) => run(\`document.querySelector('[data-testid=\${id}]').scrollIntoView({ block: 'center' }); return true;\`);

async function main() {
  session = (await openSession(wd, '$binary')).sessionId;
  ({ run, until, click, type, screenshot, answerFirstRun } = pageOf(wd, session, '$artifacts'));
  try {
    // The first-run notice covers the rail until it is answered.
    await answerFirstRun('not-now');
    await click('[data-testid=rail-item-browser]');
    await type('[data-testid=browser-url]', site + '/app.html');
    await click('[data-testid=browser-open]');
    const label = await until('the tab', "var r = document.querySelector('[data-testid^=browser-tab-]'); return r ? r.getAttribute('data-testid').slice(12) : null;");
    check('the page opens in a tab', /^embed-ext-\d+$/.test(label), label);
    const windows = await call('browser_list_windows', {});
    check('the tab is a web view of its own', (windows.value || []).includes(label), JSON.stringify(windows));

    // The page's console and its request, through the Browser view.
    const consoleText = await until('the console line', \`
      var b = document.querySelector('[data-testid=browser-console-refresh]'); if (b) b.click();
      var c = document.querySelector('[data-testid=browser-console]');
      return c && c.textContent.indexOf('hello-from-page') >= 0 ? c.textContent : null;\`);
    check('the console shows the page\\'s line with its object', consoleText.includes('hello-from-page {"n":1}'), consoleText);
    check('the console shows the warning', consoleText.includes('warn') && consoleText.includes('careful'), consoleText);
    const networkText = await until('the request line', \`
      var b = document.querySelector('[data-testid=browser-network-refresh]'); if (b) b.click();
      var c = document.querySelector('[data-testid=browser-network]');
      return c && c.textContent.indexOf('/api/data') >= 0 && c.textContent.indexOf('200') >= 0 ? c.textContent : null;\`)
      .catch(() => run(\`var c = document.querySelector('[data-testid=browser-network]'); return c ? c.textContent : 'no request list';\`));
    check('the request list shows the fetch and its status', networkText.includes('GET /api/data') && networkText.includes('200'), networkText);
    await screenshot('browser_console_network.png');
    // The browser window itself is not the driven window: raised, a picture of the whole screen shows it.
    await call('plugin:window|set_focus', { label: 'preview-ext-main' });
    await new Promise((s) => setTimeout(s, 700));
    execFileSync('import', ['-window', 'root', '$artifacts/browser_window_screen.png'], { timeout: 20000 });
    console.log('     screenshot: $artifacts/browser_window_screen.png');
    await call('plugin:window|set_focus', { label: 'main' });

    // The tab's inspector opens and closes again.
    const opened1 = await call('browser_tab_devtools', { childLabel: label });
    await new Promise((s) => setTimeout(s, 500));
    const closed1 = await call('browser_tab_devtools', { childLabel: label });
    check('the tab\'s inspector opens and closes', opened1.value === null && closed1.value === null, JSON.stringify([opened1, closed1]));

    // The page tried a workbench command: the guard refused it.
    const guard = await waitFor('the page\\'s try of a workbench command', async () => {
      const r = await call('browser_eval_result', { label, expression: "document.getElementById('guard').textContent" });
      const v = r.value ? JSON.parse(r.value).value : r.failure;
      return v === 'not tried' ? null : v;
    });
    // The refusal reaches the page as the failure's JSON: its sentence is checked.
    const refusal = failureSentence(guard);
    check('a page in a tab that calls a workbench command is refused', refusal === 'embed panel blocked command: list_sessions', guard);
    const data = await call('browser_eval_result', { label, expression: "document.getElementById('data').textContent" });
    check('the evaluation bridge answers the page\\'s value', data.value === '{"ok":true,"value":"forty-two"}', JSON.stringify(data));

    // Design mode: pick the button and get its description.
    await reveal('browser-pick-start');
    await click('[data-testid=browser-pick-start]');
    await call('browser_eval', { label, script: \`(function(){var el=document.querySelector('[data-testid=save]');var r=el.getBoundingClientRect();
      document.dispatchEvent(new MouseEvent('mousemove',{clientX:r.x+3,clientY:r.y+3,bubbles:true}));
      setTimeout(function(){el.dispatchEvent(new MouseEvent('click',{clientX:r.x+3,clientY:r.y+3,bubbles:true,cancelable:true}));},100);})()\` });
    const selector = await until('the pick', text('browser-pick-selector'));
    check('the picked element comes with a selector that finds it again', selector === '[data-testid="save"]', selector);
    const brief = await until('the brief', text('browser-pick-brief'));
    check('the description for the agent names the page and the element', brief.includes(site + '/app.html') && brief.includes('<button'), brief);
    await screenshot('browser_pick.png');

    // A link preview and a preview window.
    await reveal('browser-preview-url');
    await type('[data-testid=browser-preview-url]', site + '/app.html');
    await reveal('browser-preview-fetch');
    await click('[data-testid=browser-preview-fetch]');
    const title = await until('the preview card', text('browser-preview-title'));
    check('the link preview reads the page\\'s title', title === 'Fixture app for the browser', title);
    const opened = await call('open_local_preview_window', { label: 'preview-e2e', targetUrl: site + '/app.html', width: 640, height: 480, x: 40, y: 40, alwaysOnTop: false, minWidth: 200, minHeight: 150 });
    const visible = await call('plugin:window|is_visible', { label: 'preview-e2e' });
    check('a preview window opens', opened.value === null && visible.value === true, JSON.stringify([opened, visible]));
    // A download the previewed page starts goes to the download folder and is announced.
    await run("window.__dl = []; window.__BRINVEL__.listen('browser://download', function (p) { window.__dl.push(p); }); return true;");
    const mainHandle = await wd('GET', \`/session/\${session}/window\`);
    let previewHandle = null;
    previewHandle = await waitFor('the preview window', async () => {
      for (const h of await wd('GET', \`/session/\${session}/window/handles\`)) {
        if (h === mainHandle) continue;
        await wd('POST', \`/session/\${session}/window\`, { handle: h });
        if ((await run('return location.hash;')).startsWith('#/preview')) return h;
      }
      return null;
    }).catch(() => null);
    check('the driver finds the preview window', previewHandle !== null, 'no preview window handle');
    const frameEl = await until('the previewed page', "var f = document.querySelector('iframe'); return f && f.contentDocument !== undefined ? f : null;");
    await wd('POST', \`/session/\${session}/frame\`, { id: frameEl });
    await until('the download link', "var a = document.getElementById('save-file'); if (!a) return null; a.click(); return true;");
    await wd('POST', \`/session/\${session}/window\`, { handle: mainHandle });
    const previewDl = await until('the preview download', "return window.__dl.filter(function (p) { return p.phase === 'finished'; })[0] || null;");
    check('a preview window\'s download is saved and announced', previewDl.label === 'preview-e2e' && previewDl.success === true
      && previewDl.path === '$work/xdg/cache/com.quendal.tauri/preview-downloads/report.csv', JSON.stringify(previewDl));

    // Closing the browser window puts its tab to sleep; showing the tab again wakes it at its address.
    await call('plugin:window|close', { label: 'preview-ext-main' });
    const slept = await until('the dormant tab', \`
      window.__BRINVEL__.invoke('browser_list_tabs', {}).then(function (v) { window.__tabs = v; });
      var t = window.__tabs && window.__tabs.tabs[0]; return t && t.dormant ? t : null;\`);
    check('closing the browser window leaves the tab asleep at its address', slept.url === site + '/app.html', JSON.stringify(slept));
    await call('browser_open_host_window', {});
    const woke = await call('browser_activate_tab', { childLabel: label });
    check('showing the tab again wakes it', woke.value === null, JSON.stringify(woke));
    const loaded = '{"ok":true,"value":"forty-two"}';
    let again = null;
    await waitFor('the woken tab\\'s page', async () => {
      again = await call('browser_eval_result', { label, expression: "document.getElementById('data').textContent" });
      return again.value === loaded;
    }).catch(() => {});
    check('the woken tab shows its page again', again.value === loaded, JSON.stringify(again));

    // A tab through the SSH host shows the development server the host reaches on its own loopback.
    const hostId = (await call('create_remote_host', { input: { alias: 'dev-box', hostname: '127.0.0.1', port: $PORT,
      username: '$USER_NAME', authMethod: 'key', privateKeyPath: '$WORK/client_key' } })).value;
    const connected = await call('connect_remote_host', { input: { hostId } });
    check('the host is connected', connected.failure === undefined, JSON.stringify(connected));
    const viaHost = await call('browser_add_tab', { url: 'http://localhost:$dev_port/', remoteHostId: hostId, background: true });
    const hostTab = viaHost.value;
    check('a tab opens through the host', /^embed-ext-\d+$/.test(hostTab || ''), JSON.stringify(viaHost));
    const served = await call('browser_wait_for', { label: hostTab, selector: '#from-host', timeoutMs: 30000 });
    const fromHost = await call('browser_eval_result', { label: hostTab, expression: "document.getElementById('from-host').textContent" });
    check('the host\'s development server shows in the tab', served.value && fromHost.value === '{"ok":true,"value":"served on the host"}', JSON.stringify([served, fromHost]));
    const sshdLog = execFileSync('cat', ['$WORK/sshd.log']).toString();
    check('the page came through the host\'s tunnel', sshdLog.includes('target localhost port $dev_port'), sshdLog.slice(-400));
    const listedTabs = await call('browser_list_tabs', {});
    const hostEntry = ((listedTabs.value || {}).tabs || []).find((t) => t.childLabel === hostTab);
    check('the tab names its host', hostEntry && hostEntry.tunnelHost === hostId, JSON.stringify(listedTabs));
    await call('browser_close_tab', { childLabel: hostTab });

    // Closing the tab takes its view away.
    await call('browser_close_tab', { childLabel: label });
    const after = await call('browser_list_tabs', {});
    check('closing the tab empties the list', after.value && after.value.tabs.length === 0, JSON.stringify(after));
  } catch (e) {
    checks.error(e);
    await screenshot('browser_failure.png').catch(() => {});
  } finally {
    await wd('DELETE', \`/session/\${session}\`).catch(() => {});
  }
}
main().catch(checks.error).finally(checks.finish);
JS

status=0
node "$work/driver.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 60 "$work/webdriver.log" || true
fi
exit "$status"
