// Mixer panel, dock and command palette, in demo mode and against a scripted host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, useServer, waitFor } from './browser.mjs';
import { audioHost, calls, emit, installFakeHost } from './fake-host.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const env = useServer(DIST);

async function waitForFocus(page, testId) {
  await waitFor(async () => (await page.evaluate(() => document.activeElement?.dataset?.testid)) === testId, `focus on ${testId}`);
}

// Pixels of two screenshots of one size whose colours differ by more than `threshold` in a channel
// (anti-aliasing drawn another way differs by less), counted in a blank page of `context`.
async function differingPixels(context, a, b, threshold = 64) {
  const blank = await context.newPage();
  const count = await blank.evaluate(
    async ([a, b, t]) => {
      const pixels = async (png) => {
        const img = new Image();
        img.src = `data:image/png;base64,${png}`;
        await img.decode();
        const canvas = new OffscreenCanvas(img.width, img.height);
        const ctx = canvas.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return ctx.getImageData(0, 0, img.width, img.height).data;
      };
      const [p, q] = await Promise.all([pixels(a), pixels(b)]);
      let n = 0;
      for (let i = 0; i < p.length; i += 4) {
        if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > t) n++;
      }
      return n;
    },
    [a.toString('base64'), b.toString('base64'), threshold],
  );
  await blank.close();
  return count;
}

/** A screenshot once the page has stopped changing (the backdrop is drawn again after a resize). */
async function settledShot(page) {
  let shot = await page.screenshot({ animations: 'disabled' });
  for (let i = 0; i < 50; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const next = await page.screenshot({ animations: 'disabled' });
    if (next.equals(shot)) return shot;
    shot = next;
  }
  throw new Error('the page kept changing');
}

