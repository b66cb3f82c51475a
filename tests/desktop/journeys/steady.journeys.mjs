// Journeys about controls that stay where the pointer left them and in reach: the tour's first
// sound, the dock's mute and the mixer's noise menu move no control; notices lie on no control; a
// long import shows how far it has come; every skin fits 60-character names with accents, two
// lines and shortcut badges; Tab keeps to the open mixer; a noise mode the computer cannot run
// says why when clicked. Run by journeys.test.mjs, which hands over its harness.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { sparseWav } from './first-hour.journeys.mjs';
import { padTextFaults, standStill } from './layout.journeys.mjs';

/** In the page: every control under `rootCss` that shows, by its text or label, place and size. */
function controlBoxes(rootCss) {
  const out = [];
  for (const root of document.querySelectorAll(rootCss))
    for (const el of root.querySelectorAll('button, select, input, a[href], [role="slider"]')) {
      const r = el.getBoundingClientRect();
      if (!r.width) continue;
      out.push(`${(el.getAttribute('aria-label') || el.getAttribute('data-testid') || el.textContent.trim()).slice(0, 24)} @ ${r.left.toFixed(1)},${r.top.toFixed(1)} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`);
    }
  return out;
}

/**
 * In the page: the controls a notice lies on. A control counts where it shows and a pointer could
 * reach it (not under a dialog's backdrop).
 */
function controlsUnderNotices() {
  const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const notices = [...document.querySelectorAll('[data-testid="island-notification"]')];
  // None yet, or one still springing in: ask again.
  if (!notices.length || notices.some((n) => n.getAnimations({ subtree: true }).some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity))) return null;
  const out = [];
  for (const el of document.querySelectorAll('button, select, input, textarea, a[href], [role="slider"], .tsn-pad-hit')) {
    if (el.closest('[data-testid="island-notification"], .tsn-islands')) continue;
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const s = getComputedStyle(el);
    if (s.visibility === 'hidden' || s.pointerEvents === 'none') continue;
    // Reachable: what lies at one of its corners or its centre, with the notices taken away, is the control.
    const points = [[r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2], [r.left + r.width / 2, r.top + r.height / 2]];
    const reachable = points.some(([x, y]) => document.elementsFromPoint(x, y).find((e) => !e.closest('.tsn-islands')) && el.contains(document.elementsFromPoint(x, y).find((e) => !e.closest('.tsn-islands'))));
    if (!reachable) continue;
    for (const n of notices)
      if (hit(n.getBoundingClientRect(), r)) out.push(`"${n.textContent.trim().slice(0, 30)}" on ${(el.getAttribute('aria-label') || el.getAttribute('data-testid') || el.textContent.trim()).slice(0, 30)}`);
  }
  return out;
}

/**
 * In the page: texts of the pads whose glyphs their clipping box cuts, measured on the font each
 * uses: an accent over a capital above its line's top, a descender below its foot, and, on a line
 * cut off by a clamp, an accent that reaches up into the last line that shows.
 */
