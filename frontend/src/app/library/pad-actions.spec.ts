import { TestBed } from '@angular/core/testing';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_TIMERS, ToastService } from '../core/toast.service';
import { FakeBackend, libraryProviders, settle, storedSounds } from './fake-backend';
import { PadActions } from './pad-actions.service';
import { ShortcutService, desktopShortcutNote, heldElsewhereText, padShortcutText, type CapturedKey } from './shortcut.service';
import { SoundboardService } from './soundboard.service';

const sound = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: `${id}.mp3`, path: `/data/sounds/${id}.wav`, duration: 2, volume: 1, speed: 1, folderIds: [], ...extra,
});

let uuid = 0;
async function start(records: ReturnType<typeof sound>[], folders: unknown[] = []) {
  const fake = new FakeBackend();
  fake.answers['load_soundboard'] = () => ({ sounds: Object.fromEntries(records.map((r) => [r.id, r])) });
  fake.answers['load_folders'] = () => [{ id: 'all', name: 'Tous', createdAt: 0 }, ...folders];
  TestBed.configureTestingModule({
    providers: [
      ...libraryProviders(fake),
      {
        provide: TOAST_TIMERS,
        useValue: {
          now: () => Date.now(),
          setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
          clearTimeout: (h: unknown) => clearTimeout(h as number),
          uuid: () => `t${uuid++}`,
        },
      },
    ],
  });
  const store = TestBed.inject(SoundboardService);
  await store.ready();
  const shortcuts = TestBed.inject(ShortcutService);
  await vi.advanceTimersByTimeAsync(0);
  TestBed.tick();
  await settle();
  return { fake, store, shortcuts, actions: TestBed.inject(PadActions), toasts: TestBed.inject(ToastService) };
}

const messages = (t: ToastService) => t.toasts().map((x) => x.message);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('shortcut registrations', () => {
  it('start carries an older stored form over, registers the visible sounds and names refused ones in one toast', async () => {
    const fake = new FakeBackend();
    fake.answers['load_soundboard'] = () => ({
      sounds: { a: sound('a', { hotkey: 'Ctrl+É' }), b: sound('b', { hotkey: 'Ctrl+B' }), c: sound('c', { hotkey: 'Ctrl+C' }) },
    });
    fake.answers['register_global_shortcut'] = ({ shortcut }) => (shortcut === 'Ctrl+2' ? null : new Error('taken'));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    const store = TestBed.inject(SoundboardService);
    await store.ready();
    const shortcuts = TestBed.inject(ShortcutService);
    await vi.advanceTimersByTimeAsync(0);
    await settle(30);
    expect(store.getSound('a')?.hotkey).toBe('Ctrl+2');
    expect(storedSounds(fake)['a']).toMatchObject({ hotkey: 'Ctrl+2' });
    expect(fake.commands().filter((c) => c.includes('shortcut'))).toEqual([
      'unregister_all_shortcuts', 'register_global_shortcut', 'register_global_shortcut', 'register_global_shortcut',
    ]);
    expect(shortcuts.getShortcutForSound('a')).toBe('Ctrl+2');
    expect(messages(TestBed.inject(ToastService))).toEqual([
      'Could not activate these shortcuts: Ctrl+B, Ctrl+C (taken).',
    ]);
  });

  it.each([
    [{ key: 'k', code: 'KeyK', ctrlKey: true, altKey: false, shiftKey: true, metaKey: false }, 'Ctrl+Shift+K'],
    [{ key: 'k', code: 'KeyK', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false }, null],
    [{ key: 'Shift', code: 'ShiftLeft', ctrlKey: false, altKey: false, shiftKey: true, metaKey: false }, null],
    [{ key: 'F5', code: 'F5', ctrlKey: false, altKey: true, shiftKey: false, metaKey: false }, 'Alt+F5'],
  ])('key press %j records %s', async (event, text) => {
    const { shortcuts } = await start([]);
    expect(shortcuts.formatEventAsShortcut(event)).toBe(text);
  });
});

