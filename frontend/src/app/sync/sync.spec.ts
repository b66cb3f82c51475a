import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, libraryProviders, settle } from '../library/fake-backend';
import { INITIAL_SYNC_STATE, SyncService, syncTimers } from './sync.service';
import { SoundboardService } from '../library/soundboard.service';
import { accountActionText, copySummary, describeConflict, heldDeletionQuestion } from './sync-texts';

const signedIn = { ...INITIAL_SYNC_STATE, phase: 'idle', user_id: 'u1', enabled: true };

function setup(fake = new FakeBackend()) {
  Object.assign(fake.answers, {
    sync_get_state: () => ({ ...INITIAL_SYNC_STATE }),
    sync_get_data_generation: () => 0,
    sync_get_conflicts: () => [],
    sync_get_sound_statuses: () => ({}),
    sync_list_profiles: () => [],
    sync_get_removed_shortcuts: () => [],
    sync_get_held_deletions: () => [],
  });
  TestBed.configureTestingModule({ providers: libraryProviders(fake) });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  return { fake, sync: TestBed.inject(SyncService) };
}

afterEach(() => vi.useRealTimers());

describe('reloads after sync wrote the files', () => {
  it('merges two requests that arrive during a round into one further round', async () => {
    const fake = new FakeBackend();
    const { sync } = setup(fake);
    await TestBed.inject(SoundboardService).ready();
    const gate = deferred<unknown>();
    let reads = 0;
    fake.answers['sync_get_data_generation'] = () => (reads++ === 0 ? gate.promise : 7);
    sync.queueReload({ sounds: false, folders: false, settings: false, generation: 1 });
    sync.queueReload({ sounds: true, folders: false, settings: false, generation: 5 });
    sync.queueReload({ sounds: false, folders: true, settings: false, generation: 7 });
    gate.resolve(1);
    await settle(60);
    expect(fake.named('sync_ack_data_reload')).toEqual([{ generation: 7, sounds: true, folders: true }]);
  });

  it('acknowledges the generation of the request when the current one cannot be read', async () => {
    const fake = new FakeBackend();
    const { sync } = setup(fake);
    fake.answers['sync_get_data_generation'] = () => new Error('offline');
    sync.queueReload({ sounds: true, folders: false, settings: false, generation: 4 });
    await settle(60);
    expect(fake.named('sync_ack_data_reload')).toEqual([{ generation: 4, sounds: true, folders: false }]);
  });

  it('retries a failing part after 1, 2, 4 ... seconds up to 60, acknowledging only what reloaded', async () => {
    const fake = new FakeBackend();
    const { sync } = setup(fake);
    const delays: number[] = [];
    const queued: (() => void)[] = [];
    vi.spyOn(syncTimers, 'setTimeout').mockImplementation((fn, ms) => {
      delays.push(ms);
      queued.push(fn);
      return 0 as never;
    });
    fake.answers['load_folders'] = () => new Error('disk');
    sync.queueReload({ sounds: true, folders: true, settings: false, generation: 3 });
    await settle(60);
    for (let i = 0; i < 7; i++) {
      queued.shift()?.();
      await settle(60);
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000]);
    expect(fake.named('sync_ack_data_reload')[0]).toEqual({ generation: 0, sounds: true, folders: false });
    expect(fake.named('sync_ack_data_reload')).toHaveLength(1);
  });

  it('a round of the settings alone sends no acknowledgement', async () => {
    const { fake, sync } = setup();
    sync.queueReload({ sounds: false, folders: false, settings: true, generation: 2 });
    await settle(60);
    expect(fake.named('load_settings').length).toBeGreaterThan(0);
    expect(fake.named('sync_ack_data_reload')).toEqual([]);
  });

  it('starting with sync off and generation 0 reloads nothing', async () => {
    const { fake, sync } = setup();
    await sync.initialize();
    await settle(40);
    expect(fake.named('sync_ack_data_reload')).toEqual([]);
    expect(fake.named('load_soundboard')).toHaveLength(1);
  });
});