test('demo: the mixer opens from the dock and its faders follow the keys', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/index.html?demo`);
  await page.getByTestId('mixer-toggle').click();
  const panel = page.getByTestId('mixer-panel');
  await panel.waitFor();
  const mic = panel.getByRole('slider', { name: 'Mic volume' });
  // The panel puts the focus on the microphone fader.
  await waitFor(async () => (await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Mic volume', 'focus');
  const before = Number(await mic.getAttribute('aria-valuenow'));
  await page.keyboard.press('ArrowUp');
  await waitFor(async () => Number(await mic.getAttribute('aria-valuenow')) === before + 1, 'mic fader');
  const output = panel.getByRole('slider', { name: 'Output volume' });
  await output.focus();
  await page.keyboard.press('End');
  await waitFor(async () => (await output.getAttribute('aria-valuenow')) === '100', 'output at 100%');
  // Escape closes the mixer and gives the focus back to the chevron.
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Mixer');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('host: under the open mixer the board paints nothing, and no pixel of the window changes for it', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.setViewportSize({ width: 1024, height: 768 });
  const sounds = Object.fromEntries(
    ['Air Horn', 'Laugh Track', 'Drum Roll', 'Applause', 'Sad Trombone', 'Crickets'].map((name, i) => [
      `s${i}`,
      { id: `s${i}`, name, path: `/data/sounds/s${i}.wav`, volume: 1 },
    ]),
  );
  await installFakeHost(page, audioHost({ load_soundboard: { sounds } }));
  await page.goto(`${env.url}/index.html`);
  await page.getByText('Crickets').waitFor();
  await page.getByTestId('mixer-toggle').click();
  const panel = page.getByTestId('mixer-panel');
  await panel.waitFor();
  // The caret and the canvases are left out of both shots.
  await page.addStyleTag({ content: 'canvas { visibility: hidden !important; } * { caret-color: transparent !important; }' });
  const grid = page.locator('.tsn-grid');
  const clipPath = () => grid.evaluate((el) => el.style.clipPath);
  for (const size of [{ width: 1024, height: 768 }, { width: 900, height: 640 }]) {
    await page.setViewportSize(size);
    // The cut follows the panel, inside it, and is most of it.
    await waitFor(async () => {
      const share = await page.evaluate(() => {
        const g = document.querySelector('.tsn-grid');
        const o = g.getBoundingClientRect();
        const hole = [...g.style.clipPath.matchAll(/(-?[\d.]+)px (-?[\d.]+)px/g)]
          .slice(5)
          .map((m) => [Number(m[1]) + o.left, Number(m[2]) + o.top]);
        if (hole.length !== 5) return 0;
        const p = document.querySelector('.tsn-mixer-panel').getBoundingClientRect();
        const inside = hole.every(([x, y]) => x >= p.left && x <= p.right && y >= p.top && y <= p.bottom);
        return inside ? ((hole[2][0] - hole[0][0]) * (hole[2][1] - hole[0][1])) / (p.width * p.height) : -1;
      });
      assert.notEqual(share, -1, 'the hole leaves the panel');
      return share > 0.6;
    }, `the board cut under the panel at ${size.width}×${size.height}`);
    const cut = await settledShot(page);
    const path = await clipPath();
    await grid.evaluate((el) => (el.style.clipPath = ''));
    const whole = await page.screenshot({ animations: 'disabled' });
    await grid.evaluate((el, p) => (el.style.clipPath = p), path);
    assert.equal(await differingPixels(context, cut, whole), 0, `pixels the cut changed at ${size.width}×${size.height}`);
  }
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  await eventually(clipPath, '');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

test('host: a fader drag, a key and a device choice each send their command at once', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost());
  await page.goto(`${env.url}/index.html`);
  await page.getByTestId('mixer-toggle').click();
  const panel = page.getByTestId('mixer-panel');
  await panel.waitFor();
  const output = panel.getByRole('slider', { name: 'Output volume' });
  await waitFor(async () => (await output.getAttribute('aria-valuenow')) === '50', 'the saved output volume');
  await output.focus();
  await page.keyboard.press('ArrowRight');
  await waitFor(async () => (await calls(page, 'set_master_volume')).length === 1, 'set_master_volume');
  assert.deepEqual((await calls(page, 'set_master_volume'))[0].args, { volume: 0.51 });

  const box = await output.boundingBox();
  await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 2, box.y + box.height / 2, { steps: 3 });
  await page.mouse.up();
  const volumes = (await calls(page, 'set_master_volume')).map((c) => c.args.volume);
  assert.ok(volumes.length >= 3, `one command per move: ${volumes}`);
  assert.equal(volumes.at(-1), 1);

  await panel.getByTestId('mixer-preview').selectOption('hp');
  await waitFor(async () => (await calls(page, 'set_preview_device')).length === 1, 'set_preview_device');
  assert.deepEqual((await calls(page, 'set_preview_device'))[0].args, { deviceId: 'hp' });
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: the palette opens with Ctrl+K, finds a command and runs it', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost());
  await page.goto(`${env.url}/index.html`);
  await page.locator('app-mixer').waitFor();
  await page.keyboard.press('Control+k');
  const palette = page.getByTestId('palette');
  await palette.waitFor();
  await waitForFocus(page, 'palette-input');
  await page.keyboard.type('stop all');
  await eventually(() => palette.getByRole('option', { selected: true }).innerText(), '›\nStop all sounds');
  await page.keyboard.press('Enter');
  await palette.waitFor({ state: 'detached' });
  await waitFor(async () => (await calls(page, 'stop_all_sounds')).length === 1, 'stop_all_sounds');

  // The settings button opens the settings scope; Backspace on the empty field goes back to all.
  await page.getByTestId('open-settings').click();
  await palette.waitFor();
  await waitForFocus(page, 'palette-input');
  assert.equal(await page.getByTestId('palette-input').getAttribute('placeholder'), 'Theme, effects, hotkeys, sync…');
  await page.keyboard.press('Backspace');
  const input = page.getByTestId('palette-input');
  await waitFor(async () => (await input.getAttribute('placeholder')) === 'Search sounds or type a command…', 'scope all');
  await page.keyboard.press('Escape');
  await palette.waitFor({ state: 'detached' });
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('demo: the palette switches the visual effects with the arrow keys', async () => {
  const { page, context } = await openPage(env.browser);
  await page.goto(`${env.url}/index.html?demo`);
  await page.locator('app-mixer').waitFor();
  await page.getByTestId('open-settings').click();
  await waitForFocus(page, 'palette-input');
  await page.keyboard.type('visual');
  const row = page.getByTestId('palette').getByRole('option', { selected: true });
  await eventually(() => row.innerText(), /Visual effects\n, Auto/);
  // Typed text keeps the arrows for the caret until the user navigates; "visual" lists one row.
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.fx), 'balanced');
  await page.keyboard.press('ArrowDown');
  // From "auto" one step right is "max"; the announcement names the row and the option.
  await page.keyboard.press('ArrowRight');
  await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.fx)) === 'max', 'fx max');
  await waitFor(async () => (await page.getByTestId('palette').locator('[aria-live]').innerText()) === 'Visual effects: Max', 'announcement');
  await context.close();
});

test('host: the dock shows a lost microphone until the engine reports it back, and M mutes', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const running = { device: 'x', state: 'active', error: null };
  await installFakeHost(
    page,
    audioHost({
      get_audio_engine_status: { revision: 1, running: true, input: { device: 'USB Mic', state: 'lost', error: null }, output: running, monitoring: running },
    }),
  );
  await page.goto(`${env.url}/index.html`);
  const dock = page.getByTestId('dock');
  const alert = dock.getByRole('alert');
  await eventually(() => alert.innerText(), /Microphone disconnected\s*· USB Mic/);
  assert.equal(await dock.getByRole('button', { name: 'Mute microphone (M)' }).count(), 0);
  const banner = page.getByText('Microphone "USB Mic" is not available. Your voice is not being sent. It reconnects on its own when it is back.');
  await banner.waitFor();
  // A newer status brings the microphone back.
  await emit(page, 'audio-device-status', { revision: 2, running: true, input: running, output: running, monitoring: running });
  await alert.waitFor({ state: 'detached' });
  await banner.waitFor({ state: 'detached' });
  await page.evaluate(() => document.activeElement?.blur?.());
  await page.keyboard.press('m');
  await waitFor(async () => (await calls(page, 'set_mic_muted')).length === 1, 'set_mic_muted');
  assert.deepEqual((await calls(page, 'set_mic_muted'))[0].args, { muted: true });
  await page.getByText('Microphone muted').waitFor();
  await dock.getByRole('button', { name: 'Unmute microphone (M)' }).waitFor();
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: ON AIR pauses, and without an output it opens the mixer and asks for the devices', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost());
  await page.goto(`${env.url}/index.html`);
  const onAir = page.getByTestId('on-air');
  await eventually(() => onAir.getAttribute('aria-label'), 'On air: click to pause');
  await onAir.click();
  await page.getByText('Paused · nothing reaches the virtual mic').waitFor();
  await eventually(() => onAir.getAttribute('aria-label'), 'Paused: click to go live');
  await context.close();

  const second = await openPage(env.browser);
  const stopped = { device: null, state: 'inactive', error: null };
  await installFakeHost(
    second.page,
    audioHost({
      load_settings: { audio: { input_device_id: 'mic', output_device_id: '' } },
      get_audio_engine_status: { revision: 1, running: false, input: stopped, output: stopped, monitoring: stopped },
    }),
  );
  await second.page.goto(`${env.url}/index.html`);
  const paused = second.page.getByTestId('on-air');
  await eventually(() => paused.getAttribute('aria-label'), 'Paused: click to go live');
  await paused.click();
  await second.page.getByText('Choose a microphone and an output first').waitFor();
  await second.page.getByTestId('mixer-panel').waitFor();
  assert.equal((await calls(second.page, 'start_mixing')).length, 0);
  assert.ok((await calls(second.page, 'stop_mixing')).length >= 1);
  assert.deepEqual([...problems.errors, ...second.problems.errors], []);
  await second.context.close();
});

test('host: Escape closes a top-bar menu, then a panel menu, then the mixer, and only then stops the sounds', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost({ get_noise_suppression: 'off' }));
  await page.goto(`${env.url}/index.html`);
  await page.locator('app-mixer').waitFor();
  const stops = async () => (await calls(page, 'stop_all_sounds')).length;
  await page.getByTestId('import-menu').click();
  const importItem = page.getByRole('menuitem', { name: 'Import files…' });
  await importItem.waitFor();
  await page.keyboard.press('Escape');
  await importItem.waitFor({ state: 'detached' });
  await waitForFocus(page, 'import-menu');

  await page.getByTestId('mixer-toggle').click();
  const panel = page.getByTestId('mixer-panel');
  await panel.waitFor();
  // With noise suppression off the voice gate explains itself and sends nothing.
  const gate = panel.getByRole('button', { name: 'Voice gate' });
  assert.equal(await gate.getAttribute('aria-disabled'), 'true');
  await gate.click({ force: true });
  await eventually(() => panel.getByTestId('mixer-hint').innerText(), 'Requires Noise Suppression');
  await panel.getByRole('button', { name: /^Noise/ }).click();
  const menu = panel.getByRole('menu', { name: 'Noise suppression' });
  await menu.waitFor();
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await panel.isVisible(), true);
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  assert.equal(await stops(), 0);
  await page.keyboard.press('Escape');
  await waitFor(async () => (await stops()) === 1, 'stop_all_sounds');
  assert.equal((await calls(page, 'set_voice_gate')).length, 0);
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('demo: in the palette Shift+Enter auditions a sound and stays open; Ctrl+Enter opens its editor', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/index.html?demo`);
  await page.locator('app-mixer').waitFor();
  await page.keyboard.press('Control+k');
  const palette = page.getByTestId('palette');
  await waitForFocus(page, 'palette-input');
  await page.keyboard.type('air horn');
  await eventually(async () => (await palette.getByRole('option', { selected: true }).innerText()).includes('Air Horn'), true);
  await page.keyboard.press('Shift+Enter');
  await page.locator('.tsn-pad.is-previewing').first().waitFor();
  assert.equal(await palette.isVisible(), true);
  await page.keyboard.press('Control+Enter');
  await palette.waitFor({ state: 'detached' });
  await page.getByTestId('pad-editor').waitFor();
  assert.deepEqual(problems.errors, []);
  await context.close();
});