describe('pad actions', () => {
  it('a deletion hides at once and releases the shortcut; the undo brings both back; expiry deletes the image', async () => {
    const { fake, store, actions, toasts, shortcuts } = await start([
      sound('a', { hotkey: 'Ctrl+1', image: { localPath: 'a.png' } }),
    ]);
    expect(shortcuts.getShortcutForSound('a')).toBe('Ctrl+1');
    await store.playSound('a');
    actions.deleteSound('a');
    TestBed.tick();
    await settle();
    expect(fake.named('stop_sound')).toEqual([{ id: 'a' }]);
    expect(store.viewIds()).toEqual([]);
    expect(shortcuts.getShortcutForSound('a')).toBeNull();
    expect(messages(toasts)).toEqual(['\u201ca.mp3\u201d deleted']);
    toasts.undo(toasts.toasts()[0]!.id);
    TestBed.tick();
    await settle();
    expect(store.viewIds()).toEqual(['a']);
    expect(shortcuts.getShortcutForSound('a')).toBe('Ctrl+1');
    expect(store.getSound('a')?.isPlaying).toBe(false);
    expect(fake.named('delete_pad_image')).toHaveLength(0);

    actions.deleteSound('a');
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.sounds().has('a')).toBe(false);
    expect(fake.named('delete_pad_image')).toEqual([{ padId: 'a' }]);
  });

  it('adding to a folder says when the sound is already there, and does nothing for "all"', async () => {
    const { store, actions, toasts } = await start([sound('a', { folderIds: ['f'] }), sound('b')], [
      { id: 'f', name: 'Memes', createdAt: 0 },
    ]);
    actions.addToFolder('a', 'all');
    actions.addToFolder('a', 'f');
    actions.addToFolder('b', 'f');
    expect(messages(toasts)).toEqual(['\u201ca.mp3\u201d is already in Memes', '\u201cb.mp3\u201d \u2192 Memes']);
    toasts.undo(toasts.toasts()[1]!.id);
    expect(store.getSound('b')?.folderIds).toEqual([]);
  });

  it('taking a shortcut from its holder names it, and the undo gives both shortcuts back', async () => {
    const { store, actions, toasts, fake } = await start([sound('a', { hotkey: 'Ctrl+A' }), sound('b', { hotkey: 'Ctrl+B' })]);
    await actions.assignShortcut('a', 'Ctrl+B');
    expect(store.getSound('a')?.hotkey).toBe('Ctrl+B');
    expect(store.getSound('b')?.hotkey).toBeUndefined();
    expect(messages(toasts)).toEqual(['Ctrl+B was used by \u201cb.mp3\u201d, it was removed from it']);
    toasts.undo(toasts.toasts()[0]!.id);
    await settle(30);
    expect(store.getSound('b')?.hotkey).toBe('Ctrl+B');
    expect(store.getSound('a')?.hotkey).toBe('Ctrl+A');
    expect(fake.named('register_global_shortcut').at(-1)).toEqual({ soundId: 'a', shortcut: 'Ctrl+A' });
  });

  it('keys the desktop takes go to a recording field, not to the pads, until it stops', async () => {
    const { fake, shortcuts } = await start([sound('a', { hotkey: 'Ctrl+Alt+K' }), sound('b')]);
    const seen: CapturedKey[] = [];
    const stop = shortcuts.captureDesktopKeys((k) => seen.push(k));
    fake.emit('global-shortcut-triggered', { soundId: 'a', shortcut: 'Ctrl+Alt+K' });
    fake.emit('global-shortcut-held-elsewhere', { shortcut: 'Ctrl+Alt+L', holder: 'Spectacle', action: 'Capture' });
    await settle();
    expect(seen).toEqual([
      { kind: 'pad', soundId: 'a', shortcut: 'Ctrl+Alt+K' },
      { kind: 'elsewhere', shortcut: 'Ctrl+Alt+L', holder: 'Spectacle', action: 'Capture' },
    ]);
    expect(fake.named('play_sound')).toHaveLength(0);
    // A field that took over the capture is not ended by the earlier one's stop.
    const later: CapturedKey[] = [];
    const stopLater = shortcuts.captureDesktopKeys((k) => later.push(k));
    stop();
    fake.emit('global-shortcut-held-elsewhere', { shortcut: null, holder: 'KWin', action: 'Overview' });
    expect(later).toHaveLength(1);
    stopLater();
    fake.emit('global-shortcut-held-elsewhere', { shortcut: null, holder: 'KWin', action: 'Overview' });
    fake.emit('global-shortcut-triggered', { soundId: 'a', shortcut: 'Ctrl+Alt+K' });
    await settle();
    expect(later).toHaveLength(1);
    expect(fake.named('play_sound')).toHaveLength(1);
  });

  it.each([
    [{ shortcut: 'Ctrl+Alt+L', holder: 'tessarindo_other', action: "Play a pad's sound (Ctrl+Alt+L)" },
      "Ctrl+Alt+L is held by \u201ctessarindo_other\u201d on the desktop (Play a pad's sound (Ctrl+Alt+L)): choose another, or free it in the desktop's shortcut settings"],
    [{ shortcut: null, holder: ' ', action: '' },
      "That key is held by \u201canother program\u201d on the desktop: choose another, or free it in the desktop's shortcut settings"],
  ])('a key held elsewhere is named with its holder: %o', (held, text) => expect(heldElsewhereText(held)).toBe(text));

  it('two moves in a row are undone together; a move onto its own place shows nothing', async () => {
    const { store, actions, toasts } = await start([
      sound('a', { order: 1024 }), sound('b', { order: 2048 }), sound('c', { order: 3072 }),
    ]);
    expect(actions.move('a', store.viewIds(), 0)).toBeNull();
    expect(actions.move('a', store.viewIds(), 2)).toBe('a.mp3 moved to position 3 of 3');
    expect(store.viewIds()).toEqual(['b', 'c', 'a']);
    actions.move('b', store.viewIds(), 2);
    expect(store.viewIds()).toEqual(['c', 'a', 'b']);
    expect(toasts.toasts()).toHaveLength(1);
    toasts.undo(toasts.toasts()[0]!.id);
    expect(store.viewIds()).toEqual(['a', 'b', 'c']);
  });

  it('a folder deletion can be undone', async () => {
    const { store, actions, toasts } = await start([sound('a', { folderIds: ['f'] })], [{ id: 'f', name: 'Memes', createdAt: 0 }]);
    actions.deleteFolder('f');
    expect(messages(toasts)).toEqual(['Folder \u201cMemes\u201d deleted']);
    toasts.undo(toasts.toasts()[0]!.id);
    expect(store.folders().map((f) => f.id)).toEqual(['all', 'f']);
    expect(store.getSound('a')?.folderIds).toEqual(['f']);
  });

  it('shows what the desktop made of a shortcut, and forgets it when the shortcut changes', async () => {
    const { fake, shortcuts, actions, toasts } = await start([sound('a', { hotkey: 'Ctrl+Alt+K' }), sound('b', { hotkey: 'Ctrl+Alt+J' })]);
    fake.emit('global-shortcut-status', { shortcut: 'Ctrl+Alt+K', soundId: 'a', state: 'refused', trigger: null, reason: 'held by the desktop' });
    fake.emit('global-shortcut-status', { shortcut: 'Ctrl+Alt+J', soundId: 'b', state: 'bound', trigger: 'Super+J', reason: null });
    await settle();
    const status = shortcuts.desktopStatus();
    expect(desktopShortcutNote(status.get('a'), 'Ctrl+Alt+K')).toBe('Not system-wide: the desktop refused it (held by the desktop)');
    expect(padShortcutText(status.get('a'), 'Ctrl+Alt+K')).toBe('⚠ Ctrl+Alt+K');
    expect(desktopShortcutNote(status.get('b'), 'Ctrl+Alt+J')).toBe('The desktop set it to Super+J');
    expect(padShortcutText(status.get('b'), 'Ctrl+Alt+J')).toBe('Super+J');
    TestBed.tick();
    expect(messages(toasts)).toEqual(['These shortcuts are not system-wide: Ctrl+Alt+K (the desktop refused it: held by the desktop).']);
    await actions.assignShortcut('a', 'Ctrl+Alt+L');
    await settle();
    expect(shortcuts.desktopStatus().has('a')).toBe(false);
  });

  it('on a desktop without a global-shortcut service every pad and one toast say why', async () => {
    const { fake, shortcuts, toasts } = await start([sound('a', { hotkey: 'Ctrl+Alt+K' }), sound('b', { hotkey: 'Ctrl+Alt+J' })]);
    const reason = 'this desktop has no global-shortcut service';
    fake.emit('global-shortcut-status', { shortcut: 'Ctrl+Alt+K', soundId: 'a', state: 'limited', trigger: null, reason });
    fake.emit('global-shortcut-status', { shortcut: 'Ctrl+Alt+J', soundId: 'b', state: 'limited', trigger: null, reason });
    await settle();
    const status = shortcuts.desktopStatus();
    expect(desktopShortcutNote(status.get('a'), 'Ctrl+Alt+K')).toBe(`Not system-wide: ${reason}`);
    expect(padShortcutText(status.get('b'), 'Ctrl+Alt+J')).toBe('⚠ Ctrl+Alt+J');
    TestBed.tick();
    expect(messages(toasts)).toEqual([`These shortcuts are not system-wide: Ctrl+Alt+K, Ctrl+Alt+J (${reason}).`]);
  });

  it.each([
    [{ state: 'bound', trigger: 'CTRL+ALT+k' }, null, 'CTRL+ALT+k'],
    [{ state: 'lost', reason: 'the desktop portal stopped' }, 'This shortcut is not active: the desktop portal stopped', '⚠ Ctrl+Alt+K'],
    [{ state: 'refused', shortcut: 'Ctrl+Alt+Q' }, null, 'Ctrl+Alt+K'],
    [{ state: 'limited', reason: 'it fires only while an X11 window has focus' }, 'Not system-wide: it fires only while an X11 window has focus', '⚠ Ctrl+Alt+K'],
  ])('a status %j reads %s and shows %s', (partial, note, text) => {
    const status = { shortcut: 'Ctrl+Alt+K', soundId: 'a', trigger: null, reason: null, ...partial } as never;
    expect(desktopShortcutNote(status, 'Ctrl+Alt+K')).toBe(note);
    expect(padShortcutText(status, 'Ctrl+Alt+K')).toBe(text);
  });
});
