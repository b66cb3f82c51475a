// The user's journeys in the app's own window: the packed tessarindo in its WebKitGTK view on a
// private X server and a private sound server, driven through the engine's WebDriver and, where a
// real pointer or keyboard matters (drags, hover, typing, global shortcuts), with xdotool.
//   node journeys.test.mjs <tessarindo> <tessarindo-invoke> <screenshot folder>
// A journey starts the app on fresh data folders and goes through the first-start tour as a user
// does; the ones on a board of pads share one such run of the app (see journey()). TSN_JOURNEYS
// picks journeys by a pattern of their names. Exits 77 (skipped) when
// Xvfb or WebKitWebDriver is missing.
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, freePort, parseExports, sleepMs, startXvfb, waitFor } from './webdriver.mjs';
import { personJourneys } from './person.mjs';

const [binary, invoke, shots] = process.argv.slice(2).map((p) => resolve(p));
if (process.argv.length !== 5) {
  console.log('usage: journeys.test.mjs <tessarindo> <tessarindo-invoke> <screenshot folder>');
  process.exit(2);
}
for (const tool of ['Xvfb', 'WebKitWebDriver']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
    console.log(`SKIP: ${tool} is not installed (the journeys need it to drive the window)`);
    process.exit(77);
  }
}
for (const tool of ['xdotool', 'import', 'xmessage', 'pulseaudio']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
    console.log(`FAIL: ${tool} is not installed (scripts/setup-deps installs it)`);
    process.exit(1);
  }
}
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const TITLE = 'Tessarindo - Virtual Microphone Mixer';

const scratch = mkdtempSync(join(tmpdir(), 'tsn-journeys-'));
const sounds = join(scratch, 'sounds');
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
mkdirSync(sounds);

// ---- fixtures: a few tones, a 12 s one, a broken WAV, a PDF and a copy of a tone

function wav(freq, seconds, rate = 48000) {
  const n = Math.round(seconds * rate);
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * freq * i) / rate)), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}
const TONES = { alpha: 330, bravo: 440, charlie: 550, delta: 660, echo: 770 };
// Alpha outlasts a restart of the page's web process on a loaded machine.
const toneSeconds = (name) => (name === 'alpha' ? 40 : 1.5);
const tonePath = (name) => join(sounds, `${name}.wav`);
for (const [name, freq] of Object.entries(TONES)) writeFileSync(tonePath(name), wav(freq, toneSeconds(name)));
// The import journey's folder: the good files, two broken ones and a copy of one of the good.
const importDir = join(scratch, 'to-import');
mkdirSync(importDir);
for (const name of ['bravo', 'charlie', 'delta']) writeFileSync(join(importDir, `${name}.wav`), readFileSync(tonePath(name)));
writeFileSync(join(importDir, 'broken.wav'), Buffer.concat([Buffer.from('RIFF\x10\x00\x00\x00WAVEjunk'), Buffer.alloc(64, 7)]));
writeFileSync(join(importDir, 'notes.mp3'), '%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n');
writeFileSync(join(importDir, 'zulu-copy.wav'), readFileSync(tonePath('bravo')));

// ---- the private display and sound server, shared by the journeys

const children = [];
const baseEnv = {
  ...process.env,
  NO_AT_BRIDGE: '1',
  GTK_A11Y: 'none',
  GDK_BACKEND: 'x11',
  // Offline: nothing leaves the machine.
  http_proxy: 'http://127.0.0.1:9',
  https_proxy: 'http://127.0.0.1:9',
  no_proxy: '127.0.0.1,localhost',
};
for (const name of ['PULSE_SERVER', 'PIPEWIRE_RUNTIME_DIR', 'TSN_AUDIO_SERVER_DIR', 'TSN_AUDIO_SERVER_KIND', 'WAYLAND_DISPLAY']) delete baseEnv[name];

baseEnv.DISPLAY = await startXvfb((x) => children.push(x));
const audioDir = join(scratch, 'audio');
{
  const runtime = join(scratch, 'audio-runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const out = execFileSync(join(repo, 'scripts', 'audio-server'), ['start', audioDir], {
    env: { ...baseEnv, XDG_RUNTIME_DIR: runtime, HOME: join(scratch, 'audio-home') },
    encoding: 'utf8',
  });
  Object.assign(baseEnv, parseExports(out));
}

