// The web import dialog in demo mode, and the sync screens against a scripted host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useServer } from './browser.mjs';
import { audioHost, calls, emit, installFakeHost } from './fake-host.mjs';

const DIST = process.env.TSN_FRONTEND_DIST || new URL('../dist/tessarindo/browser', import.meta.url).pathname;
const env = useServer(DIST);

async function waitFor(check, what) {
  for (let i = 0; i < 120; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('demo: the web import searches all sources and imports a result', async () => {
  const { page, problems, context } = await openPage(env.browser);
  await page.goto(`${env.url}/index.html?demo`);
  await page.getByTestId('import-menu').click();
  await page.getByRole('menuitem', { name: 'Import from the web…' }).click();
  const input = page.getByTestId('web-import-input');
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
