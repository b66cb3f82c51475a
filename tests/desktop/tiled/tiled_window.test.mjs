// The packed app on a headless tiling desktop (scripts/sway-desktop), through XWayland: tiled
// beside another window on a 1280 px screen it gets half the width, and the page takes the window's
// size; every control of the header, the board and the dock is on screen (scrolled to where the
// page scrolls) and uncovered, and a few of them answer a person's clicks. Floating, the window
// goes down to 600 by 480 and no smaller, and the page still fits; alone it fills the screen.
//   node tiled_window.test.mjs <tessarindo> <tessarindo-invoke> <screenshot folder>
// Exits 77 (skipped) where sway, XWayland or WebKitWebDriver is missing.
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, freePort, parseExports, sleepMs, waitFor } from '../journeys/webdriver.mjs';

if (process.argv.length !== 5) {
  console.log('usage: tiled_window.test.mjs <tessarindo> <tessarindo-invoke> <screenshot folder>');
  process.exit(2);
}
const [binary, invoke, shots] = process.argv.slice(2).map((p) => resolve(p));
for (const tool of ['sway', 'swaymsg', 'Xwayland', 'WebKitWebDriver']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
    console.log(`SKIP: ${tool} is not installed`);
    process.exit(77);
  }
}
for (const tool of ['xdotool', 'xmessage', 'grim', 'sox']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
    console.log(`FAIL: ${tool} is not installed (scripts/setup-deps installs it)`);
    process.exit(1);
  }
}
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const scratch = mkdtempSync(join(tmpdir(), 'tsn-tiled-'));
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });

const env = { ...process.env, NO_AT_BRIDGE: '1', GTK_A11Y: 'none', GDK_BACKEND: 'x11', http_proxy: 'http://127.0.0.1:9', https_proxy: 'http://127.0.0.1:9', no_proxy: '127.0.0.1,localhost' };
for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'PULSE_SERVER', 'PIPEWIRE_RUNTIME_DIR', 'TSN_AUDIO_SERVER_DIR', 'TSN_AUDIO_SERVER_KIND']) delete env[name];
for (const d of ['data', 'state', 'config', 'cache', 'home']) mkdirSync(join(scratch, d));
Object.assign(env, {
  XDG_DATA_HOME: join(scratch, 'data'), XDG_STATE_HOME: join(scratch, 'state'), XDG_CONFIG_HOME: join(scratch, 'config'),
  XDG_CACHE_HOME: join(scratch, 'cache'), HOME: join(scratch, 'home'),
});