const xdo = (...args) => execFileSync('xdotool', args, { env: baseEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
function geometry(win) {
  return Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}
function focused() {
  try {
    return xdo('getwindowfocus');
  } catch {
    return null; // the pointer's window, or none
  }
}
/** Keyboard focus to `win` (there is no window manager to give it). */
async function focus(win) {
  await waitFor(() => {
    xdo('windowfocus', '--sync', win);
    return focused() === win;
  }, `the focus on window ${win}`);
}

// ---- reporting

let failures = 0;
const only = process.env.TSN_JOURNEYS ? new RegExp(process.env.TSN_JOURNEYS, 'i') : null;
function assert(ok, what) {
  if (!ok) throw new Error(what);
}

// ---- one run of the app: fresh folders, its own inspector port and WebDriver

function findFiles(dir, test, out = []) {
  if (!existsSync(dir)) return out;
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) findFiles(path, test, out);
    else if (test(entry)) out.push(path);
  }
  return out;
}
function psTable() {
  return execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((l) => l.trim().split(/\s+/));
}
/** Processes under `pid` whose command starts with `name`. */
function descendants(pid, name) {
  const table = psTable();
  const under = new Set([String(pid)]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [p, pp] of table) if (under.has(pp) && !under.has(p)) under.add(p), (grew = true);
  }
  return table.filter(([p, , comm]) => under.has(p) && p !== String(pid) && comm.startsWith(name)).map(([p]) => Number(p));
}
function visibleWindows(pid) {
  try {
    // Both conditions: alone, xdotool takes a window that meets either, any app's named window.
    return xdo('search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '.').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}
/**
 * Every window of the process that is shown on the screen, named or not (menus, tooltips). GTK
 * keeps the helper window through which it fetched a drop's data mapped off the screen.
 */
function appWindows(pid) {
  try {
    return xdo('search', '--onlyvisible', '--pid', String(pid)).split('\n').filter(Boolean).filter((w) => {
      try {
        const g = geometry(w);
        return g.X + g.WIDTH > 0 && g.Y + g.HEIGHT > 0;
      } catch {
        return false; // gone meanwhile
      }
    });
  } catch {
    return [];
  }
}
function invokeCommand(env, command, args) {
  return new Promise((resolve, reject) => {
    execFile(invoke, [command, JSON.stringify(args)], { env, encoding: 'utf8', maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`tessarindo-invoke ${command}: ${stderr.slice(-600)}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

class App {
  constructor(name) {
    this.dir = join(scratch, name.replace(/\W+/g, '-').slice(0, 40));
    this.env = {
      ...baseEnv,
      XDG_DATA_HOME: join(this.dir, 'data'),
      XDG_STATE_HOME: join(this.dir, 'state'),
      XDG_CONFIG_HOME: join(this.dir, 'config'),
      XDG_CACHE_HOME: join(this.dir, 'cache'),
      XDG_RUNTIME_DIR: join(this.dir, 'runtime'),
      HOME: join(this.dir, 'home'),
    };
    for (const d of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR', 'HOME'])
      mkdirSync(this.env[d], { recursive: true, mode: 0o700 });
    this.logFile = join(this.dir, 'app.log');
    // The file dialog opens in the program's working folder, as GTK's setting allows.
    this.env.GSETTINGS_BACKEND = 'keyfile';
    mkdirSync(join(this.env.XDG_CONFIG_HOME, 'glib-2.0', 'settings'), { recursive: true });
    writeFileSync(join(this.env.XDG_CONFIG_HOME, 'glib-2.0', 'settings', 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
    this.cwd = scratch;
  }

  /**
   * As an earlier session left them: pads of these tones on the board and the test devices chosen,
   * one command after the other.
   */
  async seed(names) {
    const pads = {};
    for (const [i, name] of names.entries()) {
      const data = await invokeCommand(this.env, 'import_and_normalize_sound', { path: tonePath(name) });
      pads[data.hash] = {
        id: data.hash, name, path: data.path, duration: toneSeconds(name),
        volume: 1, speed: 1, folderIds: [], order: (i + 1) * 1024,
      };
    }
    if (names.length) await invokeCommand(this.env, 'save_soundboard', { pads: { sounds: pads } });
    const settings = await invokeCommand(this.env, 'load_settings', {});
    settings.audio.input_device_id = 'Microphone';
    settings.audio.output_device_id = 'CABLE Input';
    await invokeCommand(this.env, 'save_settings', { settings });
    return this;
  }

  async start() {
    const port = await freePort();
    this.proc = spawn(binary, ['--automation'], {
      cwd: this.cwd,
      env: { ...this.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.log = '';
    const keep = (d) => (this.log += d);
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    // How the app ended, told with a failure that follows an end it came to by itself.
    this.ended = this.stopping = undefined;
    this.exited = new Promise((r) =>
      this.proc.on('exit', (code, signal) => {
        this.ended = signal ? `killed by ${signal}` : `exited with ${code}`;
        r();
      }),
    );
    this.proc.on('error', (error) => (this.log += `\ncould not start ${binary}: ${error.message}\n`));
    // The driver starts beside the app: it reaches the app's inspector only when a session opens.
    const driver = Driver.attach(`127.0.0.1:${port}`, this.env);
    try {
      this.window = await waitFor(() => visibleWindows(this.proc.pid).find((w) => xdo('getwindowname', w) === TITLE), 'the window', 60000);
    } catch (error) {
      driver.then((d) => d.stop(), () => undefined);
      throw error;
    }
    this.driver = await driver;
    await this.pageUp();
    return this;
  }

  /** Waits for the page (after a start or a reload) and learns where it sits on the screen. */
  async pageUp() {
    await waitFor(() => this.run(() => document.readyState === 'complete' && !!document.querySelector('app-root *')), 'the page', 60000);
    await this.run(() => {
      window.__tsnPointer = null;
      window.addEventListener('pointermove', (e) => (window.__tsnPointer = { x: e.clientX, y: e.clientY }), true);
    });
    // Every move goes to the same point, so a late event tells the same.
    this.offset = await waitFor(async () => {
      xdo('mousemove', '400', '300');
      const p = await this.run(() => window.__tsnPointer);
      return p ? { dx: 400 - p.x, dy: 300 - p.y } : null;
    }, 'a pointer move to reach the page');
  }

  /** Before a journey in an app that ran others: nothing open over the board, the pointer away. */
  async settle() {
    await waitFor(
      () => this.run(() => !document.querySelector('[role="dialog"], [data-testid="palette"], [data-testid="pad-editor"], [role="menu"]')),
      'nothing open over the board',
    );
    xdo('mousemove', ...this.toScreen(2, 2));
  }

  async stop() {
    await this.driver?.close();
    this.driver?.stop();
    if (this.proc && this.proc.exitCode === null) {
      this.stopping = true;
      this.proc.kill('SIGTERM');
      const ended = await Promise.race([this.exited.then(() => true), sleepMs(10000).then(() => false)]);
      if (!ended) this.proc.kill('SIGKILL');
    }
    writeFileSync(this.logFile, this.log ?? '');
  }

  run(fn, ...args) {
    return this.driver.run(fn, ...args);
  }

  q(css) {
    return this.run((s) => !!document.querySelector(s), css);
  }

  text(css) {
    return this.run((s) => document.querySelector(s)?.textContent?.trim() ?? null, css);
  }

  rect(css) {
    return this.run((s) => {
      const r = document.querySelector(s)?.getBoundingClientRect();
      return r ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
    }, css);
  }

  toScreen(x, y) {
    return [String(Math.round(x + this.offset.dx)), String(Math.round(y + this.offset.dy))];
  }

  /** The centre of what `css` finds, once it has stopped moving (dialogs open with a transition). */
  async centre(css) {
    return (await this.centres(css))[0];
  }

  /** The centres of what each selector finds, in one look once none of them moves and nothing lies over their centres. */
  async centres(...css) {
    const boxes = await waitFor(
      () =>
        this.run(async (list) => {
          for (const s of list) document.querySelector(s)?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
          // A finite animation on the element or around it (a notice springing in) may still be
          // waiting to start, which two frames alone do not show.
          const moving = (el) =>
            document.getAnimations().some((a) => {
              const target = a.effect?.target;
              return target instanceof Element && target.contains(el) && (a.pending || a.playState === 'running') &&
                a.effect.getComputedTiming().endTime !== Infinity;
            });
          const look = () =>
            list.map((s) => {
              const el = document.querySelector(s);
              const r = el?.getBoundingClientRect();
              if (!r || r.width === 0 || moving(el)) return null;
              const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return el.contains(top) ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;
            });
          const a = look();
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const b = look();
          return b.every(Boolean) && JSON.stringify(a) === JSON.stringify(b) ? b : null;
        }, css),
      `${css.join(', ')} on screen, still and uncovered`,
    );
    return boxes.map((r) => [r.x + r.w / 2, r.y + r.h / 2]);
  }

  async pointAt(css) {
    const [x, y] = await this.centre(css);
    xdo('mousemove', ...this.toScreen(x, y));
  }

  async clickAt(css) {
    const [x, y] = await this.centre(css);
    xdo('mousemove', ...this.toScreen(x, y), 'click', '1');
  }

  /** The window's pixels as X shows them, with anything drawn over it (menus, tooltips). */
  shot(name) {
    const v = geometry(this.window);
    execFileSync('import', ['-window', 'root', '-crop', `${v.WIDTH}x${v.HEIGHT}+${v.X}+${v.Y}`, '+repage', join(shots, `${name}.png`)], { env: baseEnv });
  }

  padNames() {
    return this.run(boardNames);
  }

  storedPads() {
    const file = findFiles(this.env.XDG_DATA_HOME, (e) => e === 'soundboard.json')[0];
    return file ? JSON.parse(readFileSync(file, 'utf8')) : null;
  }

  /** "Don't send error reports", where the build can send them. */
  async reportsChoice() {
    await waitFor(() => this.q('[data-testid="welcome-reports-no"], [data-testid="welcome-reports-unavailable"]'), 'the error-report choice');
    if (await this.q('[data-testid="welcome-reports-no"]')) await this.driver.click('[data-testid="welcome-reports-no"]');
  }

  /** The first-start tour as a user takes it when they only want their board: Skip, then the one choice. */
  async onboard() {
    await waitFor(() => this.q('[data-testid="welcome-dialog"]'), 'the welcome dialog', 60000);
    await this.driver.click('[data-testid="onboarding-skip"]');
    await this.reportsChoice();
    await this.driver.click('[data-testid="onboarding-finish"]:not([disabled])');
    await waitFor(async () => !(await this.q('[data-testid="welcome-dialog"]')), 'the tour to close');
    await waitFor(() => this.q('app-soundboard'), 'the board');
  }

  /** Keys typed into the window, as the user does with the window in front. */
  key(...keys) {
    if (focused() !== this.window) xdo('windowfocus', '--sync', this.window);
    xdo('key', ...keys);
  }

  async openPalette() {
    await this.run(() => document.activeElement?.blur?.());
    this.key('ctrl+k');
    await waitFor(() => this.q('[data-testid="palette-input"]'), 'the palette');
  }

  async stopAll() {
    await this.openPalette();
    xdo('type', '--delay', '5', 'Stop all');
    await waitFor(() => this.run(() => /Stop all sounds/.test(document.querySelector('[data-testid="palette"]')?.innerText ?? '')), 'the command');
    xdo('key', 'Return');
    await waitFor(async () => !(await this.q('[data-testid="palette"]')), 'the palette to close');
  }
}
/** The names of the board's pads, in the page. */
const boardNames = () => [...document.querySelectorAll('app-soundboard [data-pad-id]')].map((p) => p.getAttribute('data-pad-name'));
const padSelector = (name) => `app-soundboard [data-pad-id][data-pad-name="${name}"]`;

const ALL = Object.keys(TONES);
let shared = null;
// The shared board's folders are seeded while the first journeys run in apps of their own.
let boardSeeded = only ? null : new App('board').seed(ALL);
boardSeeded?.catch(() => undefined);

/**
 * A journey. One with `shared` runs in the app that the journeys before it with `shared` used: a
 * board of every tone, started and toured once (again after a journey that failed in it). Any
 * other starts its own app on fresh folders, seeded with `pads` and started in `cwd`, and takes the
 * tour unless `onboard` is false.
 */
async function journey(name, options, body) {
  if (only && !only.test(name)) return;
  const started = Date.now();
  const phases = [];
  let mark = started;
  const phase = (what) => {
    const now = Date.now();
    phases.push(`${what} ${((now - mark) / 1000).toFixed(1)}`);
    mark = now;
  };
  let app = options.shared ? shared : null;
  try {
    if (app) {
      await app.settle();
      phase('settle');
    } else {
      if (options.shared) {
        // After a failed journey: a board in fresh folders.
        shared = app = await (boardSeeded ?? new App(`board-${Date.now()}`).seed(ALL));
        boardSeeded = null;
      } else {
        app = await new App(name).seed(options.pads ?? []);
      }
      if (options.cwd) app.cwd = options.cwd;
      phase('seed');
      await app.start();
      phase('start');
      if (options.onboard !== false) await app.onboard();
      phase('tour');
    }
    await body(app);
    phase('body');
    if (!options.shared) {
      await app.stop();
      phase('stop');
    }
    console.log(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s: ${phases.join(', ')})`);
  } catch (error) {
    failures++;
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
    if (app?.ended && !app.stopping) console.log(`     the app had ended: ${app.ended}`);
    try {
      app?.shot(`failed-${name.replace(/\W+/g, '-').slice(0, 40)}`);
    } catch {}
    // The next shared journey starts from a fresh app.
    if (app === shared) shared = null;
  } finally {
    if (app && app !== shared) {
      await app.stop().catch(() => undefined);
      if (failures && app.log) console.log(`     app log: ${app.logFile}`);
    }
  }
}

// ---- the journeys

await journey('first start and onboarding', { onboard: false }, async (app) => {
  await waitFor(() => app.q('[data-testid="welcome-dialog"]'), 'the welcome dialog', 60000);
  app.shot('onboarding-start');
  // Every step with Continue, to the last one, which asks about error reports.
  for (let i = 0; i < 8 && !(await app.q('[data-testid="onboarding-finish"]')); i++) {
    const step = await app.run(() => document.querySelector('[data-testid="onboarding-dots"] i.on') && [...document.querySelectorAll('[data-testid="onboarding-dots"] i')].findIndex((d) => d.classList.contains('on')));
    await app.clickAt('[data-testid="onboarding-next"]');
    await waitFor(async () => (await app.run(() => [...document.querySelectorAll('[data-testid="onboarding-dots"] i')].findIndex((d) => d.classList.contains('on')))) !== step || (await app.q('[data-testid="onboarding-finish"]')), 'the next step');
  }
  app.shot('onboarding-last-step');
  await app.reportsChoice();
  await app.clickAt('[data-testid="onboarding-finish"]:not([disabled])');
  await waitFor(async () => !(await app.q('[data-testid="welcome-dialog"]')), 'the tour to close');
  await waitFor(() => app.run(() => /Drop sounds anywhere/.test(document.body.innerText)), 'the welcome toast on an empty board');
  // The next start goes straight to the board.
  await app.stop();
  await app.start();
  await waitFor(() => app.q('app-soundboard'), 'the board');
  assert(!(await app.q('[data-testid="welcome-dialog"]')), 'no tour on the second start');
});

/** Imports every file of the folder the app was started in through the import menu's file dialog. */
async function importAll(app, shot) {
  await app.clickAt('[data-testid="import-menu"]');
  await app.clickAt('[role="menu"][aria-label="Import"] [role="menuitem"]:first-child');
  const dialog = await waitFor(() => visibleWindows(app.proc.pid).find((w) => w !== app.window), 'the file dialog');
  if (shot) app.shot(shot);
  await focus(dialog);
  // The dialog opens in the folder the app was started from. Once the list shows the folder's files: a click on a row, all selected, Open. Until the list
  // has read the folder the keys select nothing and the dialog stays.
  const g = geometry(dialog);
  await waitFor(async () => {
    if (!visibleWindows(app.proc.pid).includes(dialog)) return true;
    xdo('mousemove', String(g.X + 400), String(g.Y + 95), 'click', '1', 'key', 'ctrl+a', 'Return');
    return waitFor(() => !visibleWindows(app.proc.pid).includes(dialog), 'the dialog to take the files', 3000).catch(() => false);
  }, 'the file dialog to open the files');
}

await journey('import files: good, broken and a duplicate', { cwd: importDir }, async (app) => {
  await importAll(app, 'import-file-dialog');
  await waitFor(async () => (await app.padNames()).length === 3, 'three pads', 60000);
  const names = await app.padNames();
  for (const n of ['bravo', 'charlie', 'delta']) assert(names.includes(n), `a pad for ${n}: ${names}`);
  const page = await waitFor(() => app.run(() => (/could not be imported/.test(document.body.innerText) ? document.body.innerText : null)), 'the failures');
  assert(/broken\.wav/.test(page) && /notes\.mp3/.test(page), `the failed files are named: ${page.slice(0, 600)}`);
  assert(/zulu-copy|already/i.test(page), `the duplicate is reported: ${page.slice(0, 600)}`);
  await waitFor(() => app.run(() => /Assign images to/.test(document.body.innerText)), 'the image prompt');
  app.shot('import-prompt');
});

await journey('play, stop and stop all', { shared: true }, async (app) => {
  const playing = () => app.run(() => document.querySelectorAll('app-soundboard .tsn-pad.is-playing').length);
  await app.clickAt(`${padSelector('alpha')} .tsn-pad-hit`);
  await waitFor(async () => (await playing()) === 1, 'alpha playing');
  await app.clickAt(`${padSelector('alpha')} .tsn-pad-hit`);
  await waitFor(async () => (await playing()) === 0, 'alpha stopped');
  await app.clickAt(`${padSelector('alpha')} .tsn-pad-hit`);
  await app.clickAt(`${padSelector('bravo')} .tsn-pad-hit`);
  await waitFor(async () => (await playing()) >= 1, 'pads playing');
  await waitFor(() => app.run(() => !!document.querySelector('app-soundboard [data-pad-name="alpha"] .tsn-pad.is-playing')), 'alpha playing again');
  app.shot('board-playing');
  await app.stopAll();
  await waitFor(async () => (await playing()) === 0, 'stop all');
});

await personJourneys({ journey, xdo, waitFor, assert, padSelector, appWindows, visibleWindows, descendants, focus, geometry, files: sounds });

await journey('pad editor: a typed name and a click 50 ms later keep every character; delete and undo', { shared: true }, async (app) => {
  // The pointer on a pad shows its name as a tooltip; the editor opened by a click takes it away.
  await app.pointAt(padSelector('charlie'));
  const popups = () => appWindows(app.proc.pid).filter((w) => w !== app.window);
  await waitFor(() => popups().length > 0, "the pad's tooltip", 10000);
  await app.clickAt(`${padSelector('charlie')} button[aria-label="Edit sound"]`);
  await waitFor(() => app.q('[data-testid="pad-editor-name"]'), 'the editor');
  await waitFor(() => popups().length === 0, 'the tooltip to go with the editor open');
  app.key('Escape');
  await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
  for (const [round, name] of ['ABCDEFGH', 'Beep Tone'].entries()) {
    const pad = round === 0 ? 'charlie' : 'ABCDEFGH';
    await app.pointAt(padSelector(pad));
    await app.clickAt(`${padSelector(pad)} button[aria-label="Edit sound"]`);
    await waitFor(() => app.q('[data-testid="pad-editor-name"]'), 'the editor');
    await app.run(() => {
      const f = document.querySelector('[data-testid="pad-editor-name"]');
      f.focus();
      f.select();
    });
    const [ex, ey] = await app.centre('[data-testid="pad-editor"] [role="radio"][aria-label="Bell"]');
    // One xdotool run: a key every 12 ms, then the pointer to the emoji and a click 12 ms after
    // the last key.
    const script = join(app.dir, 'type-and-click');
    writeFileSync(script, `type --delay 12 "${name}"\nmousemove ${app.toScreen(ex, ey).join(' ')}\nclick 1\n`);
    xdo(script);
    await waitFor(() => {
      const sound = Object.values(app.storedPads()?.pads?.sounds ?? {}).find((s) => s.customName === name);
      return sound && sound.emoji === '🔔';
    }, `"${name}" with its emoji in soundboard.json`);
    const field = await app.run(() => document.querySelector('[data-testid="pad-editor-name"]').value);
    assert(field === name, `the field keeps "${name}": "${field}"`);
    assert(await app.run(() => document.querySelector('[data-testid="pad-editor"] [aria-label="Bell"]')?.getAttribute('aria-checked') === 'true'), 'the emoji chosen');
    if (round === 0) app.shot('pad-editor');
    await app.clickAt('[data-testid="pad-editor-done"]');
    await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
  }
  // Delete from the editor, then undo from the notice. The notices earlier journeys left are
  // dismissed first: one of them ending while the pointer goes to Undo moves Undo from under it.
  const dismiss = '[data-testid="island-notification"]:not(.tsn-island-leave) [aria-label="Dismiss"]';
  for (let i = 0; i < 10 && (await app.q(dismiss)); i++) await app.clickAt(dismiss);
  await waitFor(async () => !(await app.q('[data-testid="island-notification"]')), 'the notices to go');
  await app.pointAt(padSelector('Beep Tone'));
  await app.clickAt(`${padSelector('Beep Tone')} button[aria-label="Edit sound"]`);
  await app.clickAt('[data-testid="pad-editor"] [data-testid="pad-editor-delete"]');
  await waitFor(async () => !(await app.padNames()).includes('Beep Tone'), 'the pad to go');
  // As a person does: the pointer on the notice first, which holds its five seconds (a busy
  // machine can take that long to get there), then the click.
  const undo = '[data-testid="island-notification"]:has([data-testid="island-undo"])';
  await app.pointAt(`${undo} [data-testid="island-undo"]`);
  await waitFor(() => app.q(`${undo}[data-paused]`), 'the notice to hold under the pointer');
  await app.clickAt(`${undo} [data-testid="island-undo"]`);
  await waitFor(async () => (await app.padNames()).includes('Beep Tone'), 'undo to bring it back').catch(async (error) => {
    const left = await app.run((css) => document.querySelector(css)?.outerHTML.slice(0, 300) ?? 'gone', undo);
    throw new Error(`${error.message}; the notice: ${left}`);
  });
  await waitFor(() => Object.values(app.storedPads()?.pads?.sounds ?? {}).some((s) => s.customName === 'Beep Tone'), 'the pad back in soundboard.json');
});

await journey('a global shortcut plays a pad while another window has focus', { shared: true }, async (app) => {
  await app.pointAt(padSelector('delta'));
  await app.clickAt(`${padSelector('delta')} button[aria-label="Edit sound"]`);
  await app.clickAt('[data-testid="pad-shortcut-record"]');
  await waitFor(() => app.run(() => /Press/i.test(document.querySelector('[data-testid="pad-shortcut-record"]')?.textContent ?? '')), 'the shortcut field to listen');
  app.key('ctrl+alt+j');
  await waitFor(() => app.run(() => /Ctrl\s*\+\s*Alt\s*\+\s*J/i.test(document.querySelector('[data-testid="pad-editor"]')?.innerText ?? '')), 'the shortcut');
  await app.clickAt('[data-testid="pad-editor-done"]');
  await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
  const other = spawn('xmessage', ['-geometry', '300x100+900+600', 'another window'], { env: baseEnv, stdio: 'ignore' });
  try {
    const win = await waitFor(() => {
      try {
        return xdo('search', '--onlyvisible', '--classname', 'xmessage').split('\n')[0];
      } catch {
        return null;
      }
    }, 'the other window');
    await waitFor(() => {
      xdo('windowfocus', '--sync', win);
      return focused() === win;
    }, 'the other window to have focus');
    xdo('key', 'ctrl+alt+j');
    await waitFor(() => app.run((s) => !!document.querySelector(s), `${padSelector('delta')} .tsn-pad.is-playing`), 'delta to play');
  } finally {
    other.kill();
  }
  xdo('windowfocus', '--sync', app.window);
  await app.stopAll();
});

await journey('mixer panel: controls keep their boxes while the help changes; noise, gate, echo and voice by pointer', { shared: true }, async (app) => {
  await app.clickAt('[data-testid="mixer-toggle"]');
  await waitFor(() => app.q('[data-testid="mixer-panel"]'), 'the panel');
  const panel = '[data-testid="mixer-panel"]';
  // Every control of the panel, by its place and size.
  const boxes = () =>
    app.run((p) => {
      const out = [];
      for (const el of document.querySelector(p).querySelectorAll('button, select, input, [role="slider"]')) {
        const r = el.getBoundingClientRect();
        out.push(`${(el.getAttribute('aria-label') || el.textContent.trim()).slice(0, 24)} @ ${r.left.toFixed(1)},${r.top.toFixed(1)} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`);
      }
      return out;
    }, panel);
  const hint = () => app.text('[data-testid="mixer-hint"]');
  const chipCss = async (label) => {
    const i = await app.run((p, l) => [...document.querySelectorAll(`${p} .tsn-chips > *`)].findIndex((b) => b.textContent.trim().startsWith(l)), panel, label);
    assert(i >= 0, `chip ${label}`);
    const child = `${panel} .tsn-chips > :nth-child(${i + 1})`;
    return (await app.q(`${child} > .tsn-chip`)) ? `${child} > .tsn-chip` : child;
  };
  const chipOn = (label) => app.run((p, l) => [...document.querySelectorAll(`${p} .tsn-chip`)].find((b) => b.textContent.trim().startsWith(l))?.classList.contains('is-on'), panel, label);
  // The pointer away from the chips, the panel settled: the reference boxes.
  await app.pointAt(`${panel} .tsn-mixer-head h2`);
  await app.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const reference = await boxes();
  // At the window's first size the whole panel shows, its key hints included, with the band above it.
  assert(await app.run((p) => document.querySelector(p).scrollHeight <= document.querySelector(p).clientHeight, panel), 'the panel shows whole');
  // A notice while the panel is open (M mutes the microphone) does not lie on it:
  // the page looks at it on the first frame it stands still, before its 2 s are over.
  const noticeOver = (text) =>
    app.run((p, t) => {
      window.__tsnNotice = null;
      const look = () => {
        const toast = [...document.querySelectorAll('[data-testid="island-notification"]')].find((el) => el.textContent.includes(t));
        if (!toast || toast.getAnimations().length) return void requestAnimationFrame(look);
        const r = toast.getBoundingClientRect();
        const box = document.querySelector(p);
        const under = [box, ...box.querySelectorAll('button, select, input, [role="slider"], .tsn-footer, [data-testid="mixer-hint"]')].filter((el) => {
          const c = el.getBoundingClientRect();
          return r.left < c.right && c.left < r.right && r.top < c.bottom && c.top < r.bottom;
        });
        window.__tsnNotice = under.map((el) => (el === box ? 'the panel' : el.getAttribute('aria-label') || el.textContent.trim()).slice(0, 40));
      };
      requestAnimationFrame(look);
    }, panel, text);
  for (const text of ['Microphone muted', 'Microphone on']) {
    await noticeOver(text);
    app.key('m');
    const under = await waitFor(() => app.run(() => window.__tsnNotice), `the notice "${text}"`);
    assert(under.length === 0, `the notice "${text}" lies on ${under.join(', ')}`);
    if (text === 'Microphone muted') app.shot('mixer-notice');
  }
  assert((await boxes()).join('\n') === reference.join('\n'), 'the panel keeps its boxes with a notice shown');
  const labels = ['Voice gate', 'Echo cancellation', 'Low cut', 'Voice ·', 'Noise ·'];
  for (const label of labels) {
    const before = await hint();
    await app.pointAt(await chipCss(label));
    await waitFor(async () => (await hint()) !== before, `the help for ${label}`);
    const now = await boxes();
    const moved = now.filter((b, i) => b !== reference[i]);
    assert(now.length === reference.length && moved.length === 0, `boxes moved when the help changed for ${label}:\n${moved.join('\n')}\nwas:\n${reference.filter((b, i) => b !== now[i]).join('\n')}`);
    app.shot(`mixer-${label.replace(/\W+/g, '-').replace(/-+$/, '').toLowerCase()}`);
  }
  // Echo on by a click, then straight to the voice chip: each click lands on what is under the pointer.
  const echoWas = await chipOn('Echo cancellation');
  const logBefore = app.log.length;
  await app.clickAt(await chipCss('Echo cancellation'));
  await waitFor(async () => (await chipOn('Echo cancellation')) !== echoWas, 'echo cancellation to flip');
  await app.clickAt(await chipCss('Voice ·'));
  await waitFor(() => app.q(`${panel} [role="menu"][aria-label="Voice"]`), 'the voice menu');
  assert((await chipOn('Echo cancellation')) !== echoWas, 'echo cancellation stays as clicked');
  app.shot('mixer-voice-menu');
  await app.clickAt(`${panel} [role="menu"][aria-label="Voice"] [role="menuitemradio"]:nth-child(2)`);
  await waitFor(() => app.run((p) => /Voice · Natural/.test(document.querySelector(p).innerText), panel), 'the voice preset');
  await app.clickAt(await chipCss('Noise ·'));
  await waitFor(() => app.q(`${panel} [role="menu"][aria-label="Noise suppression"]`), 'the noise menu');
  app.shot('mixer-noise-menu');
  await app.clickAt(`${panel} [role="menu"][aria-label="Noise suppression"] [role="menuitemradio"]:nth-child(3)`);
  await waitFor(() => app.run((p) => /Noise · Strong/.test(document.querySelector(p).innerText), panel), 'the noise mode');
  const gateWas = await chipOn('Voice gate');
  await app.clickAt(await chipCss('Voice gate'));
  await waitFor(async () => (await chipOn('Voice gate')) !== gateWas, 'the voice gate to flip');
  // What the clicks asked for reached the back end.
  await waitFor(() => app.log.slice(logBefore).includes(`applied={"echo_cancellation":${!echoWas}`), 'the echo setting applied');
  app.shot('mixer-after-clicks');
  app.key('Escape');
  await waitFor(async () => !(await app.q(panel)), 'the panel to close');
});

await journey('offline web import', { shared: true }, async (app) => {
  await app.openPalette();
  xdo('type', '--delay', '5', 'Import from the web');
  await waitFor(() => app.run(() => /Import from the web/.test(document.querySelector('[data-testid="palette"]')?.innerText ?? '')), 'the command');
  xdo('key', 'Return');
  const dialog = '[role="dialog"]';
  await waitFor(() => app.run((d) => !document.querySelector('[data-testid="palette"]') && !!document.querySelector(d), dialog), 'the web import dialog');
  // Its first look-ups fail without a network; the dialog then says so and keeps what works.
  const said = await waitFor(() => app.run((d) => {
    const t = document.querySelector(d)?.innerText ?? '';
    return /no network|offline|not installed|missing/i.test(t) ? t : null;
  }, dialog), 'the dialog to say the network or the tool is missing');
  assert(!/Could not resolve host/i.test(said), `a plain message, not the tool's error: ${said.slice(0, 400)}`);
  assert(await app.run((d) => !!document.querySelector(`${d} input`), dialog), 'the dialog keeps its search field');
  // A pasted link stays in the field with the same plain line, not a wall of errors.
  // The field takes the focus when it opens; the offline line above it may move it, so it is given
  // the focus again rather than pointed at.
  await waitFor(() => app.run((d) => {
    const field = document.querySelector(`${d} [data-testid="web-import-input"]`);
    field?.focus();
    return !!field && document.activeElement === field;
  }, dialog), 'the focus in the field');
  xdo('type', '--delay', '5', 'https://www.youtube.com/watch?v=dQw4w9WgXcQ');
  await waitFor(() => app.run((d) => document.querySelector(`${d} [data-testid="web-import-input"]`)?.value.includes('youtube.com'), dialog), 'the pasted link');
  assert(await app.run((d) => !!document.querySelector(`${d} input`), dialog), 'the field stays with a link in it');
  app.shot('web-import-offline');
  app.key('Escape');
});

await journey('a killed web process comes back with the board, and a pad still playing shows as playing', { shared: true }, async (app) => {
  const before = await app.padNames();
  const alphaPlays = () => app.run((s) => !!document.querySelector(s), `${padSelector('alpha')} .tsn-pad.is-playing`);
  await app.clickAt(`${padSelector('alpha')} .tsn-pad-hit`);
  await waitFor(alphaPlays, 'alpha to play');
  const web = descendants(app.proc.pid, 'WebKitWebProc');
  assert(web.length === 1, `one web process: ${web}`);
  const sessions = app.driver.sessions;
  const logFrom = app.log.length;
  process.kill(web[0], 'SIGKILL');
  await waitFor(() => /web process .*loading the page again/.test(app.log.slice(logFrom)), 'the back end to log it');
  await waitFor(() => {
    const now = descendants(app.proc.pid, 'WebKitWebProc');
    return now.length === 1 && now[0] !== web[0];
  }, 'a new web process');
  await app.pageUp();
  await waitFor(async () => JSON.stringify(await app.padNames()) === JSON.stringify(before), 'the board to come back', 60000);
  console.log(`     WebDriver sessions: ${sessions} before the kill, ${app.driver.sessions} after`);
  // The page asks what the engine plays: alpha goes on, and the stop button counts it.
  await waitFor(alphaPlays, 'alpha shown as playing');
  const badge = await app.text('button[aria-label^="Stop all sounds"] .tsn-badge');
  assert(badge === '1', `the stop button counts it: ${badge}`);
  await app.clickAt(`${padSelector('alpha')} .tsn-pad-hit`);
  await waitFor(async () => !(await alphaPlays()), 'a press stops it');
  // The board works: a pad plays.
  await app.clickAt(`${padSelector('bravo')} .tsn-pad-hit`);
  await waitFor(() => app.run((s) => !!document.querySelector(s), `${padSelector('bravo')} .tsn-pad.is-playing`), 'bravo to play');
  app.shot('after-web-process-restart');
});

/** WebKit web-process segfaults the kernel logged (where its log can be read). */
function webSegfaults() {
  const out = spawnSync('dmesg', [], { encoding: 'utf8' });
  return out.status === 0 ? (out.stdout.match(/WebKitWebProces.*segfault/g) ?? []).length : 0;
}

/**
 * A real drag: press, move in steps, release over the target. Waits until the carried pad has
 * landed and `landed` (a function run in the page with `arg`) gives something, which it returns.
 */
async function drag(app, fromCss, toCss, what, landed, arg) {
  const [[x0, y0], [x1, y1]] = await app.centres(fromCss, toCss);
  const steps = [];
  for (let i = 1; i <= 8; i++) steps.push('mousemove', ...app.toScreen(x0 + ((x1 - x0) * i) / 8, y0 + ((y1 - y0) * i) / 8));
  xdo('mousemove', ...app.toScreen(x0, y0), 'mousedown', '1', ...steps, 'mousemove', ...app.toScreen(x1 + 1, y1), 'mouseup', '1');
  const check = `(a) => (document.querySelector('.tsn-drag-ghost') ? null : (${landed})(a))`;
  return waitFor(() => app.driver.run(check, arg), what);
}

await journey('drag a pad onto another slot and onto a folder, 20 times each, without a crash', { shared: true }, async (app) => {
  const web = descendants(app.proc.pid, 'WebKitWebProc').join();
  const segfaults = webSegfaults();
  const logFrom = app.log.length;
  await app.clickAt('[data-testid="folder-pill-add"]');
  await app.driver.type('[data-testid="new-folder-input"]', 'Memes\uE007');
  await waitFor(() => app.run(() => [...document.querySelectorAll('[data-testid="folder-pill"]')].some((p) => p.textContent.includes('Memes'))), 'the folder');
  const folderCss = '[data-testid="folder-pill"][data-drop-folder]';
  const pads = await app.padNames();
  let before = pads;
  for (let i = 0; i < 20; i++) {
    const first = before[0];
    const after = await drag(app, padSelector(first), padSelector(before[2]), `reorder ${i + 1}`,
      `(f) => { const n = (${boardNames})(); return n.indexOf(f) !== 0 ? n : null; }`, first);
    assert(after.length === before.length, 'no pad lost');
    // A pad onto the folder: it stays on the board (the board shows every pad) and gains the folder.
    const moving = after[i % after.length];
    before = await drag(app, padSelector(moving), folderCss, `drop ${i + 1}`,
      `(m) => (document.querySelector(\`[data-pad-name="\${m}"]\`) ? (${boardNames})() : null)`, moving);
    assert(descendants(app.proc.pid, 'WebKitWebProc').join() === web, `the web process lives after drag ${i + 1}`);
  }
  assert(!/web process (crashed|was ended|went over)/.test(app.log.slice(logFrom)), 'no web process ended');
  assert(webSegfaults() === segfaults, 'no WebKitWebProcess segfault in the kernel log');
  // Every pad that was dropped on the folder is in it.
  const inFolder = () => Object.values(app.storedPads()?.pads?.sounds ?? {}).filter((s) => s.folderIds?.length).map((s) => s.name);
  await waitFor(() => inFolder().length === pads.length, `every pad in the folder in soundboard.json: ${inFolder()}`);
  await app.clickAt(folderCss);
  await waitFor(async () => (await app.padNames()).length === pads.length, 'the folder shows its pads');
  assert(await app.run(() => document.title !== undefined), 'the page answers');
});

const SKINS = ['aurora', 'console', 'k7', 'on-air', 'matrix', 'playlist', 'index'];
/** A skin picked in the settings' theme cards, as a user does. */
async function chooseSkin(app, skin) {
  await app.run(() => document.activeElement?.blur?.());
  app.key('ctrl+comma');
  await waitFor(() => app.q('[data-testid="palette-input"]'), 'the settings');
  xdo('type', '--delay', '5', 'Theme');
  const card = `[data-testid="palette"] .card.${skin.replace('-', '')}`;
  await app.clickAt(card);
  await waitFor(() => app.run((s) => document.querySelector(s)?.classList.contains('is-current'), card), `the ${skin} skin`);
  xdo('key', 'Escape');
  await waitFor(async () => !(await app.q('[data-testid="palette"]')), 'the palette to close');
}
await journey('command palette and every skin', { shared: true }, async (app) => {
  // A long shortcut on a pad, which every skin has to fit.
  await app.pointAt(padSelector('bravo'));
  await app.clickAt(`${padSelector('bravo')} button[aria-label="Edit sound"]`);
  await app.clickAt('[data-testid="pad-shortcut-record"]');
  await waitFor(() => app.run(() => /Press/i.test(document.querySelector('[data-testid="pad-shortcut-record"]')?.textContent ?? '')), 'the shortcut field to listen');
  app.key('ctrl+alt+shift+k');
  await waitFor(() => app.run(() => /Shift/.test(document.querySelector('[data-testid="pad-editor"]')?.innerText ?? '')), 'the shortcut');
  await app.clickAt('[data-testid="pad-editor-done"]');
  await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');

  await app.openPalette();
  xdo('type', '--delay', '5', 'bra');
  await waitFor(() => app.run(() => /bravo/i.test(document.querySelector('[data-testid="palette"]')?.innerText ?? '')), 'a sound found by name');
  app.shot('palette');
  xdo('key', 'Escape');
  await waitFor(async () => !(await app.q('[data-testid="palette"]')), 'the palette to close');
  for (const skin of SKINS) {
    await chooseSkin(app, skin);
    // The pointer off the pads, and two frames drawn.
    xdo('mousemove', ...app.toScreen(2, 2));
    await app.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    app.shot(`skin-${skin}`);
  }
});

// ---- the journeys of other files (NAME.journeys.mjs beside this one), each handed this harness

for (const file of readdirSync(dirname(fileURLToPath(import.meta.url))).filter((f) => f.endsWith('.journeys.mjs')).sort()) {
  const { default: more } = await import(join(dirname(fileURLToPath(import.meta.url)), file));
  await more({ journey, xdo, assert, waitFor, sleepMs, invokeCommand, padSelector, geometry, SKINS, chooseSkin, shots, importAll, scratch });
}

// ---- the end

if (shared) {
  await shared.stop().catch(() => undefined);
  if (failures) console.log(`     app log of the shared board: ${shared.logFile}`);
}
for (const c of children) c.kill();
execFileSync(join(repo, 'scripts', 'audio-server'), ['stop', audioDir]);
if (!failures) rmSync(scratch, { recursive: true, force: true });
else console.log(`folders and app logs: ${scratch}`);
console.log(`screenshots: ${shots}`);
process.exit(failures ? 1 : 0);
