// Journeys about what the window shows staying put and whole: the mixer panel keeps every control
// where it is through each voice preset and noise mode, opaque in every skin; every skin fits long names and
// shortcuts (an ellipsis where a text must shorten, never a cut glyph or two texts on each other);
// the dock does not move when sounds play; at the smallest window the footers of the mixer and of
// the pad editor are in sight. Run by journeys.test.mjs, which hands over its harness.

const LONG_PADS = [
  { tone: 'alpha', customName: 'TRUNCATED', hotkey: 'Ctrl+Alt+1' },
  { tone: 'bravo', customName: 'ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP', hotkey: 'Ctrl+Alt+Shift+K' },
  { tone: 'charlie', customName: 'A name of many words that goes on and on well past the lines a pad has', hotkey: 'Ctrl+Alt+2' },
  { tone: 'delta', customName: 'Short' },
  { tone: 'echo', customName: 'WWWWWWWWWWWWWWWWWWWWWWWWWW', hotkey: 'Ctrl+Shift+Alt+F12' },
];

/**
 * In the page: what does not fit in the pads. For every text of a pad that is drawn: it is not cut
 * across (a clipped box wider than it shows, without an ellipsis), it lies inside the pad, and it
 * does not lie on another text or on a pad button that shows.
 */
export function padTextFaults(padCss) {
  const faults = [];
  const shows = (el) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
    }
    return true;
  };
  const hit = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const cut = (a, b) => {
    const left = Math.max(a.left, b.left);
    const top = Math.max(a.top, b.top);
    return DOMRect.fromRect({ x: left, y: top, width: Math.max(0, Math.min(a.right, b.right) - left), height: Math.max(0, Math.min(a.bottom, b.bottom) - top) });
  };
  for (const pad of document.querySelectorAll(padCss)) {
    const name = pad.getAttribute('data-pad-name');
    const box = pad.querySelector('.tsn-pad').getBoundingClientRect();
    const texts = [];
    for (const el of pad.querySelectorAll('.tsn-pad *')) {
      if (el.closest('.sr-only, button') || !shows(el)) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
      if (!own.length) continue;
      // Where the text is drawn: its glyphs' box, cut by every clipping box up to the pad.
      const range = document.createRange();
      range.setStart(own[0], 0);
      range.setEnd(own.at(-1), own.at(-1).length);
      let drawn = range.getBoundingClientRect();
      for (let e = el; e && e !== pad; e = e.parentElement) {
        const c = getComputedStyle(e);
        if (c.overflowX !== 'visible' || c.overflowY !== 'visible') drawn = cut(drawn, e.getBoundingClientRect());
      }
      const text = own.map((n) => n.data.trim()).join(' ').slice(0, 24);
      const s = getComputedStyle(el);
      const clipped = s.overflowX !== 'visible';
      const ellipsis = s.textOverflow === 'ellipsis' || s.webkitLineClamp !== 'none';
      // An ellipsis ends each line it cuts, on one line or many.
      if (clipped && el.scrollWidth > el.clientWidth + 1 && s.textOverflow !== 'ellipsis')
        faults.push(`${name}: "${text}" is cut across (${el.scrollWidth} px in ${el.clientWidth})`);
      if (clipped && !ellipsis && el.scrollHeight > el.clientHeight + 1)
        faults.push(`${name}: "${text}" is cut at its foot without an ellipsis`);
      if (drawn.width > 0 && (drawn.left < box.left - 0.5 || drawn.right > box.right + 0.5 || drawn.top < box.top - 0.5 || drawn.bottom > box.bottom + 0.5))
        faults.push(`${name}: "${text}" reaches outside the pad`);
      if (drawn.width > 0 && drawn.height > 0) texts.push({ text, el, drawn });
    }
    const buttons = [...pad.querySelectorAll('.tsn-pad-action')].filter(shows).map((b) => b.getBoundingClientRect());
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++)
        if (!texts[i].el.contains(texts[j].el) && !texts[j].el.contains(texts[i].el) && hit(texts[i].drawn, texts[j].drawn))
          faults.push(`${name}: "${texts[i].text}" lies on "${texts[j].text}"`);
      for (const b of buttons) if (hit(texts[i].drawn, b)) faults.push(`${name}: a pad button lies on "${texts[i].text}"`);
    }
  }
  return faults;
}

/**
 * In the page: where a skin draws a pad's progress on a canvas, whether the canvas holds as much of
 * the fill as the pad's progress says (rows of a fill that drains down, columns of one that grows
 * right); null where the skin draws it with styles.
 */