let app = null, driver = null, other = null, log = '', failed = false, pads = {};
const xdo = (...args) => execFileSync('xdotool', args.map(String), { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
const sway = (command) => execFileSync('swaymsg', [command], { env, encoding: 'utf8' });
const run = (fn, ...args) => driver.run(fn, ...args);
const invokeCommand = (command, args) =>
  new Promise((ok, fail) =>
    execFile(invoke, [command, JSON.stringify(args)], { env, encoding: 'utf8' }, (error, stdout, stderr) =>
      error ? fail(new Error(`${command}: ${stderr.slice(-400)}`)) : ok(JSON.parse(stdout))));

/** The window of process `pid` as sway holds it: its box on the screen and whether it floats. */
function swayWindow(pid = app.pid) {
  const find = (node, floating) => {
    if (node.pid === pid) return { ...node.rect, floating };
    for (const [list, f] of [[node.nodes, floating], [node.floating_nodes, true]])
      for (const c of list ?? []) {
        const found = find(c, f);
        if (found) return found;
      }
    return null;
  };
  return find(JSON.parse(execFileSync('swaymsg', ['-t', 'get_tree'], { env, encoding: 'utf8' })), false);
}
/** The X window's size as XWayland gives it to the app. */
function xSize(win) {
  const g = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')));
  return { width: Number(g.WIDTH), height: Number(g.HEIGHT) };
}

/**
 * In the page: the controls of the header, the board and the dock (or those `only` finds), each scrolled
 * to where a person scrolls to reach it, that do not lie whole inside the window or that something
 * else lies over. Answers the faults and how many controls were seen.
 */
async function controlFaults(only = '') {
  return run(async (css) => {
    const faults = [];
    const controls = [...document.querySelectorAll(css)].filter((el) => el.getClientRects().length);
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const fault = (el) => {
      const r = el.getBoundingClientRect();
      const name = (el.getAttribute('aria-label') || el.textContent.trim() || el.className).slice(0, 30);
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
        return `"${name}" at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)} leaves the ${innerWidth}x${innerHeight} page`;
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return el.contains(top) ? null : `"${name}" lies under ${top?.closest('[class]')?.className ?? top?.tagName}`;
    };
    for (const el of controls) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      await frame();
      if (!fault(el)) continue;
      // Under the dock at the foot of the board: a person scrolls on until it shows.
      el.scrollIntoView({ block: 'center', inline: 'nearest' });
      await frame();
      const f = fault(el);
      if (f) faults.push(f);
    }
    document.querySelector('.tsn-pad-area')?.scrollTo(0, 0);
    if (document.documentElement.scrollWidth > innerWidth) faults.push(`the page is ${document.documentElement.scrollWidth} px wide in ${innerWidth}`);
    return { faults, seen: controls.length };
  }, only || '.tsn-topbar button, app-soundboard button, [data-testid="dock"] button');
}

const step = async (what, body) => {
  const started = Date.now();
  await body();
  console.log(`ok   ${what} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
};


/** Starts the app through `backend` (GDK's name), taking the tour on the first start; answers its X window, if any. */
async function startApp(backend, tour) {
  const port = await freePort();
  log = '';
  app = spawn(binary, ['--automation'], { cwd: scratch, env: { ...env, GDK_BACKEND: backend, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => (log += d));
  app.stderr.on('data', (d) => (log += d));
  driver = await Driver.attach(`127.0.0.1:${port}`, env);
  await waitFor(() => run(() => document.readyState === 'complete' && !!document.querySelector('app-root *')), 'the page', 60000);
  await waitFor(() => swayWindow(), 'sway to hold the window');
  const win = backend !== 'x11' ? null : await waitFor(() => {
    try {
      return xdo('search', '--onlyvisible', '--pid', app.pid, '--name', 'Tessarindo').split('\n')[0] || null;
    } catch {
      return null;
    }
  }, 'the X window');
  if (tour) {
    await waitFor(() => run(() => !!document.querySelector('[data-testid="welcome-dialog"]')), 'the welcome dialog', 60000);
    await driver.click('[data-testid="onboarding-skip"]');
    await waitFor(() => run(() => !!document.querySelector('[data-testid="welcome-reports-no"], [data-testid="welcome-reports-unavailable"]')), 'the error-report choice');
    if (await run(() => !!document.querySelector('[data-testid="welcome-reports-no"]'))) await driver.click('[data-testid="welcome-reports-no"]');
    await driver.click('[data-testid="onboarding-finish"]:not([disabled])');
  }
  await waitFor(() => run(() => !document.querySelector('[data-testid="welcome-dialog"]') && document.querySelectorAll('app-soundboard [data-pad-id]').length === 8), 'the board', 60000);
  // The notices of the start gone, which lie over the board for a while.
  await waitFor(() => run(() => !document.querySelector('[data-testid="island-notification"]')), 'the start notices to go', 30000);
  return win;
}
async function stopApp() {
  await driver.close().catch(() => undefined);
  driver.stop();
  const ended = new Promise((r) => app.once('exit', r));
  app.kill('SIGTERM');
  await ended;
}
const pageSize = () => run(() => ({ width: innerWidth, height: innerHeight }));
const shot = (name) => {
  const w = swayWindow();
  execFileSync('grim', ['-g', `${w.x},${w.y} ${w.width}x${w.height}`, join(shots, `${name}.png`)], { env });
};
const fits = async (when) => {
  const { faults, seen } = await controlFaults();
  if (faults.length) throw new Error(`${when}, controls out of reach:\n${faults.join('\n')}`);
  if (seen < 8 + 5) throw new Error(`${when}: only ${seen} controls seen`);
  return seen;
};
/** The page as large as sway's box for the window, less the menu bar above it; the surface no larger. */
async function pageFillsWindow(width) {
  await waitFor(() => swayWindow()?.width === width, `sway to give the app ${width} px`);
  await waitFor(async () => (await pageSize()).width === width, `the page at ${width} px`).catch(async (error) => {
    throw new Error(`${error.message}: a ${JSON.stringify(await pageSize())} page in ${JSON.stringify(swayWindow())}`);
  });
  const page = await pageSize(), box = swayWindow();
  if (page.height > box.height || page.height < box.height - 40)
    throw new Error(`a ${box.width}x${box.height} window holds a ${page.width}x${page.height} page`);
  return page;
}

try {
  Object.assign(env, parseExports(execFileSync(join(repo, 'scripts', 'sway-desktop'), ['start', scratch], { env, encoding: 'utf8' })));
  Object.assign(env, parseExports(execFileSync(join(repo, 'scripts', 'audio-server'), ['start', join(scratch, 'audio')], { env, encoding: 'utf8' })));

  // A board of pads and the test devices, as an earlier session left them.
  for (const [i, freq] of [330, 440, 550, 660, 770, 880, 990, 1100].entries()) {
    const file = join(scratch, `tone-${freq}.wav`);
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '1.5', 'sine', String(freq), 'vol', '0.25']);
    const sound = await invokeCommand('import_and_normalize_sound', { path: file });
    pads[sound.hash] = { id: sound.hash, name: `tone ${freq}`, path: sound.path, duration: 1.5, volume: 1, speed: 1, folderIds: [], order: (i + 1) * 1024 };
  }
  await invokeCommand('save_soundboard', { pads: { sounds: pads } });
  const settings = await invokeCommand('load_settings', {});
  settings.audio.input_device_id = 'Microphone';
  settings.audio.output_device_id = 'CABLE Input';
  await invokeCommand('save_settings', { settings });

  // Another program's window first: sway gives the app the right half beside it.
  other = spawn('xmessage', ['another window'], { env, stdio: 'ignore' });
  await waitFor(() => swayWindow(other.pid), 'the other window');

  await step('a Wayland window tiled at 640 px: the page as wide, every control in reach', async () => {
    await startApp('wayland', true);
    const page = await pageFillsWindow(640);
    const seen = await fits('tiled at 640 px');
    shot('wayland-tiled-640');
    console.log(`     ${seen} controls in a ${page.width}x${page.height} page`);
  });

  await step('the Wayland window floating goes down to 600 by 480 and no smaller, and the page fits it', async () => {
    sway(`[pid=${app.pid}] floating enable, resize set 600 480, move position 20 20`);
    const page = await pageFillsWindow(600);
    if (swayWindow().height !== 480) throw new Error(`asked for 600x480, the window is ${swayWindow().width}x${swayWindow().height}`);
    await fits('floating at 600x480');
    shot('wayland-floating-600x480');
    console.log(`     a ${page.width}x${page.height} page`);
    // Asked for less, the window keeps the least it shows whole (sway's box shrinks, the window does not).
    sway(`[pid=${app.pid}] resize set 520 420`);
    await waitFor(() => swayWindow().width === 520, 'sway to take 520 by 420');
    await sleepMs(1000);
    const least = await pageSize();
    if (least.width !== page.width || least.height !== page.height) throw new Error(`asked for 520x420, the page is ${least.width}x${least.height}`);
    await fits('floating, asked for 520x420');
    sway(`[pid=${app.pid}] resize set 600 480`);
    await waitFor(() => swayWindow().width === 600, 'sway to give 600 by 480 again');
    // What opens over the board fits as well: the mixer, a pad's editor, the settings.
    for (const [open, what, close] of [
      ['[data-testid="mixer-toggle"]', '[data-testid="mixer-panel"]', '[data-testid="mixer-toggle"]'],
      [`app-soundboard [data-pad-id="${Object.keys(pads)[0]}"] button[aria-label="Edit sound"]`, '[data-testid="pad-editor"]', '[data-testid="pad-editor-done"]'],
      ['[data-testid="open-settings"]', '[role="dialog"]', null],
    ]) {
      await driver.click(open);
      await waitFor(() => run((s) => !!document.querySelector(s), what), what);
      await sleepMs(600);
      // The box itself whole in the page too, not only what scrolls inside it.
      const { faults, seen } = await controlFaults(`${what}, ${what} button, ${what} select, ${what} input`);
      if (faults.length || !seen) throw new Error(`at 600x480 with ${what} open, ${seen} controls:\n${faults.join('\n')}`);
      shot(`wayland-floating-600x480-${what.replace(/\W+/g, '-').replace(/^-|-$/g, '')}`);
      if (close) await driver.click(close);
      else await run(() => document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
      await waitFor(() => run((s) => !document.querySelector(s), what), `${what} to close`);
    }
    await stopApp();
  });

  let win;
  await step('an XWayland window tiled at 640 px: the page as wide, every control in reach', async () => {
    win = await startApp('x11', false);
    await pageFillsWindow(640);
    await fits('tiled at 640 px');
    shot('x11-tiled-640');
  });

  await step('at 640 px the controls answer a person: a pad, the menus, the settings, the mixer', async () => {
    xdo('windowfocus', '--sync', win);
    // Where the page sits on the screen: a pointer move tells.
    await run(() => window.addEventListener('pointermove', (e) => (window.__tsnPointer = { x: e.clientX, y: e.clientY }), true));
    const offset = await waitFor(async () => {
      xdo('mousemove', 900, 500);
      const p = await run(() => window.__tsnPointer ?? null);
      return p ? { dx: 900 - p.x, dy: 500 - p.y } : null;
    }, 'a pointer move to reach the page');
    /** Moves to the centre of what `css` finds, rests there as a person does, and clicks. */
    const click = async (css) => {
      const r = await waitFor(() => run((s) => {
        const el = document.querySelector(s);
        el?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const b = el?.getBoundingClientRect();
        if (!b?.width) return null;
        const x = b.left + b.width / 2, y = b.top + b.height / 2;
        return el.contains(document.elementFromPoint(x, y)) ? { x, y } : null;
      }, css), `${css} on screen and uncovered`);
      xdo('mousemove', Math.round(r.x + offset.dx), Math.round(r.y + offset.dy));
      await sleepMs(250);
      xdo('click', 1);
      await sleepMs(250);
    };
    const pad = `app-soundboard [data-pad-id="${Object.keys(pads)[7]}"]`;
    await click(`${pad} .tsn-pad-hit`);
    await waitFor(() => run((s) => !!document.querySelector(s), `${pad} .tsn-pad.is-playing`), 'the last pad to play');
    for (const [button, menu] of [['[data-testid="import-menu"]', '[role="menu"][aria-label="Import"]'], ['.tsn-topbar [aria-haspopup="menu"]:not([data-testid="import-menu"])', '[role="menu"][aria-label="Account"]']]) {
      await click(button);
      await waitFor(() => run((s) => !!document.querySelector(s), menu), `the menu of ${button}`);
      const { faults, seen } = await controlFaults(`${menu} [role="menuitem"]`);
      if (faults.length || seen < 2) throw new Error(`with ${menu} open, ${seen} items:\n${faults.join('\n')}`);
      shot(`x11-tiled-640-${menu.match(/"(\w+)"\]$/)[1].toLowerCase()}-menu`);
      xdo('key', 'Escape');
      await waitFor(() => run((s) => !document.querySelector(s), menu), 'the menu to close');
    }
    await click('[data-testid="open-settings"]');
    await waitFor(() => run(() => !!document.querySelector('[role="dialog"]')), 'the settings');
    await sleepMs(500);
    shot('x11-tiled-640-settings');
    const { faults: inDialog } = await controlFaults('[role="dialog"] button');
    if (inDialog.length) throw new Error(`in the settings:\n${inDialog.join('\n')}`);
    xdo('key', 'Escape');
    await waitFor(() => run(() => !document.querySelector('[role="dialog"]')), 'the settings to close');
    await click('[data-testid="mixer-toggle"]');
    await waitFor(() => run(() => !!document.querySelector('[data-testid="mixer-panel"]')), 'the mixer panel');
    await sleepMs(500);
    const { faults } = await controlFaults('[data-testid="mixer-panel"] button, [data-testid="mixer-panel"] select, [data-testid="mixer-panel"] input');
    if (faults.length) throw new Error(`with the mixer open:\n${faults.join('\n')}`);
    shot('x11-tiled-640-mixer');
    await click('[data-testid="mixer-toggle"]');
    await waitFor(() => run(() => !document.querySelector('[data-testid="mixer-panel"]')), 'the mixer panel to close');
  });

  await step('alone on the screen, the window fills it and the page with it', async () => {
    other.kill();
    await pageFillsWindow(1280);
    await fits('alone at 1280 px');
    shot('x11-alone-1280');
  });
} catch (error) {
  failed = true;
  console.log(`FAIL ${error?.stack ?? error}`);
  writeFileSync(join(shots, 'app.log'), log);
  console.log(`     app log: ${join(shots, 'app.log')}`);
} finally {
  await driver?.close().catch(() => undefined);
  driver?.stop();
  if (app && app.exitCode === null) app.kill('SIGKILL');
  other?.kill();
  spawnSync(join(repo, 'scripts', 'audio-server'), ['stop', join(scratch, 'audio')]);
  spawnSync(join(repo, 'scripts', 'sway-desktop'), ['stop', scratch]);
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`screenshots: ${shots}`);
process.exit(failed ? 1 : 0);