const FAILED_BENCHMARK = { affordable: false, meanUs: 4294967295, p99Us: 4294967295, worstUs: 4294967295 };

/** Opens the page, its mixer panel and the panel's noise menu; answers the menu. */
async function openNoiseMenu(page) {
  await page.goto(`${env.url}/index.html`);
  await page.getByTestId('mixer-toggle').click();
  const panel = page.getByTestId('mixer-panel');
  await panel.waitFor();
  await panel.getByRole('button', { name: /^Noise/ }).click();
  const menu = panel.getByRole('menu', { name: 'Noise suppression' });
  await menu.waitFor();
  return menu;
}

/** The noise menu once more, when a pick has closed it. */
async function openNoiseMenuAgain(page) {
  const panel = page.getByTestId('mixer-panel');
  const menu = panel.getByRole('menu', { name: 'Noise suppression' });
  // A pick closes it on the page's next render, which a busy machine draws late: a menu still
  // seen open then would close under the test.
  await menu.waitFor({ state: 'hidden' });
  await panel.getByRole('button', { name: /^Noise/ }).click();
  await menu.waitFor();
}

test('host: before either is picked, Advanced shows its measured cost and Maximum is not available in this build', async () => {
  const measured = { affordable: true, meanUs: 870, p99Us: 1300, worstUs: 2100 };
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(page, audioHost({ get_noise_benchmarks: { advanced: measured, maximum: FAILED_BENCHMARK } }));
  const menu = await openNoiseMenu(page);
  const advanced = menu.getByRole('menuitemradio', { name: /^Advanced/ });
  const maximum = menu.getByRole('menuitemradio', { name: /^Maximum/ });
  await eventually(async () => (await advanced.innerText()).includes('Measured here: 0.9 ms per 10 ms, 9% of a core'), true);
  assert.ok(!/not available|too heavy/i.test(await advanced.innerText()));
  await eventually(async () => (await maximum.innerText()).includes('Not available in this build'), true);
  // Each tag sits on one line of its own row, however narrow the menu.
  for (const tag of await menu.locator('.tsn-tag').all()) {
    assert.equal(await tag.evaluate((el) => el.getClientRects().length), 1, await tag.innerText());
  }
  assert.equal((await calls(page, 'set_noise_suppression')).length, 0);
  // Advanced can be picked: the choice goes to the host and the menu marks it.
  await advanced.click();
  await waitFor(async () => (await calls(page, 'set_noise_suppression')).length === 1, 'set_noise_suppression');
  assert.deepEqual((await calls(page, 'set_noise_suppression'))[0].args, { mode: 'advanced' });
  await openNoiseMenuAgain(page);
  await eventually(() => advanced.getAttribute('aria-checked'), 'true');
  assert.equal(await maximum.getAttribute('aria-checked'), 'false');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: Advanced and Maximum without their model say they are not available in this build, with no timing', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(
    page,
    audioHost({
      get_noise_benchmarks: { advanced: FAILED_BENCHMARK, maximum: FAILED_BENCHMARK },
      set_noise_suppression: { error: 'not_available: Maximum is not available in this build' },
    }),
  );
  const menu = await openNoiseMenu(page);
  for (const label of ['Advanced', 'Maximum']) {
    const item = menu.getByRole('menuitemradio', { name: new RegExp(`^${label}`) });
    await eventually(async () => (await item.innerText()).includes('Not available in this build'), true);
    const text = await item.innerText();
    assert.ok(!/too heavy/i.test(text), text);
  }
  const starts = (await calls(page, 'start_mixing')).length;
  await menu.getByRole('menuitemradio', { name: /^Maximum/ }).click();
  const notice = page.getByText('Maximum is not available in this build, so it stays on Standard.');
  await notice.waitFor();
  assert.ok(!/\d/.test(await notice.innerText()));
  assert.equal((await calls(page, 'set_noise_suppression')).length, 1);
  assert.equal((await calls(page, 'start_mixing')).length, starts);
  assert.deepEqual(problems.errors, []);
  await context.close();
});