function progressFaults(padCss) {
  const c = document.querySelector(`${padCss} canvas[data-tsn-p]`);
  if (!c) return null;
  // A canvas fill tells the progress it shows in data-progress.
  const shown = c.dataset.progress ?? c.style.getPropertyValue('--p');
  const p = Number(shown);
  if (!(p > 0)) return `its progress is "${shown}" while it plays`;
  if (!c.width || !c.height) return `its progress canvas is ${c.width}x${c.height}`;
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const down = c.getAttribute('fillmode') !== 'grows-right';
  const length = down ? c.height : c.width;
  const across = down ? c.width : c.height;
  let drawn = 0;
  for (let i = 0; i < length; i++) {
    for (let j = 0; j < across; j++) {
      const [x, y] = down ? [j, i] : [i, j];
      if (data[(y * c.width + x) * 4 + 3] > 0) {
        drawn++;
        break;
      }
    }
  }
  const expected = down ? length - Math.round(p * length) : Math.round(p * length);
  return Math.abs(drawn - expected) <= 2 ? null : `its progress ${p} drew ${drawn} of ${length} ${down ? 'rows' : 'columns'}, not ${expected}`;
}

// The page has drawn what it holds now and nothing moves any more.
export const standStill = (waitFor, app, css) =>
  waitFor(
    () =>
      app.run(async (s) => {
        const look = () => JSON.stringify([...document.querySelectorAll(s)].map((e) => e.getBoundingClientRect()));
        const a = look();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const moving = [...document.querySelectorAll(s)].some((e) =>
          e.getAnimations({ subtree: true }).some((an) => an.effect?.getTiming().iterations !== Infinity),
        );
        return !moving && look() === a;
      }, css),
    `${css} to stand still`,
  );

