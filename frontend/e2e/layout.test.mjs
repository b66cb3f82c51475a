// The screens at the window's sizes: nothing wraps in the dock, list skins lay rows out in columns, the
// sync settings keep their lines, the tour's last button is in sight, the privacy choice of a build
// without a report endpoint, and the crash report of a page error. Screenshots go to $TSN_SHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, openPage, useServer, waitFor } from './browser.mjs';
import { audioHost, calls, emit, installFakeHost } from './fake-host.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const SHOTS = process.env.TSN_SHOTS || new URL('../dist/e2e-shots', import.meta.url).pathname;
mkdirSync(SHOTS, { recursive: true });
const env = useServer(DIST);

async function shot(page, name) {
  const path = join(SHOTS, `${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot: ${path}`);
}

/** Texts inside `root` that take more than one line, with their line count. */
function wrapped(page, selector) {
  return page.evaluate((sel) => {
    const out = [];
    for (const root of document.querySelectorAll(sel)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.data.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top / 4)));
        if (tops.size > 1) out.push(`${node.data.trim()} (${tops.size} lines)`);
      }
    }
    return out;
  }, selector);
}

const rectOf = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

test('at 1024×768 nothing in the dock wraps, with the ribbon or with the lost-device alert', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.setViewportSize({ width: 1024, height: 768 });
  const running = { device: 'x', state: 'running', error: null };
  await installFakeHost(page, audioHost({ load_settings: { audio: { input_device_id: 'mic', output_device_id: 'cable', master_volume: 0.5 } } }));
  await page.goto(`${env.url}/index.html`);
  const dock = page.getByTestId('dock');
  await dock.getByRole('button', { name: 'On air: click to pause' }).waitFor();
  await eventually(() => dock.locator('button[title^="Output: "]').getAttribute('title'), 'Output: CABLE Input');
  assert.deepEqual(await wrapped(page, '[data-testid="dock"]'), []);
  const bar = await rectOf(dock);
  assert.ok(bar.height < 60, `the dock is ${bar.height} px tall`);
  await shot(page, 'dock-1024x768');

  await emit(page, 'audio-device-status', {
    revision: 5,
    running: true,
    input: running,
    output: { device: 'A virtual cable with a rather long name', state: 'lost', error: null },
    monitoring: running,
  });
  await dock.getByRole('alert').waitFor();
  assert.deepEqual(await wrapped(page, '[data-testid="dock"]'), []);
  const alert = await rectOf(dock.getByRole('alert'));
  assert.ok(alert.height < 40, `the alert is ${alert.height} px tall`);
  assert.ok(inside(await rectOf(dock), { left: 0, top: 0, right: 1024, bottom: 768 }), 'the dock fits the window');
  await shot(page, 'dock-lost-1024x768');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

/** The demo board in a theme, at a window size. */
async function themedBoard(browser, theme, width, height) {
  const opened = await openPage(browser);
  await opened.page.setViewportSize({ width, height });
  await opened.page.addInitScript((t) => localStorage.setItem('tessarindo.ui-preferences', JSON.stringify({ theme: t })), theme);
  await opened.page.goto(`${env.url}/index.html?demo`);
  await opened.page.locator(`.tsn-grid[data-layout="${theme === 'index' ? 'index' : 'list'}"] [data-pad-id]`).first().waitFor();
  await opened.page.waitForTimeout(600);
  return opened;
}

/** Each pad's box and its skin's box. */
const padBoxes = (page) =>
  page.locator('app-soundboard [data-pad-id] .tsn-pad').evaluateAll((pads) =>
    pads.map((pad) => {
      const skin = pad.firstElementChild.getBoundingClientRect();
      const box = pad.getBoundingClientRect();
      return { left: Math.round(box.left), width: box.width, height: box.height, skin: skin.height };
    }),
  );

test('the Playlist and Index skins: rows as tall as their content, Playlist in columns of at least 19 rem', async () => {
  for (const theme of ['playlist', 'index']) {
    const { page, problems, context } = await themedBoard(env.browser, theme, 1280, 800);
    const boxes = await padBoxes(page);
    assert.equal(boxes.length, 12, theme);
    for (const b of boxes) {
      assert.ok(Math.abs(b.height - b.skin) <= 1, `${theme}: a ${b.height} px row holds a ${b.skin} px skin`);
      assert.ok(b.height < 64, `${theme}: a row is ${b.height} px tall`);
    }
    const columns = new Set(boxes.map((b) => b.left));
    assert.ok(columns.size >= 2, `${theme}: ${columns.size} column at 1280 px`);
    if (theme === 'playlist') for (const b of boxes) assert.ok(b.width >= 19 * 16, `playlist: a ${b.width} px column`);
    assert.deepEqual(await wrapped(page, '[data-testid="dock"]'), []);
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.waitForTimeout(300);
    await shot(page, `skin-${theme}-1024x768`);
    assert.deepEqual(problems.errors, []);
    await context.close();
  }
});

test('the sync settings: a switch, their texts apart, and Sync now on one line', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.setViewportSize({ width: 1024, height: 768 });
  const user = { id: 'u1', email: 'ada@example.com', first_name: 'Ada' };
  const profiles = [
    { id: 'p1', name: 'Studio PC', is_current: true, pending_shortcut_count: 0 },
    { id: 'p2', name: 'Laptop', is_current: false, pending_shortcut_count: 2 },
  ];
  await installFakeHost(
    page,
    audioHost({
      auth_get_session: user,
      auth_refresh_token: user,
      sync_get_state: { phase: 'idle', user_id: 'u1', enabled: true, last_synced_at: 1700000000000, current_profile_id: 'p1' },
      sync_list_profiles: profiles,
      sync_get_conflicts: [],
      sync_get_sound_statuses: {},
      sync_get_removed_shortcuts: [],
      sync_get_held_deletions: [],
    }),
  );
  await page.goto(`${env.url}/index.html`);
  await page.getByTestId('sync-status').click();
  const dialog = page.getByRole('dialog', { name: 'Cloud sync' });
  await dialog.getByText('Laptop').waitFor();
  const sw = dialog.getByRole('switch', { name: 'Sync' });
  assert.equal(await sw.isChecked(), true);
  const look = await sw.evaluate((el) => ({ appearance: getComputedStyle(el).appearance, width: el.getBoundingClientRect().width }));
  assert.deepEqual(look.appearance, 'none');
  assert.ok(look.width >= 32, `the switch is ${look.width} px wide`);
  // Words that sit side by side keep a gap.
  const gap = async (a, b) => (await rectOf(b)).left - (await rectOf(a)).right;
  assert.ok((await gap(dialog.locator('b', { hasText: 'Sync' }).first(), dialog.getByTestId('sync-phase'))) >= 4, 'Sync runs into its state');
  const row = dialog.locator('.line', { hasText: 'Laptop' });
  assert.ok((await gap(row.getByRole('button', { name: 'Rename' }), row.getByRole('button', { name: 'Delete' }))) >= 4, 'Rename runs into Delete');
  assert.deepEqual(await wrapped(page, 'app-sync-settings button'), []);
  await shot(page, 'sync-settings-1024x768');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('the tour’s last button is inside the visible dialog at 1024×768 and 800×600', async () => {
  for (const [width, height] of [
    [1024, 768],
    [800, 600],
  ]) {
    const { page, problems, context } = await openPage(env.browser);
    await page.setViewportSize({ width, height });
    await page.goto(`${env.url}/index.html?demo&onboarding`);
    await page.getByTestId('onboarding-skip').click();
    const finish = page.getByTestId('onboarding-finish');
    await finish.waitFor();
    await page.waitForTimeout(500);
    const dialog = await rectOf(page.getByTestId('welcome-dialog'));
    const button = await rectOf(finish);
    assert.ok(inside(button, dialog), `${width}×${height}: the button ${JSON.stringify(button)} is outside the dialog ${JSON.stringify(dialog)}`);
    assert.ok(inside(dialog, { left: 0, top: 0, right: width, bottom: height }), `${width}×${height}: the dialog leaves the window`);
    // Nothing covers it: it takes the click where it is shown.
    await page.getByTestId('welcome-reports-no').check();
    await finish.click({ trial: true });
    await shot(page, `onboarding-last-${width}x${height}`);
    assert.deepEqual(problems.errors, []);
    await context.close();
  }
});

test('host: without a report endpoint the privacy choice says reports are not available, and the tour ends without one', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost({ get_privacy_choices: { error_reports: null, welcome_version: 0, onboarding_version: 0 } }));
  await page.goto(`${env.url}/index.html`);
  await page.getByTestId('onboarding-skip').click();
  const dialog = page.getByTestId('welcome-dialog');
  await dialog.getByText('Error reports are not available in this build: nothing is sent.').waitFor();
  assert.equal(await dialog.getByTestId('welcome-reports-yes').count(), 0);
  await dialog.getByTestId('onboarding-finish').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'set_error_reports')).length, 0);
  assert.equal((await calls(page, 'complete_onboarding')).length, 1);
  // The settings row says so too, and cannot be turned on.
  await page.keyboard.press('Control+k');
  await page.getByTestId('palette').waitFor();
  await page.keyboard.type('error reports');
  const row = page.getByTestId('palette').getByText('Error reports are not available in this build: nothing is sent.');
  await row.waitFor();
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: a page error reaches crash reports with its stack frames and the debug ids of the packed scripts', async () => {
  const { page, context } = await openPage(env.browser);
  const dsn = 'https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/42';
  await installFakeHost(
    page,
    audioHost({ get_sentry_dsn: dsn, get_debug_mode: true, get_privacy_choices: { error_reports: true, welcome_version: 1, onboarding_version: 1 } }),
  );
  const envelopes = [];
  await page.route('https://o1.ingest.sentry.io/**', async (route) => {
    envelopes.push(route.request().postData());
    await route.fulfill({ status: 200, body: '{}' });
  });
  await page.goto(`${env.url}/index.html`);
  await page.getByTitle('Debug Console').click();
  await page.getByTitle('Send test error to Sentry').click();
  await waitFor(async () => envelopes.some((e) => e.includes('Sentry Test Error')), 'the error report');
  const event = JSON.parse(envelopes.find((e) => e.includes('Sentry Test Error')).split('\n')[2]);
  const frames = event.exception.values[0].stacktrace.frames;
  assert.ok(frames.length > 0);
  assert.ok(frames.every((f) => typeof f.filename === 'string' && f.lineno > 0 && f.colno > 0), JSON.stringify(frames));
  assert.ok(frames.some((f) => f.in_app));
  // Each script's id is the one written at its end.
  const ids = new Map(
    readdirSync(DIST)
      .filter((f) => f.endsWith('.js'))
      .map((f) => [f, /\/\/# debugId=([0-9a-f-]{36})\s*$/.exec(readFileSync(join(DIST, f), 'utf8'))?.[1]]),
  );
  assert.ok([...ids.values()].every(Boolean), 'a packed script without a debug id');
  const images = event.debug_meta.images;
  assert.ok(images.length > 0);
  for (const image of images) {
    const file = new URL(image.code_file).pathname.slice(1);
    assert.equal(image.debug_id, ids.get(file), file);
    // The build keeps the script's source map, unpacked, under the same id.
    assert.equal(JSON.parse(readFileSync(join(DIST, '..', 'sourcemaps', `${file}.map`), 'utf8')).debugId, image.debug_id);
    assert.ok(frames.some((f) => f.filename === image.code_file));
  }
  assert.equal(event.extra, undefined);
  await context.close();
});
