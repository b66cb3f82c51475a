import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, libraryProviders, memoryLibraryStorage, settle, storedSounds } from './fake-backend';
import { FILE_PICKER, PENDING_DELETIONS_KEY, SoundboardService } from './soundboard.service';
import type { LibraryStorage } from './soundboard.service';
import type { OpenDialogOptions } from '../platform/platform';

const sound = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: `${id}.mp3`,
  path: `/data/sounds/${id}.wav`,
  duration: 2,
  volume: 1,
  speed: 1,
  folderIds: [],
  ...extra,
});

async function start(fake = new FakeBackend(), storage?: LibraryStorage, clock = { now: 1000 }) {
  TestBed.configureTestingModule({ providers: libraryProviders(fake, storage, clock) });
  const store = TestBed.inject(SoundboardService);
  await store.ready();
  return { store, fake, clock };
}

function withSounds(...records: ReturnType<typeof sound>[]): FakeBackend {
  const fake = new FakeBackend();
  fake.answers['load_soundboard'] = () => ({ sounds: Object.fromEntries(records.map((r) => [r.id, r])) });
  return fake;
}

afterEach(() => vi.useRealTimers());

describe('loading', () => {
  it('takes the stored records with a clean origin and no run-time state', async () => {
    const fake = withSounds(
      sound('a', { isPlaying: true, startedAt: 5, origin: { provider: 'web', url: 'javascript:alert(1)' } }),
      sound('b', { origin: { provider: 'web', url: 'https://example.com/x' } }),
    );
    fake.answers['load_folders'] = () => [{ id: 'folder-1', name: 'Memes', createdAt: 1 }];
    const { store } = await start(fake);
    expect(store.getSound('a')).toMatchObject({ isPlaying: false });
    expect(store.getSound('a')).not.toHaveProperty('startedAt');
    expect(store.getSound('a')).not.toHaveProperty('origin');
    expect(store.getSound('b')?.origin).toEqual({ provider: 'web', url: 'https://example.com/x' });
    expect(store.folders().map((f) => f.id)).toEqual(['all', 'folder-1']);
    expect(store.previewDeviceId()).toBe('spk');
  });

  it('an object without sounds fails the load and nothing is saved until a retry succeeds', async () => {
    const fake = new FakeBackend();
    fake.answers['load_soundboard'] = () => ({ pads: [] });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { store } = await start(fake);
    expect(store.loadFailed()).toBe(true);
    store.createFolder('Memes');
    expect(fake.named('save_folders')).toHaveLength(0);

    fake.answers['load_soundboard'] = () => ({ sounds: { a: sound('a') } });
    expect(await store.retryLoad()).toBe(true);
    expect(store.loadFailed()).toBe(false);
    store.setSoundVolume('a', 0.5);
    expect(storedSounds(fake)['a']).toMatchObject({ volume: 0.5 });
  });

  it('converts the old pad list once, skipping pads of the same file content, and saves it', async () => {
    const fake = new FakeBackend();
    fake.answers['load_soundboard'] = () => [
      { sound: { name: 'Horn', path: '/old/horn.mp3', duration: 1.5 }, volume: 0.8, hotkey: 'Ctrl+1' },
      { sound: { name: 'Horn copy', path: '/old/horn2.mp3' } },
      { sound: { name: 'Bell', path: '/old/bell.mp3' }, folderIds: ['folder-1'] },
      { color: '#fff' },
    ];
    fake.answers['hash_file'] = ({ path }) => (String(path).includes('horn') ? 'h1' : 'h2');
    fake.answers['migrate_sound_to_normalized'] = ({ soundId }) => `/data/sounds/${soundId}.wav`;
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { store } = await start(fake, undefined, { now: 42 });
    expect([...store.sounds().keys()]).toEqual(['h1', 'h2']);
    expect(store.getSound('h1')).toMatchObject({ name: 'Horn', volume: 0.8, speed: 1, hotkey: 'Ctrl+1', addedAt: 42 });
    expect(store.getSound('h2')).toMatchObject({ duration: 0, folderIds: ['folder-1'], path: '/data/sounds/h2.wav' });
    expect(Object.keys(storedSounds(fake))).toEqual(['h1', 'h2']);
    expect(storedSounds(fake)['h1']).not.toHaveProperty('isPlaying');
  });

  it('finishes the deletions left open by the last run, with their image files', async () => {
    const storage = memoryLibraryStorage({ [PENDING_DELETIONS_KEY]: JSON.stringify(['a', 7, 'gone']) });
    const fake = withSounds(sound('a', { image: { localPath: 'a.png' } }), sound('b'));
    const { store } = await start(fake, storage);
    await store.whenSaved();
    expect([...store.sounds().keys()]).toEqual(['b']);
    expect(fake.named('delete_pad_image')).toEqual([{ padId: 'a' }]);
    expect(Object.keys(storedSounds(fake))).toEqual(['b']);
    expect(storage.data.has(PENDING_DELETIONS_KEY)).toBe(false);
  });

  it.each(['not json', '{"a":1}'])('a pending-deletion value %s counts as empty', async (text) => {
    const storage = memoryLibraryStorage({ [PENDING_DELETIONS_KEY]: text });
    const { store } = await start(withSounds(sound('a')), storage);
    expect(store.sounds().has('a')).toBe(true);
    expect(storage.data.has(PENDING_DELETIONS_KEY)).toBe(false);
  });
});

