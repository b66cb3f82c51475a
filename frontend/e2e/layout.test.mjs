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

test('at 1024×768 and down to the 600×480 of a tiled window nothing in the dock wraps or leaves the window, with the ribbon or with the lost-device alert', async () => {
  for (const [width, height] of [[1024, 768], [640, 1024], [600, 480]]) {
    const size = `${width}x${height}`;
    const { page, problems, context } = await openPage(env.browser);
    await page.setViewportSize({ width, height });
    const running = { device: 'x', state: 'running', error: null };
    await installFakeHost(page, audioHost({ load_settings: { audio: { input_device_id: 'mic', output_device_id: 'cable', master_volume: 0.5 } } }));
    await page.goto(`${env.url}/index.html`);
    const dock = page.getByTestId('dock');
    const view = { left: 0, top: 0, right: width, bottom: height };
    // Each control of the dock and the alert's texts whole inside the dock and the window, and none on another.
    const outside = async () => {
      const bar = await rectOf(dock);
      const parts = await dock.locator('button, [role="alert"] > *:not(button)').evaluateAll((els) =>
        els.map((el) => ({ what: el.textContent.trim().slice(0, 24), ...el.getBoundingClientRect().toJSON() })).filter((b) => b.width > 0));
      const at = (b) => `${b.what} at ${Math.round(b.left)}..${Math.round(b.right)}`;
      const faults = parts.filter((b) => !inside(b, view) || !inside(b, bar)).map((b) => `${at(b)} leaves the dock or the window`);
      for (const [i, a] of parts.entries())
        for (const b of parts.slice(i + 1))
          if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) faults.push(`${at(a)} lies on ${at(b)}`);
      return faults;
    };
    await dock.getByRole('button', { name: 'On air: click to pause' }).waitFor();
    await eventually(() => dock.locator('button[title^="Output: "]').getAttribute('title'), 'Output: CABLE Input');
    assert.deepEqual(await wrapped(page, '[data-testid="dock"]'), [], size);
    const bar = await rectOf(dock);
    assert.ok(bar.height < 60, `${size}: the dock is ${bar.height} px tall`);
    assert.deepEqual(await outside(), [], size);
    await shot(page, `dock-${size}`);

    await emit(page, 'audio-device-status', {
      revision: 5,
      running: true,
      input: running,
      output: { device: 'A virtual cable with a rather long name', state: 'lost', error: null },
      monitoring: running,
    });
    await dock.getByRole('alert').waitFor();
    assert.deepEqual(await wrapped(page, '[data-testid="dock"]'), [], size);
    const alert = await rectOf(dock.getByRole('alert'));
    assert.ok(alert.height < 40, `${size}: the alert is ${alert.height} px tall`);
    assert.ok(inside(await rectOf(dock), view), `${size}: the dock fits the window`);
    assert.deepEqual(await outside(), [], `${size}, a device lost`);
    await shot(page, `dock-lost-${size}`);
    assert.deepEqual(problems.errors, []);
    await context.close();
  }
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

/** A board of three pads, one with a long shortcut and a name of one word, in a theme. */
async function longKeyBoard(browser, theme, width = 1280, height = 800) {
  const opened = await openPage(browser);
  await opened.page.setViewportSize({ width, height });
  await opened.page.addInitScript((t) => localStorage.setItem('tessarindo.ui-preferences', JSON.stringify({ theme: t })), theme);
  const sound = (id, name, hotkey, order) => ({ id, name, path: `/data/sounds/${id}.wav`, duration: 1.5, volume: 1, speed: 1, folderIds: [], order, hotkey });
  await installFakeHost(
    opened.page,
    audioHost({
      load_soundboard: {
        sounds: {
          a: sound('a', 'tone440', 'Ctrl+Alt+K', 1024),
          b: sound('b', 'Sad Trombone Extended Remix', 'Ctrl+Shift+F12', 2048),
          c: sound('c', 'Ding', 'K', 3072),
        },
      },
      get_waveform: [10, 200, 90, 30, 120, 60],
    }),
  );
  await opened.page.goto(`${env.url}/index.html`);
  await opened.page.locator('app-soundboard [data-pad-id="c"]').waitFor();
  await opened.page.waitForTimeout(700);
  return opened;
}

/** Shortcut and name of each pad: clipped (by their own box or by the pad) or not. */
const padTexts = (page) =>
  page.locator('app-soundboard [data-pad-id] .tsn-pad').evaluateAll((pads) =>
    pads.map((pad) => {
      const box = pad.getBoundingClientRect();
      const key = pad.querySelector('[data-tsn-key]');
      const name = pad.querySelector('[data-testid="pad-name"]');
      const clipped = (el) => {
        if (!el) return false;
        const r = el.getBoundingClientRect();
        const outside = r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
        return outside || el.scrollWidth > el.clientWidth + 1;
      };
      return { id: pad.parentElement.dataset.padId, key: key?.textContent.trim(), keyClipped: clipped(key), nameClipped: clipped(name) };
    }),
  );

/** Whether a visible shortcut text lies under a pad's ▶/⋯ buttons. */
const keyUnderActions = (page, id) =>
  page.locator(`app-soundboard [data-pad-id="${id}"] .tsn-pad`).evaluate((pad) => {
    const key = pad.querySelector('[data-tsn-key]');
    if (!key || getComputedStyle(key).visibility === 'hidden' || getComputedStyle(key).display === 'none') return false;
    const k = key.getBoundingClientRect();
    return [...pad.querySelectorAll('.tsn-pad-action')].some((b) => {
      const r = b.getBoundingClientRect();
      return getComputedStyle(b.parentElement).opacity !== '0' && r.left < k.right && k.left < r.right && r.top < k.bottom && k.top < r.bottom;
    });
  });

test('every skin: a long shortcut and a one-word name fit their pad, and the ▶/⋯ buttons cover no shortcut', async () => {
  for (const theme of ['aurora', 'console', 'k7', 'on-air', 'matrix', 'playlist', 'index']) {
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      const { page, problems, context } = await longKeyBoard(env.browser, theme, width, height);
      const texts = await padTexts(page);
      assert.equal(texts.length, 3, theme);
      for (const t of texts) {
        assert.equal(t.keyClipped, false, `${theme} ${width}: the shortcut ${t.key} of pad ${t.id} is cut`);
        assert.equal(t.nameClipped, false, `${theme} ${width}: the name of pad ${t.id} is cut`);
      }
      for (const id of ['a', 'b']) {
        await page.locator(`app-soundboard [data-pad-id="${id}"] .tsn-pad-hit`).hover();
        await page.waitForTimeout(250);
        assert.equal(await keyUnderActions(page, id), false, `${theme} ${width}: the buttons of pad ${id} lie on its shortcut`);
      }
      if (width === 1280) await shot(page, `skin-${theme}-long-keys`);
      assert.deepEqual(problems.errors, []);
      await context.close();
    }
  }
});

