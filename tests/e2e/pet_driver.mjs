// The desktop pet in the real window: a pack imported through the main
// window's bridge, worn, and the pet window opened; the pet window's page
// must draw the pack's image; then the full-screen effect window opens over
// the whole screen, draws the character and closes by itself.
// Usage: node pet_driver.mjs WEBDRIVER_URL BINARY ARTIFACT_DIR PACK_DIR
import { checkList, openSession, waitFor, webdriverCaller, PAGE_FAILURE_SENTENCE } from './webdriver.mjs';

const [base, binary, artifacts, packDir] = process.argv.slice(2);
const wd = webdriverCaller(base);
const list = checkList('pet_window');
const { check, finish } = list;

async function runAsync(session, body) {
  const script = `var done = arguments[arguments.length - 1];\n${body}`;
  return wd('POST', `/session/${session}/execute/async`, { script, args: [] });
}
const invoke = (session, cmd, args) =>
  runAsync(
    session,
    `window.__BRINVEL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
       .then(function (v) { done({ ok: true, value: v }); }, function (e) { done({ ok: false, error: ${PAGE_FAILURE_SENTENCE}(String(e)) }); });`,
  );
const sync = (session, body) => wd('POST', `/session/${session}/execute/sync`, { script: body, args: [] });

// The effect's time, set for this run so that it outlasts the driver's look
// at it on a busy machine (pet_window.sh); its closing is awaited for as long
// again and a minute more.
const effectMs = Number(process.env.BRINVEL_TEST_PET_EFFECT_MS ?? 5000);

const created = await openSession(wd, binary);
const session = created.sessionId;
try {
  await waitFor('the main window to be ready', () => sync(session, "return !!document.querySelector('[data-testid=app-ready]')"));
  const imported = await invoke(session, 'pet_pack_import', { srcPath: packDir });
  check('the pack imports', imported.ok, JSON.stringify(imported).slice(0, 300));
  const id = imported.value.manifest.id;
  const config = (await invoke(session, 'pet_get_config', {})).value;
  const saved = await invoke(session, 'pet_set_config', { config: { ...config, activePackId: id } });
  check('the pack is worn', saved.ok, JSON.stringify(saved));
  const shown = await invoke(session, 'pet_window_show', {});
  check('the pet window opens', shown.ok && shown.value === false, JSON.stringify(shown));

  const main = await wd('GET', `/session/${session}/window`);
  const pet = await waitFor('the pet window', async () => (await wd('GET', `/session/${session}/window/handles`)).find((h) => h !== main) ?? null);
  check('the driver sees the pet window', pet !== null, 'no second window handle');
  await wd('POST', `/session/${session}/window`, { handle: pet });
  const src = await waitFor("the pack's image in the pet window", () =>
    sync(session, "var i = document.querySelector('[data-testid=pet-image]'); return i && i.complete && i.naturalWidth > 0 ? i.getAttribute('src') : null"));
  const hash = await sync(session, 'return location.hash');
  check('the pet window runs the desktop-pet route', hash === '#/desktop-pet', hash);
  check("the pet window draws the pack's image", typeof src === 'string' && src.startsWith('data:image/png;base64,'), String(src).slice(0, 60));
  const fs = await import('node:fs');
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(`${artifacts}/pet-window.png`, Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64'));

  // The full-screen effect: a third window over the whole screen, drawing
  // the worn character, gone by itself when its time is up. The driver looks
  // at it well within that time, so it must still be there.
  await wd('POST', `/session/${session}/window`, { handle: main });
  const ultimate = await invoke(session, 'pet_ultimate_show', {});
  check('the full-screen effect opens', ultimate.ok && ultimate.value === true, JSON.stringify(ultimate));
  const effect = await waitFor('the effect window', async () =>
    (await wd('GET', `/session/${session}/window/handles`)).find((h) => h !== main && h !== pet) ?? null, effectMs);
  check('the driver sees the effect window', effect !== null, 'no third window handle');
  await wd('POST', `/session/${session}/window`, { handle: effect });
  const drawn = await waitFor('the effect drawing the character', () =>
    sync(session, "var u = document.querySelector('[data-testid=pet-ultimate]'); var i = document.querySelector('[data-testid=pet-image]'); return u && i ? { hash: location.hash, w: innerWidth, h: innerHeight } : null"), effectMs);
  check('the effect window runs the pet-ultimate route and draws the character over the whole screen',
    drawn && drawn.hash === '#/pet-ultimate' && drawn.w >= 1024 && drawn.h >= 700, JSON.stringify(drawn));
  fs.writeFileSync(`${artifacts}/pet-ultimate.png`, Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64'));
  await wd('POST', `/session/${session}/window`, { handle: main });
  const gone = await waitFor('the effect window to close', async () => ((await wd('GET', `/session/${session}/window/handles`)).includes(effect) ? null : true),
    effectMs + 60000);
  check('the effect window closes by itself when its time is up', gone === true, `still open ${effectMs / 1000 + 60} s after it opened`);
} catch (e) {
  list.error(e);
} finally {
  await wd('DELETE', `/session/${session}`).catch(() => {});
}
finish();