describe('the board', () => {
  it('shows the shown folder sorted by order, unordered sounds after the ordered ones', async () => {
    const { store } = await start(
      withSounds(
        sound('x', { order: 2048, folderIds: ['f'] }),
        sound('y', { folderIds: ['f'] }),
        sound('z', { order: 1024, folderIds: ['f'] }),
        sound('w', { order: 10 }),
      ),
    );
    store['foldersSig'].set([...store.folders(), { id: 'f', name: 'F', createdAt: 0 }]);
    store.setActiveFolder('f');
    expect(store.viewIds()).toEqual(['z', 'x', 'y']);
    expect(store.pads()).toHaveLength(12);
    expect(store.pads()[1]).toMatchObject({ index: 1, color: '#e67e22', matchedIndices: [] });
    expect(store.pads()[5]).toMatchObject({ sound: null, hue: null });
  });

  it('hidden sounds leave the board but stay in the saved library', async () => {
    const storage = memoryLibraryStorage();
    const { store, fake } = await start(withSounds(sound('a'), sound('b')), storage);
    store.hideSound('a');
    expect(store.viewIds()).toEqual(['b']);
    expect(JSON.parse(storage.data.get(PENDING_DELETIONS_KEY)!)).toEqual(['a']);
    store.setSoundVolume('b', 0.3);
    expect(Object.keys(storedSounds(fake))).toEqual(['a', 'b']);
    store.unhideSound('a');
    expect(storage.data.has(PENDING_DELETIONS_KEY)).toBe(false);
  });

  it('sends the first sounds ahead one second after the board settles, never the same list twice', async () => {
    vi.useFakeTimers();
    const { store, fake } = await start(withSounds(sound('a', { order: 1 }), sound('b', { order: 2 })));
    TestBed.tick();
    await vi.advanceTimersByTimeAsync(999);
    expect(fake.named('preload_sounds')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.named('preload_sounds')).toEqual([{ paths: ['/data/sounds/a.wav', '/data/sounds/b.wav'] }]);
    store.setSoundVolume('a', 0.5);
    TestBed.tick();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.named('preload_sounds')).toHaveLength(1);
  });
});

