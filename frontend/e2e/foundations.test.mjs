// Notifications, dialogs and theme preferences in a real browser, under the production policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, useServer } from './browser.mjs';

const TESTBED = new URL('../dist/testbed/browser', import.meta.url).pathname;
const env = useServer(TESTBED);

const islands = (page) => page.getByTestId('island-notification');
// Islands that are not leaving (a leaving one stays for its fade).
const texts = async (page, count) => {
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-testid="island-notification"]:not(.tsn-island-leave)').length === n &&
      document.querySelectorAll('.tsn-island-leave').length === 0,
    count,
  );
  const all = await page.locator('[data-testid="island-notification"]').allTextContents();
  return all.map((t) => t.match(/Toast \w/)?.[0] ?? t.trim()).sort();
};

test('notifications queue beyond three and pause while focused', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/?duration=4000`);
  for (const name of ['A', 'B', 'C', 'D']) await page.getByTestId(`toast-${name}`).click();
  await page.mouse.move(0, 0);
  // Newest three only; the oldest waits without counting down.
  assert.deepEqual(await texts(page, 3), ['Toast B', 'Toast C', 'Toast D']);
  await islands(page).filter({ hasText: 'Toast B' }).getByLabel('Dismiss').focus();
  // C and D time out; B is held by the focus; A comes in with its full time.
  assert.deepEqual(await texts(page, 2), ['Toast A', 'Toast B']);
  await eventually(() => islands(page).filter({ hasText: 'Toast B' }).getAttribute('data-paused'), '');
  await page.getByTestId('toast-A').focus();
  await texts(page, 0);
  const log = await page.getByTestId('log').textContent();
  assert.deepEqual(log.split(',').sort(), ['expired A', 'expired B', 'expired C', 'expired D']);
  assert.deepEqual(problems.violations, []);
  await context.close();
});

test('a notification waits while the pointer is over it', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(`${env.url}/?duration=2000`);
  await page.getByTestId('toast-A').click();
  // Point at it once it has sprung into place.
  await page.waitForFunction(() => document.querySelector('[data-testid="island-notification"]')?.getAnimations().length === 0);
  const box = await islands(page).first().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForTimeout(3000);
  assert.deepEqual(await texts(page, 1), ['Toast A']);
  await page.mouse.move(0, 0);
  await texts(page, 0);
  await eventually(() => page.getByTestId('log').textContent(), 'expired A');
  await context.close();
});

test('undo runs the undo and not the expiry; the region tells assistive technology', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(`${env.url}/?duration=5000`);
  await page.getByTestId('toast-undo').click();
  // The notice comes with the next render, not with the click.
  await eventually(() => page.locator('[role="status"] [data-testid="island-notification"]').count(), 1);
  await page.getByTestId('island-undo').click();
  await islands(page).first().waitFor({ state: 'detached' });
  await eventually(() => page.getByTestId('log').textContent(), 'undone');
  await context.close();
});

test('the modal traps the focus, closes on Escape and gives the focus back', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(env.url);
  const opener = page.getByTestId('open-modal');
  await opener.click();
  const input = page.getByTestId('modal-input');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'modal-input');
  assert.equal(await input.evaluate((el) => el.selectionEnd - el.selectionStart), 'Air Horn'.length);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName);
  // Order inside: close button, input, Cancel, Save.
  await page.getByTestId('modal-save').focus();
  await page.keyboard.press('Tab');
  await eventually(focused, 'modal-close');
  await page.keyboard.press('Shift+Tab');
  await eventually(focused, 'modal-save');
  // Focus pushed outside is pulled back to the last element inside.
  await page.evaluate(() => document.querySelector('[data-testid="toast-A"]').focus());
  await eventually(focused, 'modal-save');
  // A press inside released over the backdrop does not close.
  const panel = await page.locator('[role="dialog"]').boundingBox();
  await page.mouse.move(panel.x + 10, panel.y + 10);
  await page.mouse.down();
  await page.mouse.move(5, 5);
  await page.mouse.up();
  assert.equal(await page.locator('[role="dialog"]').count(), 1);
  await page.keyboard.press('Escape');
  await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
  await eventually(focused, 'open-modal');
  await context.close();
});

test('Escape in a composition or already handled keeps the dialog; nested dialogs police and unwind the focus', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(env.url);
  await page.getByTestId('open-modal').click();
  const dialogs = page.locator('[role="dialog"][aria-modal="true"]');
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
  await eventually(focused, 'modal-input');
  const escape = (init) => page.evaluate((i) => {
    const input = document.querySelector('[data-testid="modal-input"]');
    const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...i });
    if (i.handled) input.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
    input.dispatchEvent(event);
  }, init);
  await escape({ isComposing: true });
  await escape({ keyCode: 229 });
  await escape({ handled: true });
  assert.equal(await dialogs.count(), 1);

  // The upper dialog alone pulls the focus back, Escape closes only it, and the focus unwinds into the lower one.
  await page.getByTestId('modal-nested').focus();
  await page.keyboard.press('Enter');
  await eventually(focused, 'nested-ok');
  await page.evaluate(() => document.querySelector('[data-testid="modal-input"]').focus());
  await eventually(focused, 'nested-ok');
  await page.keyboard.press('Escape');
  await eventually(() => dialogs.count(), 1);
  await eventually(focused, 'modal-nested');

  // A separate modal surface keeps the focus it takes.
  await page.getByTestId('open-foreign').click();
  await page.getByTestId('foreign-ok').focus();
  await page.waitForTimeout(100);
  assert.equal(await focused(), 'foreign-ok');
  await context.close();
});

test('theme preferences persist across a reload', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(env.url);
  await page.getByTestId('theme-console').click();
  await page.getByTestId('reduce-motion').click();
  await page.getByTestId('effects-eco').click();
  await page.reload();
  await page.getByTestId('theme-console').waitFor();
  const attrs = await page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    fx: document.documentElement.getAttribute('data-fx'),
    reduce: document.documentElement.hasAttribute('data-reduce-motion'),
    bg: getComputedStyle(document.body).backgroundColor,
  }));
  assert.deepEqual(attrs, { theme: 'console', fx: 'eco', reduce: true, bg: 'rgb(216, 212, 203)' });
  await context.close();
});
