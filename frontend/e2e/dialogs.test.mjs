// Dialogs over the demo board: they own the focus and the keys, and the pad editor's name field
// types without redrawing the board for every key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, useServer, waitFor } from './browser.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const env = useServer(DIST);

const pad = (page, name) => page.locator('app-soundboard [data-pad-id]').filter({ has: page.getByTestId('pad-name').getByText(name, { exact: true }) });

async function board(browser) {
  const opened = await openPage(browser);
  await opened.page.goto(`${env.url}/index.html?demo`);
  await opened.page.locator('app-soundboard [data-pad-id]').first().waitFor();
  return opened;
}

test('Escape closes the top dialog and never reaches the board, also with the focus lost to the page', async () => {
  const { page, problems, context } = await board(env.browser);
  const horn = pad(page, 'Air Horn');
  await horn.locator('.tsn-pad-hit').click();
  await horn.locator('.tsn-pad.is-playing').waitFor();

  await page.getByTestId('import-menu').click();
  await page.getByRole('menuitem', { name: 'Import from the web…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Import from the web' });
  const field = dialog.getByTestId('web-import-input');
  await field.waitFor();
  await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'web-import-input');
  // A click on the title moves the focus off the field; a click on the field brings it back.
  await dialog.getByRole('heading').click();
  await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? null), null);
  await field.click();
  await page.keyboard.type('door');
  assert.equal(await field.inputValue(), 'door');
  // With the focus on the page itself, Tab comes back into the dialog and Escape closes it.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await horn.locator('.tsn-pad.is-playing').count(), 1, 'the pad plays on');

  // The same in the pad editor.
  await pad(page, 'Ding').getByRole('button', { name: 'Edit sound' }).click({ force: true });
  const editor = page.getByTestId('pad-editor');
  await editor.waitFor();
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });
  assert.equal(await horn.locator('.tsn-pad.is-playing').count(), 1, 'the pad plays on after the editor');
  // On the board itself Escape stops every sound.
  await page.keyboard.press('Escape');
  await horn.locator('.tsn-pad:not(.is-playing)').waitFor();
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('a name typed in the editor leaves the board alone until the keys pause or the field is left, and keeps every key', async () => {
  const { page, problems, context } = await board(env.browser);
  await pad(page, 'Ding').getByRole('button', { name: 'Edit sound' }).click({ force: true });
  const editor = page.getByTestId('pad-editor');
  const name = editor.getByTestId('pad-editor-name');
  await name.waitFor();
  // Count what the board redraws while the keys come, once the pads' entrance has ended.
  // (Where no entrance runs the class stays, and nothing changes with it.)
  await page.waitForFunction(() => !document.querySelector('app-soundboard .tsn-pad-enter'), null, { timeout: 10000 }).catch(() => {});
  await page.evaluate(() => {
    window.__tsnBoardChanges = 0;
    new MutationObserver((m) => (window.__tsnBoardChanges += m.length)).observe(document.querySelector('app-soundboard .tsn-grid'), {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
  });
  await name.pressSequentially('Doorbell', { delay: 20 });
  assert.equal(await page.evaluate(() => window.__tsnBoardChanges), 0, 'no change on the board per key');
  // A click on the volume right after: the name is stored whole, the board shows it.
  await editor.getByTestId('pad-editor-volume').click();
  await pad(page, 'Doorbell').waitFor();
  // Then more keys and a click on the backdrop right after, which closes the editor with them.
  await name.click();
  await name.press('End');
  await name.pressSequentially(' two', { delay: 20 });
  await page.mouse.click(12, 300);
  await editor.waitFor({ state: 'detached' });
  await pad(page, 'Doorbell two').waitFor();
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});