describe('edits', () => {
  it.each([
    [725.4, 5],
    [-30, 330],
    [359.6, 0],
    [null, undefined],
    ['12', undefined],
  ])('hue %s is stored as %s', async (hue, stored) => {
    const { store } = await start(withSounds(sound('a', { hue: 100 })));
    store.setSoundHue('a', hue);
    expect(store.getSound('a')?.hue).toBe(stored);
  });

  it('saves go out one at a time, the last one with every keystroke and the emoji picked after them', async () => {
    const fake = withSounds(sound('a'));
    const held: ReturnType<typeof deferred>[] = [];
    let out = 0;
    let most = 0;
    fake.answers['save_soundboard'] = () => {
      const d = deferred();
      held.push(d);
      most = Math.max(most, ++out);
      return d.promise.finally(() => out--);
    };
    const { store } = await start(fake);
    for (const text of ['A', 'AB', 'ABC', 'ABCD', 'ABCDEFGH']) store.setSoundCustomName('a', text);
    store.setSoundEmoji('a', '🔔');
    const readBack = store.reloadSounds();
    for (let i = 0; i < 10; i++) {
      await settle();
      held.forEach((d) => d.resolve(null));
    }
    await readBack;
    expect(most).toBe(1);
    expect(fake.named('save_soundboard').length).toBeLessThanOrEqual(3);
    expect(storedSounds(fake)['a']).toMatchObject({ customName: 'ABCDEFGH', emoji: '🔔' });
    expect(fake.commands().lastIndexOf('load_soundboard')).toBeGreaterThan(fake.commands().lastIndexOf('save_soundboard'));
  });

  it('a shortcut is taken off every other sound; an empty one removes the key', async () => {
    const { store, fake } = await start(withSounds(sound('a', { hotkey: 'Ctrl+K' }), sound('b')));
    store.setSoundHotkey('b', 'Ctrl+K');
    expect(store.getSound('a')).not.toHaveProperty('hotkey');
    expect(storedSounds(fake)['b']).toMatchObject({ hotkey: 'Ctrl+K' });
    store.setSoundHotkey('b', '');
    expect(store.getSound('b')).not.toHaveProperty('hotkey');
  });

  it('trim goes through the trim-field rule and can remove both keys', async () => {
    const { store } = await start(withSounds(sound('a', { duration: 10 })));
    store.setSoundTrim('a', 2, 20);
    expect(store.getSound('a')).toMatchObject({ trimStart: 2 });
    expect(store.getSound('a')).not.toHaveProperty('trimEnd');
    store.setSoundTrim('a', 6, 4);
    expect(store.getSound('a')).not.toHaveProperty('trimStart');
  });

  it('reset keeps shortcut, folders, order and origin, and removes the image after deleting its file', async () => {
    const { store, fake } = await start(
      withSounds(
        sound('a', { volume: 2, speed: 2, customName: 'X', emoji: '🔔', hue: 3, hotkey: 'Ctrl+1', order: 5, folderIds: ['f'], image: { localPath: 'a.png' } }),
      ),
    );
    store.resetSound('a');
    await store.whenSaved();
    expect(fake.named('delete_pad_image')).toEqual([{ padId: 'a' }]);
    expect(storedSounds(fake)['a']).toEqual({
      id: 'a', name: 'a.mp3', path: '/data/sounds/a.wav', duration: 2, volume: 1, speed: 1,
      folderIds: ['f'], hotkey: 'Ctrl+1', order: 5,
    });
  });

  it('a volume change reaches the running sound only while it plays', async () => {
    const { store, fake } = await start(withSounds(sound('a')));
    store.setSoundVolume('a', 3);
    expect(store.getSound('a')?.volume).toBe(2);
    expect(fake.named('set_playing_sound_volume')).toHaveLength(0);
    await store.playSound('a');
    store.setSoundVolume('a', 0.4);
    expect(fake.named('set_playing_sound_volume')).toEqual([{ id: 'a', volume: 0.4 }]);
  });
});

