// The packed app on a headless KDE Wayland desktop (scripts/kde-desktop), as a user meets it: the
// window opens as a Wayland window and paints the board, a pad plays by the pointer and by its
// shortcut, both given through KWin's fake input with the window in front; the shortcut plays it
// while another program's window is in front too, and again after the app is started anew. In a
// pad's shortcut field, a key another portal client holds is named with its holder, and one another
// pad holds moves here with its notice.
//   node wayland_journey.test.mjs <tessarindo> <tessarindo-invoke> <fake_input> <screenshot folder>
// Exits 77 (skipped) where KWin, KDE's portal back end or WebKitWebDriver is missing.
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, freePort, parseExports, waitFor } from '../../desktop/journeys/webdriver.mjs';

if (process.argv.length !== 6) {
  console.log('usage: wayland_journey.test.mjs <tessarindo> <tessarindo-invoke> <fake_input> <screenshot folder>');
  process.exit(2);
}
const [binary, invoke, fakeInput, shots] = process.argv.slice(2).map((p) => resolve(p));
for (const path of ['/usr/bin/kwin_wayland', '/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde']) {
  if (!existsSync(path)) {
    console.log(`SKIP: ${path} is not installed`);
    process.exit(77);
  }
}
if (spawnSync('sh', ['-c', 'command -v WebKitWebDriver']).status !== 0) {
  console.log('SKIP: WebKitWebDriver is not installed');
  process.exit(77);
}
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const scratch = mkdtempSync(join(tmpdir(), 'tsn-wayland-'));
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
const KEY_CTRL = 29, KEY_ALT = 56, KEY_J = 36, KEY_L = 38;

const env = { ...process.env, NO_AT_BRIDGE: '1', GTK_A11Y: 'none', GDK_BACKEND: 'wayland', http_proxy: 'http://127.0.0.1:9', https_proxy: 'http://127.0.0.1:9', no_proxy: '127.0.0.1,localhost' };
for (const name of ['DISPLAY', 'PULSE_SERVER', 'PIPEWIRE_RUNTIME_DIR', 'TSN_AUDIO_SERVER_DIR', 'TSN_AUDIO_SERVER_KIND']) delete env[name];
for (const d of ['data', 'state', 'config', 'cache', 'home']) mkdirSync(join(scratch, d));
Object.assign(env, {
  XDG_DATA_HOME: join(scratch, 'data'), XDG_STATE_HOME: join(scratch, 'state'), XDG_CONFIG_HOME: join(scratch, 'config'),
  XDG_CACHE_HOME: join(scratch, 'cache'), HOME: join(scratch, 'home'),
});

let app = null, driver = null, other = null, holder = null, log = '', failed = false;
const stopAll = () => {
  driver?.stop();
  if (app && app.exitCode === null) app.kill('SIGKILL');
  other?.kill();
  holder?.kill();
  spawnSync(join(repo, 'scripts', 'audio-server'), ['stop', join(scratch, 'audio')]);
  spawnSync(join(repo, 'scripts', 'kde-desktop'), ['stop', scratch]);
};
const press = (...args) => execFileSync(fakeInput, args.map(String), { env, stdio: ['ignore', 'pipe', 'pipe'] });
const run = (fn, ...args) => driver.run(fn, ...args);
const invokeCommand = (command, args) =>
  new Promise((ok, fail) =>
    execFile(invoke, [command, JSON.stringify(args)], { env, encoding: 'utf8' }, (error, stdout, stderr) =>
      error ? fail(new Error(`${command}: ${stderr.slice(-400)}`)) : ok(JSON.parse(stdout))));

