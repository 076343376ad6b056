// A search with every hit requested, called from the real window's page: the
// page's bridge answers with the reply's stream, which the page reads to its
// end; the text is the one brinvel-invoke writes for the same call.
// Usage: node stream_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR ARGS_JSON SHA256 BYTES
import { checkList, openSession, pageOf, webdriverCaller, PAGE_FAILURE_SENTENCE } from './webdriver.mjs';

const [webdriver, binary, artifactDir, argsJson, sha256, bytes] = process.argv.slice(2);
if (!webdriver || !binary || !artifactDir || !argsJson || !sha256 || !bytes) {
  console.error('usage: stream_driver.mjs WEBDRIVER_URL BRINVEL_BINARY ARTIFACT_DIR ARGS_JSON SHA256 BYTES');
  process.exit(2);
}
const checks = checkList('stream');
const check = checks.check;
const wd = webdriverCaller(webdriver);

async function main() {
  const session = (await openSession(wd, binary)).sessionId;
  const { run, until, screenshot } = pageOf(wd, session, artifactDir);
  try {
    await until('the interface', `return document.querySelector('[data-testid=app-ready]') ? true : null;`);
    // The page's own bridge, read as the interface's transport reads it.
    await run(`window.__stream = null;
      var key = Symbol.for('brinvel.streamedReply');
      window.__BRINVEL__.invoke('search_sessions_content', ${argsJson}).then(function (ref) {
        if (!ref || typeof ref[key] !== 'string') { window.__stream = { failure: 'not streamed: ' + JSON.stringify(ref) }; return; }
        return fetch(ref[key]).then(function (r) { return r.text(); }).then(function (text) {
          var end = text.lastIndexOf('\\0');
          var json = text.slice(0, end), status = text.slice(end + 1);
          var hits = status === 'j' ? JSON.parse(json).length : -1;
          return crypto.subtle.digest('SHA-256', new TextEncoder().encode(json)).then(function (d) {
            var hex = Array.from(new Uint8Array(d)).map(function (b) { return b.toString(16).padStart(2, '0'); }).join('');
            window.__stream = { status: status, bytes: new TextEncoder().encode(json).length, sha256: hex, hits: hits };
          });
        });
      }).catch(function (e) { window.__stream = { failure: ${PAGE_FAILURE_SENTENCE}(String(e)) }; });
      return true;`);
    const got = await until('the streamed reply', `return window.__stream;`);
    check('the bridge answers with a stream and the page reads it to its end', got.status === 'j', JSON.stringify(got));
    check('the streamed text is the command line\'s reply, byte for byte', got.sha256 === sha256 && String(got.bytes) === bytes,
      `${JSON.stringify(got)} against ${sha256} ${bytes}`);
    check('the reply holds hits', got.hits > 500, String(got.hits));
    await screenshot('stream_window.png');
  } finally {
    await wd('DELETE', `/session/${session}`).catch(() => {});
  }
}

main().catch(checks.error).finally(checks.finish);