describe('playback generations', () => {
  it('two quick presses: only the second play marks the pad playing', async () => {
    const fake = withSounds(sound('a'));
    const answers = [deferred<boolean>(), deferred<boolean>()];
    let n = 0;
    const { store } = await start(fake);
    fake.answers['play_sound'] = () => answers[n++]!.promise;
    const first = store.playSound('a');
    const second = store.playSound('a');
    expect(fake.named('play_sound').map((a) => a['generation'])).toEqual([1, 2]);
    answers[0]!.resolve(true);
    await first;
    expect(store.getSound('a')?.isPlaying).toBe(false);
    answers[1]!.resolve(true);
    await second;
    expect(store.getSound('a')?.isPlaying).toBe(true);
  });

  it('a stop during the play request waits for it, then stops; the late answer never marks it playing', async () => {
    const fake = withSounds(sound('a'));
    const answer = deferred<boolean>();
    const { store } = await start(fake);
    fake.answers['play_sound'] = () => answer.promise;
    const play = store.playSound('a');
    const stop = store.stopSound('a');
    await settle();
    expect(fake.named('stop_sound')).toHaveLength(0);
    answer.resolve(true);
    await Promise.all([play, stop]);
    expect(fake.named('stop_sound')).toEqual([{ id: 'a' }]);
    expect(store.getSound('a')?.isPlaying).toBe(false);
  });

  it('stop all during a play request makes its answer stale', async () => {
    const fake = withSounds(sound('a'));
    const answer = deferred<boolean>();
    const { store } = await start(fake);
    fake.answers['play_sound'] = () => answer.promise;
    const play = store.playSound('a');
    await store.stopAll();
    answer.resolve(true);
    await play;
    expect(store.getSound('a')?.isPlaying).toBe(false);
  });

  it('a finish event of an older play leaves the newer play marked; its own ends it', async () => {
    const { store, fake } = await start(withSounds(sound('a')));
    await store.playSound('a');
    await store.playSound('a');
    await store.playSound('a');
    expect(store.getSound('a')?.isPlaying).toBe(true);
    fake.emit('sound-finished', { id: 'a', generation: 1 });
    expect(store.getSound('a')?.isPlaying).toBe(true);
    fake.emit('sound-finished', { id: 'a', generation: 2 });
    expect(store.getSound('a')?.isPlaying).toBe(false);
  });

  it('a page that comes back shows what the engine still plays, and follows its end', async () => {
    const fake = withSounds(sound('a', { duration: 12 }), sound('b'), sound('c'));
    const asked = deferred<unknown>();
    fake.answers['get_playing_sounds'] = () => asked.promise;
    TestBed.configureTestingModule({ providers: libraryProviders(fake, undefined, { now: 10_000 }) });
    const store = TestBed.inject(SoundboardService);
    await vi.waitFor(() => expect(fake.named('get_playing_sounds')).toHaveLength(1));
    // A sound that ends while the page asks is not shown as playing.
    fake.emit('sound-finished', { id: 'c', generation: 4 });
    asked.resolve([
      { id: 'a', generation: 7, elapsedMs: 2500 },
      { id: 'c', generation: 4, elapsedMs: 1900 },
      { id: 'gone', generation: 2, elapsedMs: 10 },
    ]);
    await store.ready();
    expect(store.getSound('a')).toMatchObject({ isPlaying: true, startedAt: 7500, playDurationMs: 12000 });
    expect(store.getSound('c')?.isPlaying).toBe(false);
    expect(store.playingCount()).toBe(1);
    // A new play gets a generation of its own; the old sound's end is its own.
    await store.playSound('b');
    expect(fake.named('play_sound')[0]).toMatchObject({ id: 'b', generation: 8 });
    fake.emit('sound-finished', { id: 'a', generation: 7 });
    expect(store.getSound('a')?.isPlaying).toBe(false);
    expect(store.getSound('b')?.isPlaying).toBe(true);
  });

  it('a play the back end dropped, or that failed, leaves the pad silent; a failure sets the error', async () => {
    const fake = withSounds(sound('a'));
    const { store } = await start(fake);
    fake.answers['play_sound'] = () => false;
    await store.playSound('a');
    expect(store.getSound('a')?.isPlaying).toBe(false);
    expect(store.error()).toBeNull();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.answers['play_sound'] = () => new Error('Failed to decode sound: x');
    await store.playSound('a');
    expect(store.error()).toBe('Failed to play sound');
  });

  it('hidden and unknown sounds neither play nor preview', async () => {
    const { store, fake } = await start(withSounds(sound('a')));
    store.hideSound('a');
    await store.playSound('a');
    await store.previewSound('a');
    await store.playSound('nope');
    expect(fake.named('play_sound')).toHaveLength(0);
    expect(fake.named('preview_sound')).toHaveLength(0);
  });

  it('sync removing a playing sound keeps it until it stops, without writing it back', async () => {
    const fake = withSounds(sound('a'), sound('b'));
    const { store } = await start(fake);
    await store.playSound('a');
    fake.answers['load_soundboard'] = () => ({ sounds: { b: sound('b', { volume: 0.2 }) } });
    await store.reloadSounds();
    expect(store.getSound('a')?.isPlaying).toBe(true);
    expect(store.getSound('b')?.volume).toBe(0.2);
    store.setSoundSpeed('b', 1.5);
    expect(Object.keys(storedSounds(fake))).toEqual(['b']);
    await store.stopSound('a');
    expect(store.sounds().has('a')).toBe(false);
  });
});

