// Drives the MCP page of the real program window through WebKitWebDriver:
// an agent calls tools over the window's own MCP endpoint (found through its
// endpoint file, as the companion finds it), then the page's self-check runs
// and the audit log shows those calls. Screenshots go to the artefact directory.
// Usage: node mcp_host_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR ENDPOINT_FILE
import fs from 'node:fs';
import { checkList, openSession, pageOf, waitFor, webdriverCaller } from './webdriver.mjs';

const [webdriver, binary, artifactDir, endpointFile] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !endpointFile) {
  console.error('usage: mcp_host_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR ENDPOINT_FILE');
  process.exit(2);
}
const checks = checkList('mcp');
const check = checks.check;
const wd = webdriverCaller(webdriver);

// One tool call through the private endpoint, the companion's road.
async function callTool(endpoint, tool, args) {
  const r = await fetch(endpoint.url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${endpoint.token}` },
    body: JSON.stringify({ tool, args, source: 'window-test-agent' }),
  });
  return r.json();
}

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, click, screenshot, answerFirstRun } = pageOf(wd, session, artifactDir);
  try {
    // The first-run notice covers the rail until it is answered.
    await answerFirstRun('not-now');
    await run(`localStorage.setItem('app-language', 'en'); return true;`);
    const endpoint = await waitFor('the endpoint file', () => {
      try {
        const e = JSON.parse(fs.readFileSync(endpointFile, 'utf8'));
        return e.url && e.token ? e : null;
      } catch {
        return null;
      }
    });
    const pong = await callTool(endpoint, 'ping', {});
    check('the window serves the tool run', pong.ok === true && pong.data.pong === true, JSON.stringify(pong));
    const sessions = await callTool(endpoint, 'list_sessions', { limit: 3 });
    check('an agent lists the sessions through the window', sessions.ok === true && Array.isArray(sessions.data.sessions),
      JSON.stringify(sessions));
    const missing = await callTool(endpoint, 'get_session', { id: 'no-such-session' });
    check('an unknown session is refused as notfound', missing.kind === 'notfound', JSON.stringify(missing));

    await click('[data-testid=rail-item-mcp]');
    const url = await until('the endpoint section', `
      var u = document.querySelector('[data-testid=mcp-host-url]');
      return u && u.textContent.indexOf('http://127.0.0.1:') === 0 ? u.textContent : null;`);
    check('the page shows the endpoint the window serves', url === endpoint.mcpUrl, `${url} vs ${endpoint.mcpUrl}`);
    await click('[data-testid=mcp-self-check]');
    const verdict = await until('the self-check', `
      var v = document.querySelector('[data-testid=mcp-self-check-verdict]');
      return v && { text: v.textContent,
        items: [...document.querySelectorAll('[data-testid=mcp-self-check-items] tbody tr')].map(function (r) { return r.textContent; }),
        callers: (document.querySelector('[data-testid=mcp-recent-callers]') || {}).textContent };`, 40000);
    check('the self-check finds the endpoint healthy with its five checks',
      verdict.text.startsWith('Healthy') && verdict.items.length === 5 && verdict.items.every((r) => r.startsWith('✓')),
      JSON.stringify(verdict));
    check('the recent callers name the agent', (verdict.callers || '').includes('window-test-agent'), JSON.stringify(verdict.callers));
    const audit = await until('the audit rows', `
      var rows = [...document.querySelectorAll('[data-testid=mcp-audit-log] tbody tr')].map(function (r) { return r.textContent; });
      // The log is read again once the self-check is done; its own call shows then.
      return rows.some(function (r) { return r.indexOf('self-check') >= 0; }) ? rows : null;`);
    check('the audit log shows the agent\'s calls with their outcome',
      audit.some((r) => r.includes('list_sessions') && r.includes('window-test-agent')) &&
        audit.some((r) => r.includes('get_session') && r.includes('notfound')) &&
        audit.some((r) => r.includes('self-check') && r.includes('ping')),
      JSON.stringify(audit.slice(0, 6)));
    check('no token shows on the page', !(await run(`return document.body.textContent;`)).includes(endpoint.token), 'token visible');
    await run(`document.querySelector('[data-testid=mcp-host-endpoint]').scrollIntoView(); return true;`);
    await screenshot('mcp_host_page.png');
    await run(`document.querySelector('[data-testid=mcp-audit-log]').scrollIntoView(); return true;`);
    await screenshot('mcp_host_audit.png');
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