describe('sync state', () => {
  it('opens the conflict dialog only for a new conflict', async () => {
    const { fake, sync } = setup();
    await sync.initialize();
    const a = { kind: 'sound', key: 'a', name: 'A', local: {}, cloud: {} };
    const b = { ...a, key: 'b' };
    fake.emit('sync-conflicts-changed', [a, b]);
    expect(sync.conflictDialogVisible()).toBe(true);
    sync.closeConflictDialog();
    fake.emit('sync-conflicts-changed', [b]);
    expect(sync.conflictDialogVisible()).toBe(false);
  });

  it('tells of the first sounds arriving only while a first sync downloads into an empty library', async () => {
    const { fake, sync } = setup();
    await sync.initialize();
    const syncing = { ...signedIn, phase: 'syncing', last_synced_at: null };
    sync.applyState(syncing);
    expect(sync.soundsArriving()).toEqual({ title: 'Looking for your sounds in the cloud', detail: null });
    fake.emit('sync-progress', { stage: 'transferring', direction: 'download', current: 2, total: 9, name: 'Air horn' });
    expect(sync.soundsArriving()).toEqual({ title: 'Your sounds are arriving', detail: 'Downloading 2/9: Air horn' });
    fake.emit('sync-progress', { stage: 'transferring', direction: 'upload', current: 1, total: 3 });
    expect(sync.soundsArriving()).toEqual({ title: 'Looking for your sounds in the cloud', detail: null });
    sync.applyState({ ...syncing, phase: 'idle' });
    expect([sync.soundsArriving(), sync.progress()]).toEqual([null, null]);
  });

  it('reads the session again once the phase turns to session_expired', async () => {
    const { fake, sync } = setup();
    sync.applyState({ ...signedIn, phase: 'session_expired' });
    sync.applyState({ ...signedIn, phase: 'session_expired', conflict_count: 2 });
    await settle();
    expect(fake.named('auth_get_session')).toHaveLength(1);
    expect(sync.signedIn()).toBe(false);
  });

  it('"Later" keeps the profile dialog closed until the requirement goes', () => {
    const { sync } = setup();
    sync.applyState({ ...signedIn, profile_required: true });
    expect(sync.profileDialogVisible()).toBe(true);
    sync.closeProfileDialog();
    sync.applyState({ ...signedIn, profile_required: true, conflict_count: 1 });
    expect(sync.profileDialogVisible()).toBe(false);
    sync.applyState({ ...signedIn });
    sync.applyState({ ...signedIn, profile_required: true });
    expect(sync.profileDialogVisible()).toBe(true);
  });

  it('signing out empties every list and closes both dialogs', async () => {
    const { fake, sync } = setup();
    await sync.initialize();
    fake.emit('sync-deletions-held', [{ kind: 'sound', key: 'a', name: 'A' }]);
    fake.emit('sync-conflicts-changed', [{ kind: 'sound', key: 'a', name: 'A', local: {}, cloud: null }]);
    sync.applyState({ ...signedIn, profile_required: true });
    sync.applyState({ ...INITIAL_SYNC_STATE });
    expect([sync.heldDeletions(), sync.conflicts(), sync.conflictDialogVisible(), sync.profileDialogVisible()]).toEqual([
      [],
      [],
      false,
      false,
    ]);
  });

  it('confirms exactly the deletions on show and keeps those held while it was answering', async () => {
    const { fake, sync } = setup();
    await sync.initialize();
    const shown = [
      { kind: 'sound', key: 'a', name: 'A' },
      { kind: 'folder', key: 'f', name: 'F' },
    ];
    fake.emit('sync-deletions-held', shown);
    const gate = deferred<unknown>();
    fake.answers['sync_confirm_deletions'] = () => gate.promise;
    const done = sync.confirmDeletions();
    fake.emit('sync-deletions-held', [...shown, { kind: 'sound', key: 'late', name: 'Late' }]);
    gate.resolve(null);
    expect(await done).toBe(true);
    expect(fake.named('sync_confirm_deletions')).toEqual([{ deletions: shown }]);
    expect(sync.heldDeletions()).toEqual([{ kind: 'sound', key: 'late', name: 'Late' }]);
  });

  it('a failed action shows "Could not …" and keeps the list', async () => {
    const { fake, sync } = setup();
    await sync.initialize();
    fake.emit('sync-deletions-held', [{ kind: 'sound', key: 'a', name: 'A' }]);
    fake.answers['sync_confirm_deletions'] = () => new Error('offline');
    expect(await sync.confirmDeletions()).toBe(false);
    expect(sync.heldDeletions()).toHaveLength(1);
  });
});

describe('sync texts', () => {
  it.each([
    [{ applied: 2, pending: 0 }, '2 shortcuts copied.'],
    [{ applied: 0, pending: 1, removed_shortcuts: [{}] }, '1 shortcut will apply when its sound arrives on this computer. 1 shortcut could not be used here.'],
    [{ applied: 0, pending: 0 }, 'No shortcut to copy.'],
  ])('copy summary %j', (result, text) => {
    expect(copySummary(result)).toBe(text);
  });

  it('asks about held deletions with counted nouns', () => {
    const items = [{ kind: 'sound' }, { kind: 'sound' }, { kind: 'sound' }, { kind: 'folder' }];
    expect(heldDeletionQuestion(items)).toBe('Delete 3 sounds and 1 folder from all your machines?');
  });

  it.each([
    [{ code: 'team_has_members', teams: ['Crew'] }, 'Remove the members of Crew, or delete that team, before deleting your account.'],
    [{ code: 'team_has_members', teams: [] }, 'Remove the members of your teams, or delete those teams, before deleting your account.'],
    [{ code: 'weird', teams: [] }, 'Something went wrong. Try again later.'],
  ])('account action error %j', (error, text) => {
    expect(accountActionText(error)).toBe(text);
  });

  it.each([
    ['deleted in the cloud', { kind: 'sound', local: { name: 'a' }, cloud: null }, 'cloud', []],
    ['deleted here', { kind: 'folder', local: null, cloud: { name: 'F' } }, 'this_machine', []],
    [
      'a sound',
      { kind: 'sound', local: { name: 'a.mp3', speed: 1.256, folderIds: ['f2', 'x'] }, cloud: { name: 'a.mp3', customName: 'Horn', speed: 1, folderIds: ['f2'] } },
      null,
      [
        { label: 'Name', local: 'a.mp3', cloud: 'Horn' },
        { label: 'Speed', local: '1.26x', cloud: '1x' },
        { label: 'Folders', local: 'Memes, Unknown folder', cloud: 'Memes' },
      ],
    ],
    [
      'a profile differing in its noise mode and in a setting not shown',
      { kind: 'device_profile', local: { name: 'Desk', settings: { noise_suppression: 'strong', x: 1 } }, cloud: { name: 'Desk', settings: { noise_suppression_enabled: false, x: 2 } } },
      null,
      [{ label: 'Noise suppression', local: 'Strong', cloud: 'Off' }],
    ],
    ['a profile differing only outside the table', { kind: 'device_profile', local: { name: 'D', settings: { x: 1 } }, cloud: { name: 'D', settings: { x: 2 } } }, null, []],
  ])('describes a conflict: %s', (_, conflict, deletedOn, rows) => {
    const names: Record<string, string> = { f2: 'Memes' };
    const d = describeConflict(conflict, (id) => names[id] ?? 'Unknown folder');
    expect([d.deletedOn, d.rows]).toEqual([deletedOn, rows]);
  });
});