describe('imports', () => {
  it('a batch counts duplicates (also within the batch) and failures, saving once', async () => {
    const fake = withSounds(sound('old', { order: 1024 }));
    const { store } = await start(fake, undefined, { now: 77 });
    store['foldersSig'].set([...store.folders(), { id: 'f', name: 'F', createdAt: 0 }]);
    store.setActiveFolder('f');
    const hashes: Record<string, string> = { '/a.mp3': 'new', '/b.mp3': 'new', '/c.mp3': 'old' };
    const failures: Record<string, string> = {
      '/bad.mp3': 'Failed to open file: Permission denied',
      '/d/notes.pdf': 'Failed to decode audio: Invalid data found when processing input',
      '/d/video.mkv': 'Failed to decode audio: no audio stream found',
      '/d/odd.wav': 'Failed to create WAV file: No space left on device',
    };
    fake.answers['import_and_normalize_sound'] = ({ path }) =>
      failures[path as string] ? new Error(failures[path as string]) : { hash: hashes[path as string], name: 'a', path: `/s/${path}`, duration: 3 };
    const summary = await store.importSoundsFromPaths(['/a.mp3', '/b.mp3', '/bad.mp3', '/c.mp3', ...Object.keys(failures).slice(1)]);
    expect(summary).toEqual({
      imported: 1,
      importedIds: ['new'],
      skippedDuplicates: 2,
      errors: [
        'bad.mp3: could not be opened (Permission denied)',
        'notes.pdf: not a sound file that can be read',
        'video.mkv: there is no sound in this file',
        'odd.wav: Failed to create WAV file: No space left on device',
      ],
    });
    expect(store.getSound('new')).toMatchObject({ folderIds: ['f'], order: 2048, addedAt: 77, volume: 1, speed: 1 });
    expect(fake.named('save_soundboard')).toHaveLength(1);
    expect(store.loading()).toBe(false);
  });

  it('a single import that fails names the file and why; one far shorter than its file states is flagged', async () => {
    const fake = withSounds();
    const picker = vi.fn(async () => '/music/broken.mp3');
    TestBed.configureTestingModule({ providers: [...libraryProviders(fake), { provide: FILE_PICKER, useValue: picker }] });
    const store = TestBed.inject(SoundboardService);
    await store.ready();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.answers['import_and_normalize_sound'] = () => new Error('Failed to decode audio: Invalid data found when processing input');
    expect(await store.importSound()).toBeNull();
    expect(store.error()).toBe('Could not import broken.mp3: not a sound file that can be read');

    fake.answers['import_and_normalize_sound'] = () => ({ hash: 'h', name: 'broken', path: '/s/h.wav', duration: 0.1, statedDuration: 5.2 });
    expect(await store.importSound()).toEqual({
      imported: 1,
      importedIds: ['h'],
      skippedDuplicates: 0,
      errors: [],
      warnings: ['broken.mp3: only 0.1 s of its 5.2 s could be read, the file may be cut or damaged'],
    });
    expect(store.error()).toBeNull();
    fake.answers['import_and_normalize_sound'] = ({ path }) =>
      path === '/cut.wav' ? { hash: 'x', name: 'cut', path: '/s/x.wav', duration: 2, statedDuration: 64 } : { hash: 'y', name: 'ok', path: '/s/y.wav', duration: 2 };
    const summary = await store.importSoundsFromPaths(['/ok.wav', '/cut.wav']);
    expect(summary.warnings).toEqual(['cut.wav: only 2.0 s of its 64 s could be read, the file may be cut or damaged']);
  });

  it('a single import of a sound already in the library (even hidden) shows the duplicate error', async () => {
    const fake = withSounds(sound('dup'));
    const picker = vi.fn(async () => '/x.mp3');
    TestBed.configureTestingModule({
      providers: [...libraryProviders(fake), { provide: FILE_PICKER, useValue: picker }],
    });
    const store = TestBed.inject(SoundboardService);
    await store.ready();
    store.hideSound('dup');
    fake.answers['import_and_normalize_sound'] = () => ({ hash: 'dup', name: 'x', path: '/x', duration: 1 });
    const picked = vi.fn();
    expect(await store.importSound(picked)).toBeNull();
    expect(picked).toHaveBeenCalledWith(['/x.mp3']);
    expect(store.error()).toBe('This sound already exists in your library');
    const [options] = picker.mock.calls[0] as unknown as [OpenDialogOptions];
    expect(options).toMatchObject({ multiple: false, title: 'Import a sound' });
    expect(options.filters![0]!.extensions).toEqual(expect.arrayContaining(['mp3', 'ogg', 'wav', 'flac', 'm4a', 'aac', 'opus']));
    expect(options.filters![1]).toEqual({ name: 'All files', extensions: ['*'] });
  });
});

