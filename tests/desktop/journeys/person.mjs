// Journeys at a person's speed: keys and clicks through xdotool as X delivers them, where the
// engine's WebDriver would hand the page its events one after the other and hide what a queue of
// real input does. Run from journeys.test.mjs on its shared board (see personJourneys).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

/**
 * `h` is the harness of journeys.test.mjs: journey, xdo, waitFor, assert, padSelector,
 * appWindows, visibleWindows, descendants, focus, geometry, and `files`, a folder for fixtures.
 */
export async function personJourneys(h) {
  const { journey, xdo, waitFor, assert, padSelector, appWindows, visibleWindows, descendants, focus } = h;
  const stored = (app) => Object.values(app.storedPads()?.pads?.sounds ?? {});
  const storedOf = (app, name) => stored(app).find((s) => s.name === name);
  const playing = (app, name) => app.run((s) => !!document.querySelector(s), `${padSelector(name)} .tsn-pad.is-playing`);
  const popups = (app) => appWindows(app.proc.pid).filter((w) => w !== app.window);

  /** A selector for the first element of `css` whose text matches `text`, once there is one. */
  const marked = (app, css, text) =>
    waitFor(() => app.run((c, source) => {
      const el = [...document.querySelectorAll(c)].find((e) => new RegExp(source).test(e.textContent));
      el?.setAttribute('data-journey-mark', source);
      return el ? `[data-journey-mark="${source}"]` : null;
    }, css, text.source), `${css} with ${text}`);

  /** Runs one xdotool script: a person's keys and clicks in one go, as X queues them. */
  const act = (app, name, lines) => {
    const script = join(app.dir, name);
    writeFileSync(script, `${lines.join('\n')}\n`);
    xdo(script);
  };

  /**
   * `body` with every core busy: stress-ng on every core for its length, unless another run of it
   * loads the machine already.
   */
  async function underLoad(body) {
    if (spawnSync('pgrep', ['-x', 'stress-ng']).status === 0) return body('stress-ng of another run');
    const hog = spawn('stress-ng', ['--cpu', String(cpus().length), '--timeout', '300s', '--quiet'], { stdio: 'ignore', detached: true });
    try {
      await waitFor(() => descendants(hog.pid, 'stress-ng').length >= cpus().length, 'stress-ng on every core');
      return await body(`stress-ng --cpu ${cpus().length}`);
    } finally {
      try {
        process.kill(-hog.pid, 'SIGKILL');
      } catch {}
    }
  }

  /**
   * Records when the page saw each input event in the field that `css` finds, and the keys that
   * reached the page after the next press though typed before it (the events' own times say so).
   */
  const followInput = (app, css) =>
    app.run((s) => {
      const field = document.querySelector(s);
      window.__tsnInputs = [];
      window.__tsnOvertaken = 0;
      let press = null;
      window.__tsnFollow?.abort();
      const { signal } = (window.__tsnFollow = new AbortController());
      field.addEventListener('input', () => window.__tsnInputs.push(performance.now()), { signal });
      addEventListener('pointerdown', (e) => (press ??= e.timeStamp), { capture: true, signal });
      addEventListener('keydown', (e) => press !== null && e.timeStamp < press && window.__tsnOvertaken++, { capture: true, signal });
    }, css);
  const inputSpan = async (app) => {
    const [times, overtaken] = await app.run(() => [window.__tsnInputs, window.__tsnOvertaken]);
    return `${times.length > 1 ? Math.round(times[times.length - 1] - times[0]) : 0} ms${overtaken ? `, ${overtaken} of them after the click` : ''}`;
  };

  async function openEditor(app, pad) {
    // A right-click on a pad opens its editor (and no menu of the engine).
    const [x, y] = await app.centre(`${padSelector(pad)} .tsn-pad-hit`);
    xdo('mousemove', ...app.toScreen(x, y), 'click', '3');
    await waitFor(() => app.run(() => document.activeElement?.getAttribute('data-testid') === 'pad-editor-name'), 'the editor with the focus in its name');
    await app.centre('[data-testid="pad-editor"]');
    await waitFor(() => popups(app).length === 0, 'no menu or tooltip over the editor');
  }

  const NAMES = ['Quiet slider typed A', 'Quiet backdrop typ B', 'Loaded slider type C', 'Loaded backdrop ty D'];
  await journey('pad editor: 20 characters at 20 ms a key, a click at once after, all kept, quiet and under load', { shared: true }, async (app) => {
    const original = 'echo';
    let pad = original;
    const figures = [];
    const round = async (name, target, load) => {
      assert(name.length === 20, `a 20-character name: "${name}"`);
      await openEditor(app, pad);
      await followInput(app, '[data-testid="pad-editor-name"]');
      const [vx, vy] = await app.centre('[data-testid="pad-editor-volume"]');
      const at = target === 'slider' ? app.toScreen(vx, vy) : app.toScreen(16, 300);
      act(app, 'type-then-click', ['key ctrl+a', `type --delay 20 "${name}"`, `mousemove ${at.join(' ')}`, 'click 1']);
      try {
        await waitFor(() => storedOf(app, original)?.customName === name, `"${name}" in soundboard.json`, 60000);
      } catch (error) {
        const kept = storedOf(app, original)?.customName;
        throw new Error(`${error.message} (${target}${load ? ', ' + load : ''}): "${kept}" stored, the keys shown over ${await inputSpan(app)}`);
      }
      figures.push(`${target}${load ? ' under ' + load : ''}: 20 keys shown over ${await inputSpan(app)}`);
      if (target === 'slider') {
        assert((await app.run(() => document.querySelector('[data-testid="pad-editor-name"]').value)) === name, 'the field keeps every character');
        app.key('Escape');
      }
      await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
      await waitFor(() => app.run((n) => !!document.querySelector(`app-soundboard [data-pad-name="${n}"]`), name), `the pad named "${name}" on the board`);
      pad = name;
    };
    await round(NAMES[0], 'slider');
    await round(NAMES[1], 'backdrop');
    app.shot('person-editor-typed');
    await underLoad(async (load) => {
      await round(NAMES[2], 'slider', load);
      await round(NAMES[3], 'backdrop', load);
      // The palette's field, typed the same way beside it, for comparison.
      await app.openPalette();
      await followInput(app, '[data-testid="palette-input"]');
      act(app, 'type-palette', ['type --delay 20 "Stop all sounds now!"']);
      await waitFor(() => app.run(() => document.querySelector('[data-testid="palette-input"]')?.value === 'Stop all sounds now!'), 'the palette text');
      figures.push(`the palette under ${load}: 20 keys shown over ${await inputSpan(app)}`);
      app.key('Escape');
      await waitFor(async () => !(await app.q('[data-testid="palette"]')), 'the palette to close');
    });
    console.log(`     typed at 20 ms a key (19 gaps: 380 ms): ${figures.join('; ')}`);
  });

  await journey('dialogs own the focus: a click into the web import field, Tab inside, Escape closes every dialog and the pad plays on', { shared: true }, async (app) => {
    const logFrom = app.log.length;
    await app.clickAt(`${padSelector('alpha')} .tsn-pad-hit`);
    await waitFor(() => playing(app, 'alpha'), 'alpha to play');
    await app.clickAt('[data-testid="import-menu"]');
    await app.clickAt(await marked(app, '[role="menu"][aria-label="Import"] [role="menuitem"]', /from the web/));
    const dialog = '[role="dialog"][aria-modal="true"]';
    const field = `${dialog} [data-testid="web-import-input"]`;
    await waitFor(() => app.q(field), 'the web import dialog');
    // The focus starts in the field.
    await waitFor(() => app.run((f) => document.activeElement === document.querySelector(f), field), 'the focus in the field at first').catch(async (error) => {
      throw new Error(`${error.message}; the focus on ${await app.run(() => document.activeElement?.outerHTML.slice(0, 200))}`);
    });
    // Tab takes it away; a click on the field brings it back, and the keys typed then land in it.
    app.key('Tab');
    await waitFor(() => app.run((f) => document.activeElement !== document.querySelector(f), field), 'the focus off the field');
    const [fx, fy] = await app.centre(field);
    act(app, 'click-and-type', [`mousemove ${app.toScreen(fx, fy).join(' ')}`, 'click 1', 'type --delay 20 "door bell ring"']);
    await waitFor(() => app.run((f) => document.querySelector(f)?.value === 'door bell ring', field), 'the typed text in the web import field').catch(async (error) => {
      const seen = await app.run((f) => `"${document.querySelector(f)?.value}", the focus on ${document.activeElement?.outerHTML.slice(0, 160)}`, field);
      throw new Error(`${error.message}: ${seen}`);
    });
    // Tab goes round inside the dialog.
    for (let i = 0; i < 12; i++) {
      app.key('Tab');
      await waitFor(() => app.run((d) => document.querySelector(d)?.contains(document.activeElement), dialog), `the focus inside the dialog after ${i + 1} Tab`);
    }
    app.shot('person-web-import');
    // Escape closes it; it does not reach the board, where it would stop every sound.
    app.key('Escape');
    await waitFor(async () => !(await app.q(field)), 'the dialog to close');
    // The same with the focus lost to the page: a click on a bare part of the pad editor's backdrop
    // is a close, so the editor's own bare head is clicked.
    await openEditor(app, 'bravo');
    await app.run(() => document.activeElement?.blur());
    app.key('Escape');
    await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close on Escape with the focus lost');
    // Every other dialog of the board, opened as a person opens it, closes on Escape the same way.
    const others = [
      ['the command palette', '[data-testid="palette"]', () => app.openPalette()],
      ['the settings', '[data-testid="palette"]', async () => {
        await app.run(() => document.activeElement?.blur?.());
        app.key('ctrl+comma');
      }],
      ['the new folder dialog', '[data-testid="new-folder-input"]', () => app.clickAt('[data-testid="folder-pill-add"]')],
      ['the mixer panel', '[data-testid="mixer-panel"]', () => app.clickAt('[data-testid="mixer-toggle"]')],
    ];
    for (const [what, css, open] of others) {
      await open();
      await waitFor(() => app.q(css), what);
      await app.centre(css);
      app.key('Escape');
      await waitFor(async () => !(await app.q(css)), `${what} to close on Escape`);
      assert(await playing(app, 'alpha'), `alpha plays on after Escape in ${what}`);
    }
    assert(await playing(app, 'alpha'), 'alpha plays on after Escape in the dialogs');
    assert(!/Stopped all sounds/.test(app.log.slice(logFrom)), 'no stop of every sound in the log');
    await app.stopAll();
    await waitFor(async () => !(await playing(app, 'alpha')), 'alpha stopped');
  });

  await journey('the window is an application: no engine menu on the board, none but editing in a field, Ctrl+A selects nothing', { shared: true }, async (app) => {
    // The page hears the right-click first; the engine's menu would show after it.
    const rightClick = async (x, y) => {
      await app.run(() => {
        window.__tsnContext = 0;
        addEventListener('contextmenu', () => window.__tsnContext++, { once: true });
      });
      xdo('mousemove', ...app.toScreen(x, y), 'click', '3');
      await waitFor(() => app.run(() => window.__tsnContext > 0), 'the page to hear the right-click');
    };
    // A text field keeps its editing menu: it shows that a menu would be seen.
    await app.openPalette();
    const [px, py] = await app.centre('[data-testid="palette-input"]');
    await rightClick(px, py);
    await waitFor(() => popups(app).length > 0, "the field's editing menu");
    app.shot('person-field-menu');
    xdo('key', 'Escape');
    await waitFor(() => popups(app).length === 0, 'the menu to close');
    app.key('Escape');
    await waitFor(async () => !(await app.q('[data-testid="palette"]')), 'the palette to close');
    // Below the last pad, on the bare board; then a move, which reaches the page after any menu.
    const spot = await app.run(() => {
      const board = document.querySelector('app-soundboard').getBoundingClientRect();
      const last = [...document.querySelectorAll('app-soundboard .tsn-grid > *')].reduce((b, el) => Math.max(b, el.getBoundingClientRect().bottom), board.top);
      return [board.left + 40, Math.min(innerHeight - 30, last + 24)];
    });
    await rightClick(...spot);
    await app.run(() => (window.__tsnPointer = null));
    await waitFor(async () => {
      xdo('mousemove', ...app.toScreen(spot[0] + 5, spot[1]));
      return app.run(() => !!window.__tsnPointer);
    }, 'a move after the right-click to reach the page');
    assert(popups(app).length === 0, `no menu on the bare board: ${popups(app).length} popup windows`);
    // Ctrl+A with a button focused selects none of the interface's text.
    await app.run(() => {
      getSelection().removeAllRanges();
      document.querySelector('[data-testid="import-menu"]').focus();
    });
    app.key('ctrl+a');
    await app.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const selected = await app.run(() => getSelection().toString());
    assert(selected.trim() === '', `Ctrl+A selected "${selected.slice(0, 80)}"`);
  });

  // ---- pictures and single imports, through the file dialog as a person uses it

  /** Picks `path` in the app's open file dialog by typing it (Ctrl+L). */
  async function pick(app, path) {
    const dialog = await waitFor(() => visibleWindows(app.proc.pid).find((w) => w !== app.window), 'the file dialog');
    await focus(dialog);
    xdo('key', 'ctrl+l');
    xdo('type', '--delay', '5', path);
    await waitFor(async () => {
      if (!visibleWindows(app.proc.pid).includes(dialog)) return true;
      xdo('key', 'Return');
      return waitFor(() => !visibleWindows(app.proc.pid).includes(dialog), 'the dialog to take the file', 3000).catch(() => false);
    }, 'the file dialog to close with the file');
    xdo('windowfocus', '--sync', app.window);
  }

  const good = join(h.files, 'good.png');
  const damaged = join(h.files, 'damaged.png');
  // A small picture, and bytes that are none under a picture's name.
  execFileSync('convert', ['-size', '24x24', 'xc:#c03020', good]);
  writeFileSync(damaged, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 251)));

  await journey('a damaged picture leaves the old one in place, with a message', { shared: true }, async (app) => {
    const choose = async (path) => {
      await openEditor(app, 'delta');
      await app.clickAt('[data-testid="pad-editor"] app-pad-image-picker .tsn-btn-quiet');
      await app.clickAt(await marked(app, '[data-testid="pad-editor"] app-pad-image-picker button', /Local file/));
      await pick(app, path);
    };
    const picture = () => storedOf(app, 'delta')?.image?.localPath;
    const shown = () => app.run((s) => {
      const img = document.querySelector(s);
      return img ? img.complete && img.naturalWidth > 0 : null;
    }, `${padSelector('delta')} img`);
    await choose(good);
    await waitFor(() => picture(), 'the good picture stored');
    const first = picture();
    app.key('Escape');
    await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
    await waitFor(() => shown(), 'the good picture on the pad');
    const imagesDir = join(app.env.XDG_DATA_HOME, 'com.tessarindo.app', 'images');
    assert(existsSync(join(imagesDir, first)), `the picture file ${first}`);

    const toasts = () => app.run(() => [...document.querySelectorAll('[data-testid="island-notification"]')].map((t) => t.textContent).join(' | '));
    await choose(damaged);
    const said = await waitFor(async () => ((await toasts()).includes('damaged.png') ? toasts() : null), 'a message naming the damaged file');
    assert(/not a picture/.test(said), `the message says why: ${said}`);
    app.shot('person-damaged-picture');
    app.key('Escape');
    await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
    assert(picture() === first, `the pad keeps its picture: ${picture()}`);
    assert(existsSync(join(imagesDir, first)), 'the old picture file stays');
    assert(await shown(), 'the pad still shows its picture');
  });

  const broken = join(h.files, 'broken-single.wav');
  const cut = join(h.files, 'cut-short.mp3');
  writeFileSync(broken, Buffer.concat([Buffer.from('RIFF\x10\x00\x00\x00WAVEjunk'), Buffer.alloc(64, 7)]));
  // The first 3 KB of an MP3 whose header counts 30 s of frames.
  const whole = join(h.files, 'whole.mp3');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=500:duration=30', '-c:a', 'libmp3lame', '-b:a', '128k', whole]);
  writeFileSync(cut, readFileSync(whole).subarray(0, 3072));

  await journey('a single import that fails names its file and why, without moving the board; a cut file is flagged', { shared: true }, async (app) => {
    const firstPad = () => app.rect('app-soundboard [data-pad-id]');
    const before = await firstPad();
    await app.clickAt('app-soundboard button[aria-label="Import a sound"]');
    await pick(app, broken);
    // The board's errors show in the notifications' band (an earlier journey's may still be there).
    const error = await marked(app, '[data-testid="island-notification"].tsn-island-error', /broken-single.wav/);
    const banner = await app.text(error);
    assert(/broken-single\.wav/.test(banner) && /not a sound file/.test(banner), `the file and the reason: ${banner}`);
    assert(JSON.stringify(await firstPad()) === JSON.stringify(before), `the board stays put: ${JSON.stringify(before)} then ${JSON.stringify(await firstPad())}`);
    app.shot('person-import-error');
    await app.clickAt(`${error} button[aria-label="Dismiss"]`);
    await waitFor(async () => !(await app.q(error)), 'the error dismissed');

    await app.clickAt('app-soundboard button[aria-label="Import a sound"]');
    await pick(app, cut);
    const note = await waitFor(() => app.run(() => {
      const t = [...document.querySelectorAll('[data-testid="island-notification"]')].map((el) => el.textContent).join(' | ');
      return /cut-short\.mp3/.test(t) ? t : null;
    }), 'the note on the cut file');
    assert(/may be (cut|damaged)/.test(note) && /of its 30 s/.test(note), `what was read and what the file states: ${note}`);
    // The new pad's offer of a picture is turned down.
    await app.clickAt(await marked(app, '[role="dialog"][aria-label="Image suggestion"] button', /Ignore/));
    await waitFor(async () => !(await app.q('[role="dialog"][aria-label="Image suggestion"]')), 'the picture offer to go');
  });

  // ---- a file dragged from another program onto the window, as from a file manager

  const m4a = join(h.files, 'foxtrot.m4a');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=880:duration=1.5', '-c:a', 'aac', m4a]);
  const dragSource = join(dirname(fileURLToPath(import.meta.url)), 'drag_source.py');

  await journey('an .m4a dragged from another window and dropped on the board becomes a pad', { shared: true }, async (app) => {
    // The window's own drag handling takes the drop (X's drag protocol between two programs), the
    // way a file manager's drag arrives; the page gets the file's path from the back end.
    const source = spawn('/usr/bin/python3', [dragSource, m4a], { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    source.stdout.on('data', (d) => (said += d));
    source.stderr.on('data', (d) => (said += d));
    try {
      await waitFor(() => /^ready$/m.test(said), `the drag source window: ${said}`);
      const win = await waitFor(() => visibleWindows(source.pid).find((w) => xdo('getwindowname', w) === 'drag source'), "the drag source's window");
      const app0 = h.geometry(app.window);
      // Beside the board's lower right corner, over the app's window (there is no window manager).
      xdo('windowmove', '--sync', win, String(app0.X + app0.WIDTH - 200), String(app0.Y + app0.HEIGHT - 160));
      const g = await waitFor(() => {
        const now = h.geometry(win);
        return now.X === app0.X + app0.WIDTH - 200 ? now : null;
      }, 'the drag source in place');
      const [bx, by] = await app.run(() => {
        const r = document.querySelector('app-soundboard').getBoundingClientRect();
        return [r.left + r.width / 3, r.top + r.height / 2];
      });
      const [tx, ty] = app.toScreen(bx, by).map(Number);
      const [sx, sy] = [g.X + g.WIDTH / 2, g.Y + g.HEIGHT / 2];
      const lines = [`mousemove ${Math.round(sx)} ${Math.round(sy)}`, 'mousedown 1'];
      // A person's drag: out of the source past GTK's threshold, across, then a rest over the board.
      for (let i = 1; i <= 12; i++) lines.push(`mousemove ${Math.round(sx + ((tx - sx) * i) / 12)} ${Math.round(sy + ((ty - sy) * i) / 12)}`, 'sleep 0.05');
      lines.push(`mousemove ${tx + 2} ${ty}`, 'sleep 0.3', `mousemove ${tx} ${ty}`, 'sleep 0.3');
      act(app, 'drag-file', lines);
      await waitFor(() => app.q('[data-testid="drop-overlay"].is-on'), 'the board to show the drop it would take');
      xdo('mouseup', '1');
      await waitFor(() => /^ended/m.test(said), `the drag to end: ${said}`);
      await waitFor(async () => (await app.padNames()).includes('foxtrot'), `a pad for foxtrot.m4a (the source said: ${said.trim()})`, 60000);
      await waitFor(() => storedOf(app, 'foxtrot'), 'the pad in soundboard.json');
      app.shot('person-dropped-m4a');
    } finally {
      source.kill();
    }
    // The new pad's offer of a picture is turned down.
    const offer = '[role="dialog"][aria-label="Image suggestion"]';
    await waitFor(() => app.q(offer), 'the picture offer');
    await app.clickAt(await marked(app, `${offer} button`, /Ignore/));
    await waitFor(async () => !(await app.q(offer)), 'the picture offer to go');
  });
}
