// The web import dialog in demo mode, and the sync screens against a scripted host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, useServer, waitFor } from './browser.mjs';
import { answerWith, audioHost, calls, device, emit, installFakeHost, release } from './fake-host.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const env = useServer(DIST);

/** Opens the web import dialog from the top bar's import menu and answers its input. */
async function openWebImport(page, query) {
  await page.goto(`${env.url}/index.html${query}`);
  await page.getByTestId('import-menu').click();
  await page.getByRole('menuitem', { name: 'Import from the web…' }).click();
  return page.getByTestId('web-import-input');
}

test('demo: the web import searches all sources and imports a result', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const input = await openWebImport(page, '?demo');
  await input.waitFor();
  // One character searches nothing.
  await input.fill('a');
  await page.waitForTimeout(500);
  assert.equal(await page.getByRole('group', { name: 'Sources' }).count(), 0);
  await input.fill('air horn');
  const rows = page.locator('app-web-result-row');
  await waitFor(async () => (await rows.count()) > 3, 'results from every source');
  const chips = await page.getByRole('group', { name: 'Sources' }).innerText();
  assert.match(chips, /All \d+/);
  assert.match(chips, /YouTube \d+/);
  assert.match(chips, /Freesound \d+/);
  // Arrow keys move the active row; Enter imports it.
  await input.press('ArrowDown');
  await waitFor(async () => (await rows.nth(1).getAttribute('aria-selected')) === 'true', 'second row active');
  await input.press('Enter');
  await page.getByText('Downloading audio…').waitFor();
  await input.waitFor({ state: 'detached' });
  await page.getByText(/” added$/).waitFor();
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('demo: a long link opens the trimmer, whose handles, fields and reset shape the imported part', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const input = await openWebImport(page, '?demo');
  await input.fill('example.com/long-clip.mp3');
  await input.press('Enter');
  const trimmer = page.locator('app-audio-trimmer');
  await trimmer.waitFor({ timeout: 10_000 });
  const importButton = page.getByRole('button', { name: 'Import Sound' });
  // The first 300 seconds are chosen, over the drawn waveform.
  await eventually(() => trimmer.getByTestId('trim-end').inputValue(), '300');
  await waitFor(async () => ((await trimmer.locator('app-waveform path').getAttribute('d')) ?? '').length > 10, 'waveform');
  assert.match(await trimmer.innerText(), /5:00\.0/);
  // The end handle dragged by keys to the very start leaves too short a part.
  await trimmer.getByRole('slider', { name: 'Trim end' }).focus();
  await page.keyboard.press('Home');
  await page.getByText('Pick a part between 0.5 seconds and 5 minutes.').waitFor();
  assert.equal(await importButton.isDisabled(), true);
  await trimmer.getByRole('button', { name: 'Reset' }).click();
  await waitFor(async () => !(await importButton.isDisabled()), 'a valid part again');
  // A typed start keeps half a second before the end.
  await trimmer.getByTestId('trim-start').fill('299.9');
  await trimmer.getByTestId('trim-start').press('Tab');
  await eventually(() => trimmer.getByTestId('trim-start').inputValue(), '299.5');
  await page.getByLabel('Sound name').fill('');
  await importButton.click();
  await page.getByText('“Demo link” added').waitFor();
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.consoleErrors, []);
  await context.close();
});

const conflict = {
  kind: 'sound',
  key: 's1',
  name: 'Air horn',
  local: { name: 'air.mp3', volume: 0.5 },
  cloud: { name: 'air.mp3', volume: 0.8 },
};
const signedIn = {
  phase: 'idle',
  user_id: 'u1',
  enabled: true,
  conflict_count: 1,
  not_synced_count: 2,
  last_synced_at: 1700000000000,
};