const step = async (what, body) => {
  const started = Date.now();
  await body();
  console.log(`ok   ${what} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
};

try {
  Object.assign(env, parseExports(execFileSync(join(repo, 'scripts', 'kde-desktop'), ['start', scratch], { env, encoding: 'utf8' })));
  Object.assign(env, parseExports(execFileSync(join(repo, 'scripts', 'audio-server'), ['start', join(scratch, 'audio')], { env, encoding: 'utf8' })));

  // A pad with a shortcut and the test devices, as an earlier session left them.
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', join(scratch, 'bravo.wav'), 'synth', '1.5', 'sine', '440', 'vol', '0.25']);
  const sound = await invokeCommand('import_and_normalize_sound', { path: join(scratch, 'bravo.wav') });
  const pad = { id: sound.hash, name: 'bravo', path: sound.path, duration: 1.5, volume: 1, speed: 1, folderIds: [], order: 1024, hotkey: 'Ctrl+Alt+J' };
  const second = { ...pad, id: 'charlie', name: 'charlie', order: 2048, hotkey: undefined };
  await invokeCommand('save_soundboard', { pads: { sounds: { [pad.id]: pad, [second.id]: second } } });
  const settings = await invokeCommand('load_settings', {});
  settings.audio.input_device_id = 'Microphone';
  settings.audio.output_device_id = 'CABLE Input';
  await invokeCommand('save_settings', { settings });
  const padCss = `app-soundboard [data-pad-id="${pad.id}"]`;
  const playing = () => run((s) => !!document.querySelector(s), `${padCss} .tsn-pad.is-playing`);

  const startApp = async () => {
    const port = await freePort();
    log = '';
    app = spawn(binary, ['--automation'], { cwd: scratch, env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'] });
    app.stdout.on('data', (d) => (log += d));
    app.stderr.on('data', (d) => (log += d));
    driver = await Driver.attach(`127.0.0.1:${port}`, env);
    await waitFor(() => run(() => document.readyState === 'complete' && !!document.querySelector('app-root *')), 'the page', 60000);
  };
  const stopApp = async () => {
    await driver.close();
    driver.stop();
    const ended = new Promise((r) => app.once('exit', r));
    app.kill('SIGTERM');
    await ended;
  };
  const bound = () => waitFor(() => /The desktop bound Ctrl\+Alt\+J to Ctrl\+Alt\+J/.test(log), 'the desktop to bind the shortcut', 60000);
  const shortcutPlays = async () => {
    press('key', KEY_CTRL, KEY_ALT, KEY_J);
    await waitFor(playing, 'the pad to play');
    await waitFor(async () => !(await playing()), 'the pad to end', 30000);
  };

  await step('the window opens on Wayland and the board paints', async () => {
    await startApp();
    await waitFor(() => run(() => !!document.querySelector('[data-testid="welcome-dialog"]')), 'the welcome dialog', 60000);
    await driver.click('[data-testid="onboarding-skip"]');
    await waitFor(() => run(() => !!document.querySelector('[data-testid="welcome-reports-no"], [data-testid="welcome-reports-unavailable"]')), 'the error-report choice');
    if (await run(() => !!document.querySelector('[data-testid="welcome-reports-no"]'))) await driver.click('[data-testid="welcome-reports-no"]');
    await driver.click('[data-testid="onboarding-finish"]:not([disabled])');
    await waitFor(() => run((s) => !document.querySelector('[data-testid="welcome-dialog"]') && !!document.querySelector(s), padCss), 'the board');
    // Frames come only while the compositor shows the window.
    if (!(await run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))))) throw new Error('no frame');
    const shot = await driver.call('GET', '/screenshot');
    writeFileSync(join(shots, 'board.png'), Buffer.from(shot, 'base64'));
    if (!/Global shortcuts: through the desktop portal, system-wide/.test(log)) throw new Error(`the portal is not the route:\n${log.slice(-2000)}`);
  });

  await step('a pad plays by the pointer', async () => {
    // Where the page sits on the desktop: a pointer move tells.
    await run(() => window.addEventListener('pointermove', (e) => (window.__tsnPointer = { x: e.clientX, y: e.clientY }), true));
    const offset = await waitFor(async () => {
      press('move', 640, 400);
      const p = await run(() => window.__tsnPointer ?? null);
      return p ? { dx: 640 - p.x, dy: 400 - p.y } : null;
    }, 'a pointer move to reach the page');
    const r = await run((s) => {
      const b = document.querySelector(s).getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    }, padCss);
    press('click', Math.round(r.x + offset.dx), Math.round(r.y + offset.dy));
    await waitFor(playing, 'the pad to play');
    await waitFor(async () => !(await playing()), 'the pad to end', 30000);
  });

  await step('a pad plays by its shortcut', async () => {
    await bound();
    await shortcutPlays();
  });

  await step("a pad plays by its shortcut while another program's window is in front, before and after a restart", async () => {
    // A window that opens takes the focus.
    const otherInFront = async () => {
      other?.kill();
      const focusLog = join(scratch, `other-window-${Date.now()}.log`);
      other = spawn('sh', ['-c', `exec /usr/bin/python3 '${join(repo, 'tests', 'shortcuts', 'kde', 'focus_window.py')}' >'${focusLog}'`], { env, stdio: 'ignore' });
      await waitFor(() => /(^|\n)focused\n$/.test(existsSync(focusLog) ? readFileSync(focusLog, 'utf8') : ''), 'the other window in front', 60000);
    };
    await otherInFront();
    await shortcutPlays();
    await stopApp();
    await startApp();
    await bound();
    await waitFor(() => run((s) => !!document.querySelector(s), padCss), 'the board');
    await otherInFront();
    await shortcutPlays();
  });

  await step("a pad's shortcut field names a key another program holds, and takes one another pad holds", async () => {
    let said = '';
    holder = spawn('/usr/bin/python3', [join(repo, 'tests', 'shortcuts', 'kde', 'portal_client.py'), 'journey_other', 'grab', 'CTRL+ALT+l', 'Take a screenshot'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    holder.stdout.on('data', (d) => (said += d));
    await waitFor(() => /^bound /m.test(said), 'the other program to hold Ctrl+Alt+L', 60000);
    other?.kill();
    other = null;
    const secondCss = `app-soundboard [data-pad-id="${second.id}"]`;
    await run((s) => document.querySelector(`${s} [aria-label="Edit sound"]`).click(), secondCss);
    await waitFor(() => run(() => !!document.querySelector('[data-testid="pad-shortcut-record"]')), 'the pad editor');
    // The desktop's daemon takes these keys before any window, whichever has the focus.
    await run(() => document.querySelector('[data-testid="pad-shortcut-record"]').click());
    await waitFor(() => run(() => document.querySelector('[data-testid="pad-shortcut-record"]').textContent.trim() === 'Press keys...'), 'the field to record');
    press('key', KEY_CTRL, KEY_ALT, KEY_L);
    const error = () => run(() => document.querySelector('[data-testid="pad-shortcut-error"]')?.textContent.trim() ?? '');
    await waitFor(async () => (await error()).startsWith('Ctrl+Alt+L is held by \u201cjourney_other\u201d on the desktop'), 'the field to name the holder', 30000);
    if ((await error()) !== "Ctrl+Alt+L is held by \u201cjourney_other\u201d on the desktop (Take a screenshot): choose another, or free it in the desktop's shortcut settings") throw new Error(`the field says: ${await error()}`);
    writeFileSync(join(shots, 'held-elsewhere.png'), Buffer.from(await driver.call('GET', '/screenshot'), 'base64'));
    // Still recording: bravo's key is taken from it, with the notice, and bravo does not play.
    press('key', KEY_CTRL, KEY_ALT, KEY_J);
    await waitFor(() => run(() => document.querySelector('[data-testid="pad-shortcut-record"]').textContent.trim() === 'Ctrl+Alt+J'), 'the field to take Ctrl+Alt+J');
    const notice = 'Ctrl+Alt+J was used by \u201cbravo\u201d, it was removed from it';
    await waitFor(() => run((t) => document.body.innerText.includes(t), notice), 'the notice naming bravo');
    if (await playing()) throw new Error('bravo played while the field recorded');
    if (await error()) throw new Error(`the field still says: ${await error()}`);
    writeFileSync(join(shots, 'taken-from-pad.png'), Buffer.from(await driver.call('GET', '/screenshot'), 'base64'));
  });
} catch (error) {
  failed = true;
  console.log(`FAIL ${error?.stack ?? error}`);
  writeFileSync(join(shots, 'app.log'), log);
  console.log(`     app log: ${join(shots, 'app.log')}`);
} finally {
  await driver?.close().catch(() => undefined);
  stopAll();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