test('the import sum-up and the question about pictures do not lie on each other', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.setViewportSize({ width: 1024, height: 768 });
  const imported = (n) => ({ hash: `h${n}`, name: `sound${n}`, path: `/data/sounds/h${n}.wav`, duration: 2 });
  await installFakeHost(
    page,
    audioHost({
      'plugin:dialog|open': ['/m/a.wav', '/m/b.wav', '/m/c.wav', '/m/d.wav', '/m/e.wav', '/m/bad.pdf'],
      import_and_normalize_sound: { sequence: [imported(1), imported(2), imported(3), imported(4), imported(5), { error: 'Failed to decode audio: Invalid data found when processing input' }] },
    }),
  );
  await page.goto(`${env.url}/index.html`);
  await page.getByTestId('import-menu').click();
  await page.getByRole('menuitem', { name: 'Import files…' }).click();
  const ask = page.getByRole('dialog', { name: 'Images for the imported sounds' });
  await ask.waitFor();
  const created = page.getByTestId('island-notification').filter({ hasText: '5 pads created' });
  const failed = page.getByTestId('island-notification').filter({ hasText: '1 file could not be imported · bad.pdf: not a sound file that can be read' });
  await created.waitFor();
  await failed.waitFor();
  const q = await rectOf(ask);
  for (const toast of [created, failed]) {
    const t = await rectOf(toast);
    const overlap = t.left < q.right && q.left < t.right && t.top < q.bottom && q.top < t.bottom;
    assert.equal(overlap, false, `a toast at ${JSON.stringify(t)} lies on the question at ${JSON.stringify(q)}`);
  }
  await shot(page, 'import-prompt-1024x768');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('the mixer panel shows whole device names', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.setViewportSize({ width: 1280, height: 800 });
  await installFakeHost(
    page,
    audioHost({
      get_input_devices: { success: true, data: [{ id: 'mic', name: 'USB Microphone', device_type: 'InputPhysical', is_default: false, is_virtual: false }] },
      get_audio_devices: { success: true, data: [{ id: 'mic', name: 'USB Microphone', device_type: 'InputPhysical', is_default: false, is_virtual: false }] },
    }),
  );
  await page.goto(`${env.url}/index.html`);
  await page.getByTestId('mixer-toggle').click();
  const titles = page.getByTestId('mixer-panel').locator('.tsn-node-title small');
  await eventually(() => titles.first().textContent(), 'USB Microphone');
  const cut = await titles.evaluateAll((els) =>
    els.filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1).map((el) => el.textContent),
  );
  assert.deepEqual(cut, []);
  await shot(page, 'mixer-devices-1280x800');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('notifications keep clear of the open mixer panel, its controls and its key hints', async () => {
  for (const [width, height] of [
    [1024, 768],
    [800, 600],
  ]) {
    const { page, problems, context } = await openPage(env.browser);
    await page.setViewportSize({ width, height });
    const sound = { id: 'a', name: 'tone440', path: '/data/sounds/a.wav', duration: 1.5, volume: 1, speed: 1, folderIds: [], order: 1024 };
    await installFakeHost(
      page,
      audioHost({ load_soundboard: { sounds: { a: sound } }, get_privacy_choices: { error_reports: null, welcome_version: 0, onboarding_version: 0 } }),
    );
    await page.goto(`${env.url}/index.html`);
    await page.getByTestId('onboarding-skip').click();
    await page.getByTestId('onboarding-finish').click();
    const toasts = page.getByTestId('island-notification');
    // The notifications once they stand still.
    const shown = async () => {
      let boxes;
      await waitFor(async () => {
        boxes = await toasts.evaluateAll((els) =>
          els.some((el) => el.getAnimations().length) ? null : els.map((el) => ({ text: el.textContent.trim(), ...el.getBoundingClientRect().toJSON() })),
        );
        return boxes;
      }, 'the notifications to stand still');
      return boxes;
    };
    await toasts.filter({ hasText: "You're all set" }).waitFor();
    await page.getByTestId('mixer-toggle').click();
    const panel = page.getByTestId('mixer-panel');
    await panel.waitFor();
    await page.waitForTimeout(400);
    // The panel's box, its controls and its texts.
    const parts = () =>
      panel.evaluate((p) =>
        [p, ...p.querySelectorAll('button, select, input, [role="slider"], .tsn-footer, [data-testid="mixer-hint"]')].map((el) => ({
          what: (el.getAttribute('aria-label') || el.textContent.trim()).slice(0, 30),
          ...el.getBoundingClientRect().toJSON(),
        })),
      );
    const before = await parts();
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const clear = (boxes, when) => {
      for (const t of boxes) {
        assert.ok(inside(t, { left: 0, top: 0, right: width, bottom: height }), `${width}×${height} ${when}: "${t.text}" leaves the window`);
        for (const c of before) assert.ok(!overlap(t, c), `${width}×${height} ${when}: "${t.text}" at ${JSON.stringify(t)} lies on ${c.what} at ${JSON.stringify(c)}`);
      }
    };
    const open = await shown();
    assert.deepEqual(open.map((t) => t.text), ["👋You're all set×"]);
    clear(open, 'with the panel opened');
    // A notice while the panel is open takes the one place; the panel stays where it is.
    await page.keyboard.press('m');
    const only = async (text) => {
      const now = await shown();
      return now.length === 1 && now[0].text === text ? now : null;
    };
    let muted;
    await waitFor(async () => (muted = await only('🔇Microphone muted×')), 'the mute notice alone');
    clear(muted, 'after M');
    const box = ({ what, ...r }) => r;
    assert.deepEqual((await parts()).map(box), before.map(box), `${width}×${height}: the panel moved when a notice came`);
    await shot(page, `mixer-notices-${width}x${height}`);
    // The one that waited comes back with the panel closed.
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await toasts.filter({ hasText: "You're all set" }).waitFor();
    assert.deepEqual(problems.errors, []);
    await context.close();
  }
});
