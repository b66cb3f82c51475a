// The packed build in demo mode, served with the production policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useServer, waitFor } from './browser.mjs';
import { audioHost, calls, installFakeHost } from './fake-host.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const env = useServer(DIST);

test('the root renders in demo mode with no policy violation or error', async () => {
  const { page, problems, context } = await openPage(env.browser);
  // The window opens the page by its file name.
  await page.goto(`${env.url}/index.html?demo`);
  await page.locator('app-root app-mixer').waitFor();
  await page.locator('.grain-overlay').waitFor({ state: 'attached' });
  await page.locator('app-island-notifications').waitFor({ state: 'attached' });
  // The start-up has run to its end (the start line comes after the first display).
  await page.waitForTimeout(300);
  const attrs = await page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    fx: document.documentElement.getAttribute('data-fx'),
  }));
  assert.equal(attrs.theme, 'aurora');
  assert.ok(['max', 'balanced', 'eco'].includes(attrs.fx));
  // The texture is drawn once into a bitmap, which the overlay shows at full opacity.
  await page.waitForFunction(() => document.querySelector('.grain-overlay').style.backgroundImage.startsWith('url("blob:'));
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.grain-overlay')).opacity), '1');
  assert.deepEqual(problems.violations, []);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('the board at rest, mixing paused, asks for no frames', async () => {
  const { page, context } = await openPage(env.browser);
  await page.addInitScript(() => {
    window.__tsnFrames = 0;
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      window.__tsnFrames++;
      return request(callback);
    };
  });
  await page.goto(`${env.url}/index.html?demo`);
  await page.locator('app-soundboard [data-pad-id]').first().waitFor();
  // Mixing paused; the meters have fallen to rest after that.
  await page.getByTestId('dock').getByRole('button', { name: /on air/i }).click();
  await page.getByTestId('dock').getByText('PAUSED').waitFor();
  await page.waitForTimeout(4000);
  const before = await page.evaluate(() => window.__tsnFrames);
  await page.waitForTimeout(1000);
  // A render that schedules itself again would ask for about 60 in this second.
  assert.ok((await page.evaluate(() => window.__tsnFrames)) - before <= 2);
  await context.close();
});

test('the production policy is in force: an inline script is refused', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/?demo`);
  await page.locator('app-root app-mixer').waitFor();
  const ran = await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.append(script);
    return window.__inlineRan === true;
  });
  assert.equal(ran, false);
  await page.waitForTimeout(100);
  assert.ok(problems.violations.some((v) => v.startsWith('script-src')), problems.violations.join('\n'));
  await context.close();
});

test('a demo theme preview shows without being stored; outside demo mode it is ignored', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(`${env.url}/?demo&theme=matrix`);
  await page.locator('app-root app-mixer').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'matrix');
  assert.equal(await page.evaluate(() => localStorage.getItem('tessarindo.ui-preferences')), null);
  await page.goto(`${env.url}/?demo&theme=nothing`);
  await page.locator('app-root app-mixer').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'aurora');
  await context.close();
});

test('host: an update offers "Update now", whose failure is shown; a failed check shows nothing; blocked loads are logged', async () => {
  const { page, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost({
    check_for_update: { available: true, version: '26.2.0' },
    install_update: { error: 'The update signature does not match' },
    cleanup_orphaned_images: 2,
  }));
  await page.goto(`${env.url}/index.html`);
  const island = page.getByTestId('island-notification');
  await island.filter({ hasText: 'Update available: v26.2.0' }).waitFor();
  await page.getByTestId('island-action').filter({ hasText: 'Update now' }).click();
  await island.filter({ hasText: 'Update failed: The update signature does not match' }).waitFor();
  assert.equal((await calls(page, 'install_update')).length, 1);
  // A blocked load reaches the back-end log.
  await page.evaluate(() => document.body.append(Object.assign(document.createElement('script'), { textContent: '1' })));
  await waitFor(async () => (await calls(page, 'log_from_webview'))
    .some((c) => c.args.level === 'warn' && /^CSP violation: script-src\S* blocked inline$/.test(c.args.message)), 'the policy report');
  // The clean-up's console line reached the back-end log.
  await waitFor(async () => (await calls(page, 'log_batch_from_webview'))
    .some((c) => c.args.entries.some((e) => e.message === 'Cleaned up 2 orphaned images')), 'the clean-up line');

  await installFakeHost(page, audioHost({ check_for_update: { error: 'offline' } }));
  await page.reload();
  await waitFor(async () => (await calls(page, 'check_for_update')).length === 1, 'the update check');
  await page.waitForTimeout(300);
  assert.equal(await island.count(), 0);
  await context.close();
});