test('host: sync status, the conflict dialog and a resolution', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(
    page,
    audioHost({
      auth_get_session: { id: 'u1', email: 'ada@example.com', first_name: 'Ada' },
      auth_refresh_token: { id: 'u1', email: 'ada@example.com', first_name: 'Ada' },
      sync_get_state: signedIn,
      sync_get_conflicts: [conflict],
      sync_list_profiles: [],
      sync_get_sound_statuses: {},
      sync_get_removed_shortcuts: [],
      sync_get_held_deletions: [],
    }),
  );
  await page.goto(`${env.url}/index.html`);
  const status = page.getByTestId('sync-status');
  await waitFor(async () => (await status.innerText()).trim() === '2 not synced', 'status label');
  await page.getByTitle('1 sync conflicts to resolve').click();
  const dialog = page.getByRole('dialog', { name: 'Sync conflicts' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Volume\s+50%\s+80%/);
  await dialog.getByRole('button', { name: 'Cloud' }).first().click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'sync_resolve_conflict'))[0].args, { kind: 'sound', key: 's1', choice: 'cloud' });

  // Held deletions arrive by event and must be answered.
  await emit(page, 'sync-deletions-held', [
    { kind: 'sound', key: 'a', name: 'A' },
    { kind: 'folder', key: 'f', name: 'F' },
  ]);
  const held = page.getByRole('dialog', { name: 'Delete 1 sound and 1 folder from all your machines?' });
  await held.waitFor();
  await held.getByRole('button', { name: 'Restore them here' }).click();
  await held.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'sync_restore_deletions')).length, 1);
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('demo: the onboarding walks through its four steps', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/index.html?demo&onboarding`);
  const dialog = page.getByTestId('welcome-dialog');
  await dialog.waitFor();
  const heading = async () => page.evaluate(() => document.activeElement?.getAttribute('data-step-heading'));
  await waitFor(async () => (await heading()) === 'hello', 'hello');
  await page.getByTestId('onboarding-next').click();
  await waitFor(async () => (await heading()) === 'cable', 'cable');
  await page.getByTestId('onboarding-cable-status').getByText(/found and ready/).waitFor();
  await page.getByTestId('onboarding-next').click();
  await waitFor(async () => (await heading()) === 'style', 'style');
  await page.getByTestId('onboarding-back').click();
  await waitFor(async () => (await heading()) === 'cable', 'back to cable');
  await page.getByTestId('onboarding-skip').click();
  // Skipping with no answer goes to the question.
  await waitFor(async () => (await heading()) === 'first', 'first');
  const finish = page.getByTestId('onboarding-finish');
  assert.equal(await finish.isDisabled(), true);
  // 1 fires while a radio button has the focus.
  await page.getByTestId('welcome-reports-no').check();
  await page.keyboard.press('1');
  await dialog.getByText('Welcome to Tessarindo ✨').waitFor();
  await finish.click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: the account dialog leads to the danger zone, which needs the typed address', async () => {
  const { page, context } = await openPage(env.browser);
  const user = { id: 'u1', email: 'ada@example.com', first_name: 'Ada' };
  await installFakeHost(
    page,
    audioHost({
      auth_get_session: user,
      auth_refresh_token: user,
      sync_get_state: { phase: 'idle', user_id: 'u1', enabled: false, last_synced_at: null },
      sync_delete_account: { error: { code: 'offline', teams: [] } },
    }),
  );
  await page.goto(`${env.url}/index.html`);
  await page.getByRole('button', { name: 'Account: Ada' }).click();
  await page.getByRole('menuitem', { name: 'Account…' }).click();
  const account = page.getByRole('dialog', { name: 'Account' });
  await account.getByText('ada@example.com').waitFor();
  await account.getByRole('button', { name: 'Danger zone…' }).click();
  const zone = page.getByRole('dialog', { name: 'Danger zone' });
  await zone.getByRole('button', { name: 'Delete my account' }).click();
  const confirm = zone.getByRole('button', { name: 'Delete account' });
  assert.equal(await confirm.isDisabled(), true);
  await zone.getByTestId('danger-email').fill('  ADA@example.com ');
  await waitFor(async () => !(await confirm.isDisabled()), 'enabled after a matching address');
  await confirm.click();
  await zone.getByText('The Tessarindo cloud cannot be reached. Nothing was deleted. Try again later.').waitFor();
  await context.close();
});

test('host: turning sync on for the first time asks for consent, and Cancel leaves it off', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const user = { id: 'u1', email: 'ada@example.com', first_name: 'Ada' };
  const off = { phase: 'disabled', user_id: 'u1', enabled: false, last_synced_at: null };
  await installFakeHost(
    page,
    audioHost({
      auth_get_session: user,
      auth_refresh_token: user,
      sync_get_state: off,
      sync_set_enabled: { ...off, phase: 'idle', enabled: true },
      sync_list_profiles: [],
      sync_get_conflicts: [],
      sync_get_sound_statuses: {},
      sync_get_removed_shortcuts: [],
      sync_get_held_deletions: [],
    }),
  );
  await page.goto(`${env.url}/index.html`);
  await eventually(async () => (await page.getByTestId('sync-status').innerText()).trim(), 'Sync is off');
  await page.getByTestId('sync-status').click();
  const dialog = page.getByRole('dialog', { name: 'Cloud sync' });
  const consent = dialog.getByText('Turn on cloud sync?');
  await dialog.getByTestId('sync-switch').click();
  await consent.waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await consent.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'sync_set_enabled')).length, 0);
  await dialog.getByTestId('sync-switch').click();
  await dialog.getByRole('button', { name: 'Turn on and upload' }).click();
  await consent.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'sync_set_enabled')).map((c) => c.args), [{ enabled: true }]);
  await waitFor(async () => (await dialog.getByTestId('sync-switch').isChecked()) === true, 'sync on');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: the web import asks to sign in for searches, still takes links, and refuses a sound already held', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(
    page,
    audioHost({
      load_soundboard: { sounds: { h1: { id: 'h1', name: 'Air', path: '/data/sounds/h1.wav', volume: 1 } } },
      youtube_search: { error: 'sign_in_required' },
      web_sounds_search: { error: 'sign_in_required' },
      web_download: { temp_path: '/tmp/imports/a.mp3', title: 'Air', duration: 3, source_key: 'link:x', video_id: null },
      youtube_trim_and_import: { hash: 'h1', name: 'Air', path: '/data/sounds/h1.wav', duration: 3 },
    }),
  );
  const input = await openWebImport(page, '');
  await input.fill('air horn');
  const signIn = page.getByRole('dialog', { name: 'Import from the web' }).getByRole('button', { name: 'Sign in', exact: true });
  await signIn.waitFor();
  // Over another modal dialog the palette keys do nothing.
  await page.keyboard.press('Control+k');
  await page.waitForTimeout(200);
  assert.equal(await page.getByTestId('palette').count(), 0);
  await input.fill('example.com/a.mp3');
  await input.press('Enter');
  await page.getByRole('alert').getByText('This sound is already in your library').waitFor();
  assert.deepEqual((await calls(page, 'web_download'))[0].args.request, { kind: 'link', url: 'example.com/a.mp3' });
  await input.fill('air horn');
  await signIn.click();
  await page.getByRole('dialog', { name: 'Account' }).getByRole('button', { name: 'Continue with Google' }).waitFor();
  assert.equal(await input.count(), 0);
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: offline, the web import keeps its search and the pasted link, and says why the tools are missing', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const offline = 'Failed to download the yt-dlp checksums: Could not resolve host: github.com';
  await installFakeHost(
    page,
    audioHost({
      check_binaries_status: { ytdlp_installed: false, ffmpeg_installed: false, deno_installed: false, all_installed: false },
      install_binaries: { error: offline },
      youtube_search: { error: 'yt-dlp is not installed. Please install binaries first.' },
      web_sounds_search: { error: 'Could not resolve host: api.example.test' },
    }),
  );
  await page.goto(`${env.url}/index.html`);
  await page.locator('app-soundboard').waitFor();
  // A link pasted on the board opens the dialog with the link, not a wall.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'https://www.youtube.com/watch?v=dQw4w9WgXcQ');
    document.body.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data }));
  });
  const dialog = page.getByRole('dialog', { name: 'Import from the web' });
  const problem = dialog.getByTestId('web-import-tools-problem');
  await problem.waitFor();
  assert.match(await problem.innerText(), /^Installation failed: there is no network connection, so the download tools could not be downloaded\. Links and YouTube need them\.\s*Retry$/);
  const input = dialog.getByTestId('web-import-input');
  assert.equal(await input.inputValue(), 'https://www.youtube.com/watch?v=dQw4w9WgXcQ');
  await dialog.getByRole('option', { name: /Import this link/ }).waitFor();
  // Searching still runs, and says plainly what is missing.
  await input.fill('air horn');
  await dialog.getByText(/^(You seem to be offline\.|The download tools are not installed, and links and YouTube need them\.)$/).first().waitFor();
  // Retry installs again and lands on the same search with the line.
  await dialog.getByRole('button', { name: 'Retry' }).click();
  await waitFor(async () => (await calls(page, 'install_binaries')).length === 2, 'second install');
  await problem.waitFor();
  // On a busy machine the problem line can show again before the field does.
  await eventually(() => dialog.getByTestId('web-import-input').count(), 1);
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: banners for a damaged store and for shortcuts that sync removed', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const removed = [{ profile_id: 'p1', sound_id: 'gone', shortcut: 'Ctrl+A', reason: 'already_used' }];
  await installFakeHost(
    page,
    audioHost({
      store_get_health: [{ store: 'settings.json', health: 'damaged' }, { store: 'soundboard.json', health: 'healthy' }],
      sync_get_removed_shortcuts: removed,
    }),
  );
  await page.goto(`${env.url}/index.html`);
  const damaged = page.getByText('The file with your settings is damaged and has no usable backup.', { exact: false });
  await damaged.waitFor();
  await page.getByRole('button', { name: 'Start over' }).click();
  await page.getByRole('button', { name: 'Yes, start over' }).click();
  await waitFor(async () => (await calls(page, 'store_reset_damaged')).length === 1, 'store_reset_damaged');
  assert.deepEqual((await calls(page, 'store_reset_damaged'))[0].args, { store: 'settings.json' });

  await emit(page, 'sync-shortcuts-removed', removed);
  const line = page.getByText('Ctrl+A on a sound not on this computer yet: Another sound in this profile already uses it.');
  await line.waitFor();
  await page.getByText('Shortcuts removed from this profile').locator('..').getByRole('button', { name: 'Dismiss' }).click();
  await line.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'sync_dismiss_removed_shortcuts')).length, 1);
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: closing the web import at the trimmer removes the download and cleans the previews', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await installFakeHost(
    page,
    audioHost({
      web_download: { temp_path: '/tmp/imports/long.m4a', title: 'Long one', duration: 420, source_key: 'link:x', video_id: null },
      get_waveform: [10, 200, 90, 30],
    }),
  );
  const input = await openWebImport(page, '');
  await input.fill('example.com/long.m4a');
  await input.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Import from the web' });
  await dialog.locator('app-audio-trimmer').waitFor();
  await waitFor(async () => (await calls(page, 'get_waveform')).length === 1, 'waveform of the download');
  assert.equal((await calls(page, 'get_waveform'))[0].args.path, '/tmp/imports/long.m4a');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  await waitFor(async () => (await calls(page, 'youtube_cancel')).length === 1, 'temp file removed');
  assert.deepEqual((await calls(page, 'youtube_cancel'))[0].args, { tempPath: '/tmp/imports/long.m4a' });
  await waitFor(async () => (await calls(page, 'web_import_cleanup')).length >= 1, 'previews cleaned');
  assert.deepEqual(problems.errors, []);
  await context.close();
});

test('host: on Linux the onboarding creates the cable, shows its progress and a failure, and picks it as the output', async () => {
  const { page, problems, context } = await openPage(env.browser);
  const cable = device('tessarindo_cable', 'CABLE Input', 'OutputVirtual', { is_virtual: true });
  await installFakeHost(
    page,
    audioHost({
      load_settings: { audio: { input_device_id: 'mic', output_device_id: null, master_volume: 0.5 } },
      get_virtual_outputs_by_priority: { success: true, data: [] },
      check_vb_cable_installed: { installed: false, device_name: null },
      download_and_install_vb_cable: { hold: true },
    }),
  );
  await page.goto(`${env.url}/index.html`);
  const dialog = page.getByTestId('welcome-dialog');
  await dialog.waitFor();
  const status = page.getByTestId('onboarding-cable-status');
  await status.getByText('No virtual cable found').waitFor();
  await page.getByTestId('onboarding-cable-install').click();
  await status.getByText('Creating the virtual cable...').waitFor();
  await status.getByText('No administrator permission is needed').waitFor();
  await waitFor(async () => (await calls(page, 'download_and_install_vb_cable')).length === 1, 'the install command');
  await release(page, 'download_and_install_vb_cable', { error: 'Failed to load the virtual cable: Failure: Module initialization failed' });
  await status.getByText('Installation Failed').waitFor();
  await status.getByText('Failed to load the virtual cable: Failure: Module initialization failed').waitFor();

  // The retry succeeds; the server now lists the cable.
  await status.getByRole('button', { name: 'Retry' }).click();
  await waitFor(async () => (await calls(page, 'download_and_install_vb_cable')).length === 2, 'the second install');
  await answerWith(page, {
    get_virtual_outputs_by_priority: { success: true, data: [cable] },
    check_vb_cable_installed: { installed: true, device_name: 'CABLE Input' },
  });
  await release(page, 'download_and_install_vb_cable', { ok: null });
  await status.getByText('✓ CABLE Input found and ready. In Discord, pick “CABLE Output” as your microphone.').waitFor();
  await waitFor(
    async () => (await calls(page, 'set_output_device')).some((c) => c.args.deviceId === 'tessarindo_cable'),
    'the cable picked as the output',
  );
  assert.equal(await page.getByTestId('onboarding-output').inputValue(), 'tessarindo_cable');
  assert.deepEqual(problems.errors, []);
  await context.close();
});