export default async function layoutJourneys(h) {
  const { journey, xdo, assert, waitFor, invokeCommand, padSelector, geometry, SKINS, chooseSkin } = h;

  const still = (app, css) => standStill(waitFor, app, css);

  /** The shared board's pads as a session left them (the app restarted on them). */
  const restartWith = async (app, pads) => {
    await app.stop();
    await invokeCommand(app.env, 'save_soundboard', { pads });
    await app.start();
  };
  await journey('every skin fits long names and shortcuts, at rest and with the pad under the pointer', { shared: true }, async (app) => {
    // Long names and shortcuts on the board's pads; the board as it was at the end.
    const was = app.storedPads().pads;
    const board = structuredClone(was);
    const sounds = board.sounds;
    for (const p of LONG_PADS) {
      const s = Object.values(sounds).find((x) => x.name === p.tone);
      s.customName = p.customName;
      if (p.hotkey) s.hotkey = p.hotkey;
      else delete s.hotkey;
    }
    await restartWith(app, board);
    const pads = 'app-soundboard [data-pad-id]';
    await waitFor(async () => (await app.padNames()).includes('TRUNCATED'), 'the pads with their names');
    await waitFor(() => app.run(() => /Ctrl\+Alt\+1/i.test(document.querySelector('app-soundboard').innerText)), 'the shortcuts on the pads');
    const faults = [];
    for (const skin of SKINS) {
      await chooseSkin(app, skin);
      xdo('mousemove', ...app.toScreen(2, 2));
      await still(app, pads);
      faults.push(...(await app.run(padTextFaults, pads)).map((f) => `${skin}, at rest: ${f}`));
      app.shot(`fit-${skin}`);
      // Under the pointer: the pad's buttons show and the texts make way.
      for (const p of LONG_PADS.filter((x) => x.hotkey)) {
        // The pad's own box: in a list its cell may be taller than it.
        const [x, y] = await app.centre(`${padSelector(p.customName)} .tsn-pad`);
        // Two moves, again until the page sees the pointer on the pad: the second always makes a motion.
        await waitFor(async () => {
          xdo('mousemove', ...app.toScreen(x - 3, y));
          xdo('mousemove', ...app.toScreen(x, y));
          return app.run((s, px, py) => document.querySelector(s)?.matches(':hover') || document.elementFromPoint(px, py)?.outerHTML.slice(0, 80),
            `${padSelector(p.customName)} .tsn-pad`, x, y).then((v) => v === true || Promise.reject(new Error(`under the pointer: ${v}`)));
        }, `${p.customName} under the pointer`);
        await still(app, `${padSelector(p.customName)} .tsn-pad-action`);
        faults.push(...(await app.run(padTextFaults, padSelector(p.customName))).map((f) => `${skin}, under the pointer: ${f}`));
      }
      app.shot(`fit-${skin}-pointed`);
      // The mixer panel hides the pads behind it: its background is opaque in every skin.
      xdo('mousemove', ...app.toScreen(2, 2));
      await app.clickAt('[data-testid="mixer-toggle"]');
      await waitFor(() => app.q('[data-testid="mixer-panel"]'), 'the panel');
      const background = await app.run(() => getComputedStyle(document.querySelector('[data-testid="mixer-panel"]')).backgroundColor);
      const alpha = /rgba\([^)]*,\s*([\d.]+)\)/.exec(background)?.[1];
      if (alpha !== undefined && Number(alpha) < 1) faults.push(`${skin}: the mixer panel's background ${background} lets the pads show through`);
      app.key('Escape');
      await waitFor(async () => !(await app.q('[data-testid="mixer-panel"]')), 'the panel to close');
      // A playing pad shows its progress.
      const long = padSelector('TRUNCATED');
      await app.clickAt(`${long} .tsn-pad`);
      await waitFor(() => app.run((s) => !!document.querySelector(s), `${long} .tsn-pad.is-playing`), `TRUNCATED to play in ${skin}`);
      // (A skin may show no progress at all.)
      await waitFor(() => app.run((s) => { const el = document.querySelector(s); return !el || Number(el.dataset.progress ?? el.style.getPropertyValue('--p')) > 0.01; }, `${long} [data-tsn-p]`), `TRUNCATED's progress in ${skin}`);
      const progress = await app.run(progressFaults, long);
      if (progress) faults.push(`${skin}, playing: ${progress}`);
      app.shot(`fit-${skin}-playing`);
      await app.stopAll();
    }
    assert(faults.length === 0, `texts that do not fit or progress not drawn:\n${faults.join('\n')}`);
    await chooseSkin(app, 'aurora');

    // The dock keeps its place when a sound plays and its count shows.
    xdo('mousemove', ...app.toScreen(2, 2));
    const dock = () => app.rect('[data-testid="dock"]');
    const before = await dock();
    await app.clickAt(`${padSelector('TRUNCATED')} .tsn-pad-hit`);
    await waitFor(() => app.run(() => document.querySelector('[data-testid="playing-count"]')?.textContent.trim() === '1'), 'the dock to count the sound');
    xdo('mousemove', ...app.toScreen(2, 2));
    await still(app, '[data-testid="dock"]');
    const playing = await dock();
    assert(JSON.stringify(playing) === JSON.stringify(before), `the dock moved when the sound played: ${JSON.stringify(before)} -> ${JSON.stringify(playing)}`);
    app.shot('dock-playing');
    await app.stopAll();
    await restartWith(app, was);
  });

  await journey('mixer panel: no control moves through every voice preset, noise mode and warning', { shared: true }, async (app) => {
    const panel = '[data-testid="mixer-panel"]';
    await app.clickAt('[data-testid="mixer-toggle"]');
    await waitFor(() => app.q(panel), 'the panel');
    const boxes = () =>
      app.run((p) => {
        const out = [];
        const root = document.querySelector(p);
        const r0 = root.getBoundingClientRect();
        out.push(`panel @ ${r0.left.toFixed(1)},${r0.top.toFixed(1)} ${r0.width.toFixed(1)}x${r0.height.toFixed(1)}`);
        // Each control by its place in the panel (a chip's text is what changes) and its box.
        for (const [i, el] of [...root.querySelectorAll('button:not([role="menuitemradio"]), select, input, [role="slider"], .tsn-footer')].entries()) {
          const r = el.getBoundingClientRect();
          out.push(`${i} ${el.tagName.toLowerCase()} ${(el.getAttribute('aria-label') || '').slice(0, 24)} @ ${r.left.toFixed(1)},${r.top.toFixed(1)} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`);
        }
        return out;
      }, panel);
    const settle = async () => {
      xdo('mousemove', ...app.toScreen(2, 2));
      await still(app, `${panel}, ${panel} button`);
    };
    // The menus of the chips: the noise one first, the voice one last.
    const chip = (n) => `${panel} .tsn-chips > .tsn-menu-wrap:nth-of-type(${n + 1}) > button`;
    const NOISE = 0;
    const VOICE = 1;
    /** Picks entry `index` of the chip's menu by pointer; answers its label and the number of entries. */
    const pickFrom = async (n, index) => {
      await app.clickAt(chip(n));
      const menu = `${chip(n)} + [role="menu"]`;
      await waitFor(() => app.q(menu), 'the menu');
      const item = `${menu} [role="menuitemradio"]:nth-child(${index + 1})`;
      const [label, count] = await app.run(
        (s, m) => [document.querySelector(s).firstChild.textContent.trim(), document.querySelectorAll(`${m} [role="menuitemradio"]`).length],
        item,
        menu,
      );
      await app.clickAt(item);
      await waitFor(async () => !(await app.q(`${panel} [role="menu"]`)), 'the menu to close');
      return { label, count };
    };
    const chipText = (n) => app.run((s) => document.querySelector(s).innerText.trim(), chip(n));
    await settle();
    // At the window's first size all of it shows: nothing to scroll between the head and the key hints.
    assert(await app.run((p) => { const b = document.querySelector(`${p} .tsn-mixer-body`); return b.scrollHeight <= b.clientHeight; }, panel), 'the panel shows whole');
    const reference = await boxes();
    const moved = [];
    const compare = async (what) => {
      await settle();
      const now = await boxes();
      const diff = now.filter((b, i) => b !== reference[i]);
      if (now.length !== reference.length || diff.length) moved.push(`${what}:\n  ${diff.join('\n  ')}\n  was:\n  ${reference.filter((b, i) => b !== now[i]).join('\n  ')}`);
      app.shot(`mixer-${what.replace(/\W+/g, '-').toLowerCase()}`);
    };
    // Every voice preset (the levelling ones bring the gain-control warning), and back to the first.
    const voice = async (i) => {
      const { label, count } = await pickFrom(VOICE, i);
      await waitFor(async () => (await chipText(VOICE)) === `Voice · ${label}`, `the voice preset ${label}`);
      await compare(`voice ${label}`);
      return count;
    };
    const presets = await voice(0);
    for (let i = 1; i < presets; i++) await voice(i);
    await voice(0);
    // Every noise mode, a heavy one tried on this computer first or refused with a notice; then the
    // mode the board had.
    const noiseWas = await chipText(NOISE);
    const noise = async (i) => {
      const { label, count } = await pickFrom(NOISE, i);
      await waitFor(
        async () =>
          (await chipText(NOISE)) === `Noise · ${label}` ||
          (await app.run((l) => [...document.querySelectorAll('[data-testid="island-notification"]')].some((t) => t.textContent.includes(`${l} is`) && /stays on/.test(t.textContent)), label)),
        `the noise mode ${label}`,
        90000,
      );
      await waitFor(() => app.run((p) => !/testing this computer/i.test(document.querySelector(p).innerText), panel), 'the test of the mode to end', 90000);
      await compare(`noise ${label}`);
      return { label, count };
    };
    const modes = [];
    for (let i = 0, count = 1; i < count; i++) {
      const picked = await noise(i);
      count = picked.count;
      modes.push(picked.label);
    }
    const back = modes.findIndex((m) => `Noise · ${m}` === noiseWas);
    if (back >= 0) await noise(back);
    assert(moved.length === 0, `controls moved:\n${moved.join('\n')}`);
    app.key('Escape');
    await waitFor(async () => !(await app.q(panel)), 'the panel to close');
  });

  await journey('at 800 by 600 and at the least size, 600 by 480, the footers of the mixer and of the pad editor are in sight', { shared: true }, async (app) => {
    const was = geometry(app.window);
    const inSight = (css) =>
      app.run((s) => {
        const el = document.querySelector(s);
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        return r.bottom <= innerHeight + 0.5 && r.top >= 0 && el.contains(document.elementFromPoint(x, y));
      }, css);
    try {
      for (const [width, height] of [[800, 600], [600, 480]]) {
        xdo('windowsize', '--sync', app.window, String(width), String(height));
        await waitFor(() => app.run((w, h) => innerWidth === w && innerHeight <= h, width, height), `the window at ${width} by ${height}`);
        await app.clickAt('[data-testid="mixer-toggle"]');
        await waitFor(() => app.q('[data-testid="mixer-panel"]'), 'the panel');
        await still(app, '[data-testid="mixer-panel"]');
        assert(await inSight('[data-testid="mixer-panel"] .tsn-footer'), `at ${width} by ${height} the mixer's footer is in sight`);
        app.shot(`small-mixer-${width}x${height}`);
        app.key('Escape');
        await waitFor(async () => !(await app.q('[data-testid="mixer-panel"]')), 'the panel to close');
        const pad = padSelector((await app.padNames())[0]);
        await app.pointAt(pad);
        await app.clickAt(`${pad} button[aria-label="Edit sound"]`);
        await waitFor(() => app.q('[data-testid="pad-editor"]'), 'the editor');
        await still(app, '[data-testid="pad-editor"]');
        for (const b of ['pad-editor-play', 'pad-editor-delete', 'pad-editor-done'])
          assert(await inSight(`[data-testid="${b}"]`), `at ${width} by ${height} the editor's ${b} button is in sight`);
        app.shot(`small-editor-${width}x${height}`);
        await app.clickAt('[data-testid="pad-editor-done"]');
        await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
      }
    } finally {
      xdo('windowsize', '--sync', app.window, String(was.WIDTH), String(was.HEIGHT));
    }
  });
}
