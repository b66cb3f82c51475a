// Runs in the packed app inside the real web view. Walks through the screens whose controls are drawn
// with symbols (the last onboarding step, the dock and header, the mixer, the pad editor's emoji picker,
// the debug console), draws every symbol shown there in the font of its element, and reports each one
// with its ink and whether it came out as the web view's missing-glyph drawing.
(() => {
  const post = (cmd, args) => window.webkit.messageHandlers.tessarindo.postMessage(JSON.stringify({ cmd, args }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(what, find, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  }
  const q = (selector) => document.querySelector(selector);
  const click = async (what, selector) => (await until(what, () => q(selector))).click();

  const SIZE = 48;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = SIZE * 2;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  function draw(text, font) {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.font = font;
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#000';
    ctx.fillText(text, SIZE / 4, SIZE);
    return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  }
  const inkOf = (d) => {
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
    return n;
  };
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
  // Code points no font has: what the web view draws for a glyph it cannot find.
  const MISSING = ['\u{10FFFD}', '\u{10FFFC}'];

  // Arrows, technical signs, shapes, dingbats and emoji; joiners and variation selectors only as parts.
  const symbolic = (g) => [...g].some((c) => c.codePointAt(0) >= 0x2190 && !/[\u200d\ufe00-\ufe0f]/u.test(c));
  const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });
  const seen = new Map();

  function collect(screen) {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || el.closest('script, style') || el.getClientRects().length === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden') continue;
      const font = `${style.fontStyle} ${style.fontWeight} ${SIZE}px ${style.fontFamily}`;
      for (const { segment } of segmenter.segment(node.data)) {
        if (!symbolic(segment)) continue;
        const key = `${segment}\u0000${font}`;
        if (seen.has(key)) continue;
        const bitmap = draw(segment, font);
        const fallback = MISSING.some((m) => same(bitmap, draw(m, font)));
        const control = el.closest('button, [role="radio"], [role="img"], label')?.getAttribute('aria-label') ?? el.closest('button')?.textContent?.trim() ?? '';
        seen.set(key, { glyph: segment, screen, control: control.slice(0, 40), font: style.fontFamily, ink: inkOf(bitmap), fallback });
      }
    }
  }

  async function run() {
    // The last step of the tour: "Skip" goes to it.
    await click('the welcome dialog', '[data-testid="onboarding-skip"]');
    await until('the last step', () => q('[data-testid="onboarding-fire"]'));
    await sleep(300);
    collect('onboarding');
    q('[data-testid="welcome-reports-no"]')?.click();
    await sleep(50);
    await click('the finish button', '[data-testid="onboarding-finish"]:not([disabled])');
    await until('the tour to close', () => !q('[data-testid="welcome-dialog"]'));
    await until('the pad', () => q('[data-pad-id]'));
    await until('the debug console', () => q('button[title="Debug Console"]'));
    collect('main screen');

    await click('the mixer button', '[data-testid="mixer-toggle"]');
    await until('the mixer panel', () => q('#tsn-mixer-panel'));
    await sleep(300);
    collect('mixer');
    q('[data-testid="mixer-toggle"]').click();
    await until('the mixer to close', () => !q('#tsn-mixer-panel'));

    await click('the edit button', '[data-pad-id] button[aria-label="Edit sound"]');
    await until('the emoji picker', () => q('[data-testid="pad-editor"] [role="radiogroup"][aria-label="Emoji"]'));
    await sleep(300);
    collect('pad editor');
    document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await until('the editor to close', () => !q('[data-testid="pad-editor"]'));

    await click('the debug console button', 'button[title="Debug Console"]');
    await until('the debug console panel', () => q('button[title="Copy logs"]'));
    collect('debug console');
  }

  if (location.protocol === 'about:') return;
  run().then(
    () => post('glyph_report', { glyphs: [...seen.values()] }),
    (error) => post('glyph_report', { error: String(error), glyphs: [...seen.values()] }),
  );
})();