function cutGlyphs(padCss) {
  const faults = [];
  const probe = document.createElement('canvas').getContext('2d');
  for (const el of document.querySelectorAll(`${padCss} .tsn-pad *`)) {
    if (!el.firstChild || ![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim()) && !el.matches('[data-testid="pad-name"]')) continue;
    const s = getComputedStyle(el);
    if (s.overflowY === 'visible' && s.overflowX === 'visible') continue;
    if (s.display === 'none' || s.visibility === 'hidden') continue;
    const text = el.textContent;
    if (!text.trim()) continue;
    probe.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const shown = s.textTransform === 'uppercase' ? text.toUpperCase() : text;
    const ink = probe.measureText(shown);
    const m = probe.measureText('Hg');
    const size = parseFloat(s.fontSize);
    const line = s.lineHeight === 'normal' ? m.fontBoundingBoxAscent + m.fontBoundingBoxDescent : parseFloat(s.lineHeight);
    const lead = (line - m.fontBoundingBoxAscent - m.fontBoundingBoxDescent) / 2;
    const above = m.fontBoundingBoxAscent + lead; // the line's top over its baseline
    const below = m.fontBoundingBoxDescent + lead;
    const padTop = parseFloat(s.paddingTop);
    const name = el.closest('[data-pad-name]')?.getAttribute('data-pad-name').slice(0, 20);
    const what = `${name}: "${text.trim().slice(0, 20)}" (${s.fontFamily.split(',')[0]} ${s.fontSize}, line ${line.toFixed(1)})`;
    if (ink.actualBoundingBoxAscent > above + padTop + 0.5) faults.push(`${what}: its accents rise ${(ink.actualBoundingBoxAscent - above - padTop).toFixed(1)} px over its box`);
    const clamped = s.webkitLineClamp !== 'none' && el.scrollHeight > el.clientHeight + 1;
    if (clamped && ink.actualBoundingBoxAscent > above + 0.5) faults.push(`${what}: a hidden line's accents show ${(ink.actualBoundingBoxAscent - above).toFixed(1)} px into the last line`);
    if (ink.actualBoundingBoxDescent > below + parseFloat(s.paddingBottom) + 0.5 && (clamped || s.whiteSpace === 'nowrap')) faults.push(`${what}: its descenders fall ${(ink.actualBoundingBoxDescent - below).toFixed(1)} px below its box`);
    void size;
  }
  // A word that would fit a line of its own is never broken across two.
  for (const name of document.querySelectorAll(`${padCss} [data-testid="pad-name"]`)) {
    const width = name.clientWidth;
    const walker = document.createTreeWalker(name, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const tops = new Set(rects.map((r) => Math.round(r.top)));
        const whole = rects.reduce((w, r) => w + r.width, 0);
        if (tops.size > 1 && whole <= width) faults.push(`${name.closest('[data-pad-name]')?.getAttribute('data-pad-name').slice(0, 20)}: "${m[0]}" is broken across lines though it fits one (${whole.toFixed(0)} of ${width} px)`);
      }
    }
  }
  return faults;
}

// Sixty characters each: accents on capitals, two lines and more, a shortcut badge, a file name line.
const SIXTY = [
  { tone: 'alpha', customName: 'Élan vital À la carte Über große Ölfässer für Ärger und Ürün', hotkey: 'Ctrl+Alt+Shift+K' },
  { tone: 'bravo', customName: 'ÀÉÎÕÜ ÇÅØ ÑÄÖÜ Ÿÿ ÉÈÊË ÀÁÂÃÄÅ ÌÍÎÏ ÒÓÔÕÖ ÙÚÛÜ ÝÞß gjpqy ÉÀÜ!', hotkey: 'Ctrl+1' },
  { tone: 'charlie', customName: 'A very long name of many words that has to be TRUNCATED here' },
  { tone: 'delta', customName: 'Queue jumping quickly: gypsy jigs and quaint Ÿ ÉÀ by the quay', hotkey: 'Alt+F12' },
  { tone: 'echo', customName: 'Short' },
];

