// The pad board in demo mode: playing, folders, the pad editor and drag reordering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, useServer } from './browser.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const env = useServer(DIST);

async function board(browser) {
  const opened = await openPage(browser);
  await opened.page.goto(`${env.url}/index.html?demo`);
  await opened.page.locator('app-soundboard [data-pad-id]').first().waitFor();
  return opened;
}

const padNames = (page) => page.locator('app-soundboard [data-pad-id] [data-testid="pad-name"]').allTextContents();
const trimmed = async (page) => (await padNames(page)).map((t) => t.trim());
const pad = (page, name) => page.locator('app-soundboard [data-pad-id]').filter({ has: page.getByTestId('pad-name').getByText(name, { exact: true }) });

test('the demo board shows its twelve pads and four empty cells; a press plays and a second press stops', async () => {
  const { page, problems, context } = await board(env.browser);
  assert.equal(await page.locator('app-soundboard [data-pad-id]').count(), 12);
  assert.equal(await page.getByRole('button', { name: 'Import a sound' }).count(), 4);
  assert.deepEqual((await trimmed(page)).slice(0, 3), ['Air Horn', 'Applause', 'Ba Dum Tss']);

  const horn = pad(page, 'Air Horn');
  await horn.locator('.tsn-pad-hit').click();
  await horn.locator('.tsn-pad.is-playing').waitFor();
  assert.equal(await horn.locator('.tsn-pad-hit').getAttribute('aria-label'), 'Air Horn, shortcut 1');
  await horn.locator('.tsn-pad-hit').click();
  await horn.locator('.tsn-pad:not(.is-playing)').waitFor();

  // Escape on the board stops everything; the pad's shortcut plays it.
  await page.keyboard.press('1');
  await horn.locator('.tsn-pad.is-playing').waitFor();
  await page.keyboard.press('Escape');
  await horn.locator('.tsn-pad:not(.is-playing)').waitFor();

  assert.deepEqual(problems.violations, []);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('a new folder, a pad put in it from the editor, and switching between folders', async () => {
  const { page, problems, context } = await board(env.browser);
  await page.getByTestId('folder-pill-add').click();
  await page.getByTestId('new-folder-input').fill('Memes');
  await page.keyboard.press('Enter');
  await page.getByTestId('folder-pill').filter({ hasText: 'Memes' }).waitFor();

  await pad(page, 'Bruh').locator('.tsn-pad-hit').click({ button: 'right' });
  const editor = page.getByTestId('pad-editor');
  await editor.waitFor();
  await editor.getByLabel('Memes').check();
  await editor.getByTestId('pad-editor-done').click();
  await editor.waitFor({ state: 'detached' });

  await page.getByTestId('folder-pill').filter({ hasText: 'Memes' }).click();
  await page.waitForFunction(() => document.querySelectorAll('app-soundboard [data-pad-id]').length === 1);
  assert.deepEqual(await trimmed(page), ['Bruh']);
  assert.equal(await page.getByRole('tab', { selected: true }).textContent(), 'Memes');
  await page.getByTestId('folder-pill').filter({ hasText: 'All' }).click();
  await page.waitForFunction(() => document.querySelectorAll('app-soundboard [data-pad-id]').length === 12);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('the editor opens from a pad, stores a new name and colour at once, and gives the focus back', async () => {
  const { page, problems, context } = await board(env.browser);
  const ding = pad(page, 'Ding');
  await ding.getByRole('button', { name: 'Edit sound' }).click({ force: true });
  const editor = page.getByTestId('pad-editor');
  await editor.waitFor();
  const name = editor.getByTestId('pad-editor-name');
  await assert.doesNotReject(name.waitFor());
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'pad-editor-name');
  await name.fill('Bell');
  await editor.getByRole('radio', { name: 'Rose' }).click();
  await editor.getByRole('radio', { name: 'Bell' }).click();
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });

  const bell = pad(page, 'Bell');
  await bell.waitFor();
  assert.equal(await bell.getByTestId('pad-original-name').textContent(), 'Ding');
  assert.match(await bell.locator('.tsn-pad').getAttribute('style'), /--hue: 330/);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-pad-id]') !== null), true);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('dragging a pad onto another place reorders the board, with an undo', async () => {
  const { page, problems, context } = await board(env.browser);
  await page.setViewportSize({ width: 1280, height: 800 });
  const before = await trimmed(page);
  const from = await pad(page, before[0]).boundingBox();
  const to = await pad(page, before[2]).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 20, from.y + from.height / 2, { steps: 4 });
  await page.locator('.tsn-drag-ghost').waitFor();
  // The carried copy stays under the pointer all the way and never grows the page.
  const start = { x: from.x + from.width / 2 + 20, y: from.y + from.height / 2 };
  const end = { x: to.x + to.width * 0.8, y: to.y + to.height / 2 };
  for (let i = 1; i <= 8; i++) {
    const x = start.x + ((end.x - start.x) * i) / 8;
    const y = start.y + ((end.y - start.y) * i) / 8 + (i % 2 ? 60 : 0);
    await page.mouse.move(x, y);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const seen = await page.evaluate(() => {
      const r = document.querySelector('.tsn-drag-ghost').getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, page: document.documentElement.scrollHeight, view: innerHeight };
    });
    assert.ok(seen.left <= x && x <= seen.right && seen.top <= y && y <= seen.bottom, `ghost ${JSON.stringify(seen)} is not under (${x}, ${y})`);
    assert.ok(seen.page <= seen.view, `the page grew to ${seen.page} px`);
  }
  await page.waitForTimeout(100);
  await page.mouse.up();
  await page.getByText(`${before[0]} moved to position 3 of 12`).waitFor();
  await page.waitForFunction(() => !document.querySelector('.tsn-drag-ghost'));
  assert.deepEqual((await trimmed(page)).slice(0, 3), [before[1], before[2], before[0]]);
  // The press never leaves the sound playing.
  assert.equal(await page.locator('.tsn-pad.is-playing').count(), 0);

  await page.getByRole('button', { name: 'Undo' }).click();
  await page.waitForFunction((first) => document.querySelector('[data-pad-id] [data-testid="pad-name"]')?.textContent?.trim() === first, before[0]);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('files dropped on the window become pads; only audio files count', async () => {
  const { page, problems, context } = await board(env.browser);
  const drag = (type, names) =>
    page.evaluate(
      ([type, names]) => {
        const data = new DataTransfer();
        for (const name of names) data.items.add(new File(['x'], name, { type: name.endsWith('.pdf') ? 'application/pdf' : 'audio/mpeg' }));
        document.body.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      },
      [type, names],
    );
  await drag('dragenter', ['horn.mp3', 'bell.mp3', 'notes.pdf']);
  await page.getByTestId('drop-overlay').getByText('Drop to create 2 pads').waitFor();
  await drag('drop', ['horn.mp3', 'bell.mp3', 'notes.pdf']);
  await page.getByText('2 pads created').waitFor();
  assert.equal(await page.locator('app-soundboard [data-pad-id]').count(), 14);
  assert.equal(await page.getByTestId('drop-overlay').getByText('Drop to create').count(), 0);
  await page.getByText('Assign images to 2 imported sounds?').waitFor();
  await page.getByRole('button', { name: 'No thanks' }).click();

  await drag('dragenter', ['notes.pdf']);
  await page.getByTestId('drop-overlay').getByText('No audio files here').waitFor();
  await drag('drop', ['notes.pdf']);
  await page.getByText('No audio file in what you dropped').waitFor();
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('keys on a focused pad: Enter plays, Shift+Enter previews, Alt+End moves it and keeps the focus, Control+Enter edits', async () => {
  const { page, problems, context } = await board(env.browser);
  const names = await trimmed(page);
  const first = pad(page, names[0]);
  await first.locator('.tsn-pad-hit').focus();
  await page.keyboard.press('Enter');
  await first.locator('.tsn-pad.is-playing').waitFor();
  await page.keyboard.press('Shift+Enter');
  await first.locator('.tsn-pad.is-previewing').waitFor();
  await page.keyboard.press('Alt+End');
  await page.getByText(`${names[0]} moved to position 12 of 12`).waitFor();
  assert.equal((await trimmed(page)).at(-1), names[0]);
  await page.waitForFunction((n) => document.activeElement?.closest('[data-pad-id]')?.textContent?.includes(n), names[0]);
  await page.keyboard.press('Control+Enter');
  await page.getByTestId('pad-editor').waitFor();
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('the index theme lays the pads out by letter and the playlist theme as a list', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/index.html?demo&theme=index`);
  await page.locator('.tsn-grid[data-layout="index"] app-index-pad-skin').first().waitFor();
  const bar = page.getByRole('navigation', { name: 'Jump to letter' });
  assert.equal(await bar.getByRole('button', { name: 'A', exact: true }).isDisabled(), false);
  assert.equal(await bar.getByRole('button', { name: 'Z', exact: true }).isDisabled(), true);
  assert.equal(await bar.getByRole('button', { name: 'Numbers and symbols' }).isDisabled(), true);
  assert.deepEqual(await page.locator('.tsn-index-heading').allTextContents(), ['A', 'B', 'D', 'F', 'L', 'M', 'S', 'V', '…Imports']);
  await page.getByTestId('import-row').waitFor();

  await page.goto(`${env.url}/index.html?demo&theme=playlist`);
  await page.locator('.tsn-grid[data-layout="list"] app-playlist-pad-skin').first().waitFor();
  assert.equal(await page.locator('app-soundboard [data-pad-id]').count(), 12);
  assert.equal(await page.getByRole('button', { name: 'Import a sound' }).count(), 0);
  await page.getByTestId('import-row').waitFor();
  assert.deepEqual(problems.violations, []);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('the shortcut recorder refuses the palette keys and gives the pad the combination pressed', async () => {
  const { page, problems, context } = await board(env.browser);
  const bruh = pad(page, 'Bruh');
  await bruh.locator('.tsn-pad-hit').click({ button: 'right' });
  const editor = page.getByTestId('pad-editor');
  await editor.waitFor();
  const record = editor.getByTestId('pad-shortcut-record');
  await record.click();
  await eventually(async () => (await record.textContent()).trim(), 'Press keys...');
  await page.keyboard.press('Control+k');
  await eventually(() => editor.getByTestId('pad-shortcut-error').textContent(), 'This shortcut is reserved for the command palette');
  await page.keyboard.press('a');
  await page.keyboard.press('Control+Shift+Y');
  await page.waitForFunction(() => document.querySelector('[data-testid="pad-shortcut-record"]')?.textContent?.trim() === 'Ctrl+Shift+Y');
  await editor.getByTestId('pad-editor-done').click();
  await editor.waitFor({ state: 'detached' });
  await eventually(() => bruh.locator('.tsn-pad-hit').getAttribute('aria-label'), 'Bruh, shortcut Ctrl+Shift+Y');
  await page.keyboard.press('Control+Shift+Y');
  await bruh.locator('.tsn-pad.is-playing').waitFor();
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('trim handles move by keys and by a drag that auditions the new part; the pad plays the shorter part', async () => {
  const { page, problems, context } = await board(env.browser);
  const suspense = pad(page, 'Suspense');
  assert.equal(await suspense.getByTestId('pad-duration').textContent(), '0:06');
  await suspense.locator('.tsn-pad-hit').click({ button: 'right' });
  const editor = page.getByTestId('pad-editor');
  await editor.waitFor();
  // The name field takes the focus as the dialog opens; keys go to the handles only after that.
  await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'pad-editor-name');
  const start = editor.getByRole('slider', { name: 'Trim start' });
  await start.focus();
  // Each press is committed on release and comes back as the new start.
  for (let i = 1; i <= 3; i++) {
    await page.keyboard.press('PageUp');
    await eventually(() => start.getAttribute('aria-valuenow'), String(i));
  }
  await editor.getByRole('slider', { name: 'Trim end' }).focus();
  await page.keyboard.press('Shift+ArrowLeft');
  await eventually(() => editor.getByRole('slider', { name: 'Trim start' }).getAttribute('aria-valuenow'), '3');
  await eventually(() => editor.getByRole('slider', { name: 'Trim end' }).getAttribute('aria-valuenow'), '5.5');
  assert.deepEqual(await editor.locator('.tsn-trim-info span').allTextContents(), ['Start 3.00 s', '\u25B6 2.50 s', 'End 5.50 s']);

  // A pointer drag of the start handle to the far left commits on release and auditions the new part.
  await editor.getByRole('slider', { name: 'Trim start' }).hover();
  const handle = await editor.getByRole('slider', { name: 'Trim start' }).boundingBox();
  const box = await editor.locator('.tsn-trim').boundingBox();
  await page.mouse.down();
  await page.mouse.move(box.x - 20, handle.y + handle.height / 2, { steps: 4 });
  assert.equal(await editor.getByRole('button', { name: /Preview/ }).getAttribute('aria-pressed'), 'false');
  await page.mouse.up();
  await eventually(() => editor.getByRole('slider', { name: 'Trim start' }).getAttribute('aria-valuetext'), 'Start 0.00 s');
  await eventually(() => editor.getByRole('button', { name: /Stop preview/ }).getAttribute('aria-pressed'), 'true');
  await editor.locator('.tsn-trim-playhead.is-on').waitFor({ state: 'attached' });
  await editor.getByRole('button', { name: /Stop preview/ }).click();
  await start.focus();
  for (let i = 1; i <= 3; i++) {
    await page.keyboard.press('PageUp');
    await eventually(() => start.getAttribute('aria-valuenow'), String(i));
  }
  await editor.getByTestId('pad-editor-done').click();
  await editor.waitFor({ state: 'detached' });
  await eventually(() => suspense.getByTestId('pad-duration').textContent(), '0:02');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('a link pasted on the board downloads into a pending pad and becomes a pad; pasting into a text field imports nothing', async () => {
  const { page, problems, context } = await board(env.browser);
  const paste = (text) =>
    page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      (document.activeElement ?? document.body).dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data }));
    }, text);
  await paste('just some words');
  await paste('https://sounds.example.com/horn.mp3');
  await page.getByRole('img', { name: 'Importing sounds.example.com' }).waitFor();
  await page.getByText('Link detected · downloading…').waitFor();
  await page.getByText('\u201cDemo link\u201d added').waitFor({ timeout: 10_000 });
  assert.equal(await page.locator('app-soundboard [data-pad-id]').count(), 13);
  assert.equal(await page.locator('app-pending-pad').count(), 0);

  // The toast's "Edit" opens the new pad in the editor, whose source row names where it came from.
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  const origin = page.getByTestId('pad-editor').getByTestId('editor-origin');
  await eventually(() => origin.getByTestId('origin-source').textContent(), 'Web');
  assert.equal(await origin.getByRole('button', { name: 'Open the source page on Web' }).count(), 1);
  await page.getByTestId('pad-editor-done').click();
  await page.getByTestId('pad-editor').waitFor({ state: 'detached' });

  await page.getByTestId('folder-pill-add').click();
  await page.getByTestId('new-folder-input').focus();
  await paste('https://sounds.example.com/other.mp3');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('app-pending-pad').count(), 0);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});