describe('folders', () => {
  it('refuses empty names and names taken in another letter case, the built-in one included', async () => {
    const { store } = await start();
    expect(store.createFolder('tous')).toBeUndefined();
    expect(store.createFolder('  ')).toBeUndefined();
    const memes = store.createFolder(' Memes ');
    expect(memes).toEqual({ id: 'folder-1000', name: 'Memes', createdAt: 1000 });
    const other = { id: 'folder-2', name: 'Other', createdAt: 2 };
    store['foldersSig'].set([...store.folders(), other]);
    store.renameFolder('folder-2', 'MEMES');
    store.renameFolder('all', 'Everything');
    expect(store.folders().map((f) => f.name)).toEqual(['Tous', 'Memes', 'Other']);
  });

  it('a deleted folder comes back at its place with its members, except sounds removed meanwhile', async () => {
    const { store, fake } = await start(withSounds(sound('a', { folderIds: ['f1'] }), sound('b', { folderIds: ['f1', 'f2'] })));
    store['foldersSig'].set([...store.folders(), { id: 'f1', name: 'One', createdAt: 0 }, { id: 'f2', name: 'Two', createdAt: 0 }]);
    store.setActiveFolder('f1');
    const removal = store.deleteFolder('f1')!;
    expect(removal).toMatchObject({ index: 1, memberIds: ['a', 'b'] });
    expect(store.activeFolderId()).toBe('all');
    expect(store.getSound('b')?.folderIds).toEqual(['f2']);
    store.removeSound('a');
    store.restoreFolder(removal);
    expect(store.folders().map((f) => f.id)).toEqual(['all', 'f1', 'f2']);
    expect(store.getSound('b')?.folderIds).toEqual(['f2', 'f1']);
    await settle();
    expect(fake.named('save_folders').at(-1)?.['folders']).toHaveLength(3);
    expect(store.deleteFolder('all')).toBeUndefined();
  });

  it('a reload shows "all" when the shown folder is gone', async () => {
    const fake = new FakeBackend();
    fake.answers['load_folders'] = () => [{ id: 'all', name: 'Tous', createdAt: 0 }, { id: 'f', name: 'F', createdAt: 0 }];
    const { store } = await start(fake);
    store.setActiveFolder('f');
    fake.answers['load_folders'] = () => [];
    await store.reloadFolders();
    expect(store.folders().map((f) => f.id)).toEqual(['all']);
    expect(store.activeFolderId()).toBe('all');
  });
});