export default async function steadyJourneys(h) {
  const { journey, xdo, assert, waitFor, sleepMs, invokeCommand, padSelector, SKINS, chooseSkin, importAll, scratch } = h;

  const still = (app, css) => standStill(waitFor, app, css);
  // Compared by place and size: a label that names the new state may change.
  const sameBoxes = (before, after, what) => {
    const box = (b) => b?.slice(b.lastIndexOf(' @ '));
    const moved = after.filter((b, i) => box(b) !== box(before[i]));
    assert(after.length === before.length && moved.length === 0, `${what}:\n${moved.join('\n')}\nwas:\n${before.filter((b, i) => box(b) !== box(after[i])).join('\n')}`);
  };

  await journey('the first sound of the tour moves nothing: its line is there before', { onboard: false }, async (app) => {
    await waitFor(() => app.q('[data-testid="welcome-dialog"]'), 'the welcome dialog', 60000);
    for (let i = 0; i < 10 && !(await app.q('[data-step-heading="first"]')); i++) {
      const heading = await app.run(() => document.querySelector('[data-step-heading]')?.getAttribute('data-step-heading'));
      await app.clickAt('[data-testid="onboarding-next"]');
      await waitFor(async () => (await app.run(() => document.querySelector('[data-step-heading]')?.getAttribute('data-step-heading'))) !== heading, 'the next step');
    }
    assert(await app.q('[data-step-heading="first"]'), 'the step "Fire your first sound"');
    const dialog = '[data-testid="welcome-dialog"]';
    await still(app, `${dialog}, ${dialog} button`);
    const before = await app.run(controlBoxes, dialog);
    for (const how of ['key', 'click']) {
      if (how === 'key') app.key('1');
      else await app.clickAt('[data-testid="onboarding-fire"]');
      await waitFor(() => app.run((d) => /Welcome to Tessarindo ✨/.test(document.querySelector(d).innerText), dialog), 'the welcome line');
      await still(app, `${dialog}, ${dialog} button`);
      sameBoxes(before, await app.run(controlBoxes, dialog), `the tour's controls moved after the first sound (${how})`);
    }
    app.shot('tour-first-sound');
  });

  await journey('the dock keeps every button in place when the microphone is muted and on air pauses', { shared: true }, async (app) => {
    const dock = '[data-testid="dock"]';
    await still(app, `${dock}, ${dock} button`);
    const before = await app.run(controlBoxes, dock);
    const muted = () => app.run(() => document.querySelector('[data-testid="dock"] button[aria-pressed="true"][aria-label^="Unmute"]') !== null);
    app.key('m');
    await waitFor(muted, 'the microphone muted');
    await still(app, `${dock}, ${dock} button`);
    const afterMute = await app.run(controlBoxes, dock);
    app.shot('dock-muted');
    app.key('m');
    await waitFor(async () => !(await muted()), 'the microphone on');
    sameBoxes(before, afterMute, 'dock buttons moved when muted');
    await app.clickAt('[data-testid="on-air"]');
    await waitFor(() => app.run(() => /Paused/.test(document.querySelector('[data-testid="on-air"]').getAttribute('aria-label'))), 'paused');
    await still(app, `${dock}, ${dock} button`);
    const afterPause = await app.run(controlBoxes, dock);
    await app.clickAt('[data-testid="on-air"]');
    await waitFor(() => app.run(() => /On air/.test(document.querySelector('[data-testid="on-air"]').getAttribute('aria-label'))), 'on air again');
    sameBoxes(before, afterPause, 'dock buttons moved when paused');
  });

  await journey('the open mixer: its menus move no node, Tab keeps to it and the dock, an unavailable mode says why', { shared: true }, async (app) => {
    const panel = '[data-testid="mixer-panel"]';
    await app.clickAt('[data-testid="mixer-toggle"]');
    await waitFor(() => app.q(panel), 'the panel');
    xdo('mousemove', ...app.toScreen(2, 2));
    await still(app, `${panel}, ${panel} button`);
    const nodes = () => app.run((p) => [...document.querySelectorAll(`${p} .tsn-node`)].map((n) => { const r = n.getBoundingClientRect(); return `${r.left.toFixed(1)},${r.top.toFixed(1)} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`; }), panel);
    const before = await nodes();
    const noise = `${panel} .tsn-chips > .tsn-menu-wrap:first-of-type > button`;
    await app.clickAt(noise);
    await waitFor(() => app.q(`${panel} [role="menu"][aria-label="Noise suppression"]`), 'the noise menu');
    await still(app, `${panel} .tsn-node`);
    sameBoxes(before, await nodes(), 'the nodes moved when the noise menu opened');
    app.shot('mixer-noise-menu-open');
    // Each mode the computer cannot run says why when clicked, and the mode stays.
    const unavailable = await app.run((p) => [...document.querySelectorAll(`${p} [role="menu"] [role="menuitemradio"]`)].map((b, i) => [i, b.classList.contains('is-unavailable'), b.firstChild.textContent.trim()]), panel);
    console.log(`     noise modes: ${JSON.stringify(unavailable)}`);
    const off = unavailable.filter(([, disabled]) => disabled);
    for (const [i, , label] of off) {
      if (!(await app.q(`${panel} [role="menu"]`))) await app.clickAt(noise);
      const chipWas = await app.text(noise);
      await app.clickAt(`${panel} [role="menu"] [role="menuitemradio"]:nth-child(${i + 1})`);
      const said = await waitFor(() => app.run((l) => [...document.querySelectorAll('[data-testid="island-notification"], [data-testid="mixer-hint"]')].map((e) => e.textContent).find((t) => t.includes(l) && /not available|too heavy/.test(t)) ?? null, label), `why ${label} is unavailable`);
      console.log(`     ${label}: ${said.trim()}`);
      assert((await app.text(noise)) === chipWas, `the mode stays as it was after ${label}`);
      app.shot(`mixer-unavailable-${label.toLowerCase()}`);
    }
    if (await app.q(`${panel} [role="menu"]`)) app.key('Escape');
    await waitFor(async () => !(await app.q(`${panel} [role="menu"]`)), 'the menu to close');
    // Tab and Shift+Tab, twice around: the focus stays in the panel or the dock, and always shows.
    const stops = await app.run((p) => document.querySelectorAll(`${p} button, ${p} select, ${p} [role="slider"], [data-testid="dock"] button`).length, panel);
    const focusNow = () => app.run(() => (document.activeElement?.getAttribute('aria-label') || document.activeElement?.outerHTML || '').slice(0, 60));
    for (const key of ['Tab', 'shift+Tab']) {
      for (let i = 0; i < stops * 2 + 2; i++) {
        const from = await focusNow();
        app.key(key);
        const where = await app.run((p) => {
          const a = document.activeElement;
          if (!a || a === document.body) return 'nowhere';
          if (!a.closest(`${p}, [data-testid="dock"]`)) return `outside: ${a.outerHTML.slice(0, 80)}`;
          return a.getBoundingClientRect().width > 0 ? 'in' : `unseen: ${a.outerHTML.slice(0, 80)}`;
        }, panel);
        assert(where === 'in', `${key} ${i + 1} from ${from}: the focus is ${where}`);
      }
    }
    app.key('Escape');
    await waitFor(async () => !(await app.q(panel)), 'the panel to close');
  });

  await journey('every skin fits 60-character names with accents, two lines and shortcut badges', { shared: true }, async (app) => {
    const was = app.storedPads().pads;
    const board = structuredClone(was);
    for (const p of SIXTY) {
      const s = Object.values(board.sounds).find((x) => x.name === p.tone);
      s.customName = p.customName;
      if (p.hotkey) s.hotkey = p.hotkey;
      else delete s.hotkey;
    }
    await app.stop();
    await invokeCommand(app.env, 'save_soundboard', { pads: board });
    await app.start();
    const pads = 'app-soundboard [data-pad-id]';
    await waitFor(async () => (await app.padNames()).includes(SIXTY[0].customName), 'the pads with their names');
    const faults = [];
    for (const skin of SKINS) {
      await chooseSkin(app, skin);
      xdo('mousemove', ...app.toScreen(2, 2));
      await still(app, pads);
      faults.push(...(await app.run(padTextFaults, pads)).map((f) => `${skin}: ${f}`));
      faults.push(...(await app.run(cutGlyphs, pads)).map((f) => `${skin}: ${f}`));
      app.shot(`sixty-${skin}`);
    }
    await chooseSkin(app, 'aurora');
    await app.stop();
    await invokeCommand(app.env, 'save_soundboard', { pads: was });
    await app.start();
    assert(faults.length === 0, `texts cut in the skins:\n${faults.join('\n')}`);
  });

  await journey('notices lie on no control: over the board and over the pad editor', { shared: true }, async (app) => {
    // A notice over the board (M mutes the microphone), looked at once it stands still.
    const look = async (what) => {
      const under = await waitFor(() => app.run(controlsUnderNotices), `a notice ${what}`);
      assert(under.length === 0, `notices ${what} lie on controls: ${under.join('; ')}`);
    };
    app.key('m');
    await look('over the board');
    app.shot('notice-over-board');
    app.key('m');
    await waitFor(async () => !(await app.run(() => document.querySelector('[data-testid="dock"] button[aria-label^="Unmute"]'))), 'the microphone on');
    // A notice while the editor is open.
    const pad = padSelector((await app.padNames())[0]);
    await app.pointAt(pad);
    await app.clickAt(`${pad} button[aria-label="Edit sound"]`);
    await waitFor(() => app.q('[data-testid="pad-editor"]'), 'the editor');
    await app.run(() => document.activeElement?.blur?.());
    app.key('m');
    await look('over the editor');
    app.shot('notice-over-editor');
    app.key('m');
    await app.clickAt('[data-testid="pad-editor-done"]');
    await waitFor(async () => !(await app.q('[data-testid="pad-editor"]')), 'the editor to close');
  });

  await journey('after the menu of a text field, the next press on a pad plays it', { shared: true }, async (app) => {
    // Two pads the earlier shared journeys left under their own names.
    const names = (await app.padNames()).filter((n) => ['bravo', 'charlie', 'delta', 'echo', 'foxtrot'].includes(n)).slice(0, 2);
    assert(names.length === 2, `two pads to press: ${names}`);
    for (const name of names) {
      await app.openPalette();
      const [x, y] = await app.centre('[data-testid="palette-input"]');
      // The engine's own menu, closed by Escape; then the palette.
      xdo('mousemove', ...app.toScreen(x, y), 'click', '3');
      await sleepMs(400);
      xdo('key', 'Escape');
      await sleepMs(200);
      xdo('key', 'Escape');
      await waitFor(async () => !(await app.q('[data-testid="palette"]')), 'the palette to close');
      const pad = padSelector(name);
      const [px, py] = await app.centre(`${pad} .tsn-pad-hit`);
      xdo('mousemove', ...app.toScreen(px, py), 'click', '1');
      await waitFor(() => app.q(`${pad} .tsn-pad.is-playing`), `${name} playing after the menu`, 5000);
      await waitFor(async () => !(await app.q(`${pad} .tsn-pad.is-playing`)), `${name} to end`, 10000);
    }
  });

  const longDir = join(scratch, 'long-import');
  mkdirSync(longDir, { recursive: true });
  sparseWav(join(longDir, 'an-hour.wav'), 1, 3600);
  await journey('a long import shows how far it has come on its pending pad', { cwd: longDir }, async (app) => {
    try {
      await app.run(() => {
        window.__tsnSeen = [];
        new MutationObserver(() => {
          const bar = document.querySelector('app-pending-pad [role="progressbar"]');
          const v = bar?.getAttribute('aria-valuenow');
          if (v !== null && v !== undefined && window.__tsnSeen.at(-1) !== v) window.__tsnSeen.push(v);
        }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await importAll(app);
      await waitFor(async () => (await app.padNames()).includes('an-hour'), 'the pad', 120000);
      const seen = (await app.run(() => window.__tsnSeen)).map(Number);
      console.log(`     percents shown: ${seen.join(' ')}`);
      assert(seen.length >= 3 && seen.every((v, i) => i === 0 || v > seen[i - 1]), `the pending pad showed rising percents: ${seen}`);
    } finally {
      rmSync(longDir, { recursive: true, force: true });
    }
  });
}
