import { describe, expect, it } from 'vitest';
import {
  compareSounds,
  dragTrimHandle,
  fnv1a,
  formatShortcut,
  hueFromName,
  isAudioFile,
  isAudioPath,
  keyName,
  nextOrder,
  noiseModeFrom,
  normaliseLegacyShortcut,
  parseShortcut,
  playTimeMs,
  reorder,
  sanitiseDucking,
  sanitiseEnhancement,
  sanitiseOrigin,
  sortSounds,
  trimFields,
  trimWindow,
  type SoundLike,
} from './records';

describe('trim window', () => {
  it.each([
    [{ duration: 10, trimStart: 4, trimEnd: 3 }, { start: 0, end: 10 }],
    [{ duration: 10, trimStart: 2, trimEnd: 6 }, { start: 2, end: 6 }],
    [{ duration: 10, trimStart: -1, trimEnd: 40 }, { start: 0, end: 10 }],
    [{ duration: 10 }, { start: 0, end: 10 }],
    [{ duration: 0, trimStart: -2, trimEnd: 5 }, { start: 0, end: 5 }],
    [{ duration: Number.NaN, trimStart: -2, trimEnd: 5 }, { start: 0, end: 5 }],
    [{ duration: 0, trimStart: 1 }, { start: 0, end: 0 }],
    [{ duration: 0, trimStart: 3, trimEnd: 2 }, { start: 0, end: 0 }],
  ])('%j plays %j', (sound, window) => {
    expect(trimWindow(sound)).toEqual(window);
  });

  it.each([
    [{ duration: 3 }, 4, 1500],
    [{ duration: 3 }, 'fast', 3000],
    [{ duration: 3 }, 0.1, 6000],
    [{ duration: 0, trimStart: 1 }, 1, undefined],
  ])('play time of %j at speed %s is %s ms', (sound, speed, ms) => {
    expect(playTimeMs(sound, speed)).toBe(ms);
  });

  it.each([
    [0.0005, 9.9995, 10, {}],
    [0.5, 10, 10, { trimStart: 0.5 }],
    [2, 1, 10, {}],
    [undefined, 4, 10, { trimEnd: 4 }],
    [-3, 20, 10, {}],
    [1, 3, 0, { trimStart: 1, trimEnd: 3 }],
    [0, 2, 0, { trimEnd: 2 }],
    [3, 2, 0, {}],
    [-1, undefined, 0, {}],
  ])('trim keys of (%s, %s) in %s s: %j', (start, end, duration, keys) => {
    expect(trimFields(start, end, duration)).toEqual(keys);
  });

  it.each([
    [{ start: 2, end: 2.05 }, 'start', 5, 10, { start: 1.95, end: 2.05 }],
    [{ start: 2, end: 8 }, 'end', 1, 10, { start: 2, end: 2.1 }],
    [{ start: 2, end: 8 }, 'end', 50, 10, { start: 2, end: 10 }],
    [{ start: 0, end: 0.08 }, 'start', 0.05, 0.08, { start: 0, end: 0.08 }],
  ] as const)('dragging %j by its %s to %s in %s s gives %j', (window, handle, value, duration, result) => {
    const got = dragTrimHandle(window, handle, value, duration);
    expect(got.start).toBeCloseTo(result.start, 9);
    expect(got.end).toBeCloseTo(result.end, 9);
  });
});

describe('voice values', () => {
  it.each([
    [true, 'off', 'standard'],
    [false, 'maximum', 'off'],
    [undefined, 'loud', 'standard'],
    [undefined, 'strong', 'strong'],
    [true, 42, 'standard'],
  ])('noise mode of (%s, %s) is %s', (enabled, mode, result) => {
    expect(noiseModeFrom(enabled, mode)).toBe(result);
  });

  it.each([[45, 30], [-3, 0], ['12', 0], [Number.NaN, 0], [12, 12]])('ducking %s is %s', (v, r) => {
    expect(sanitiseDucking(v)).toBe(r);
  });

  it('keeps known enhancements only', () => {
    expect(sanitiseEnhancement('warm')).toBe('warm');
    expect(sanitiseEnhancement('loud')).toBe('off');
  });
});

describe('shortcut text', () => {
  it.each([
    [{ key: ' ', code: 'Space' }, 'Space'],
    [{ key: 'q', code: 'KeyQ' }, 'Q'],
    [{ key: '2', code: 'Digit2' }, '2'],
    [{ key: 'F5', code: 'F5' }, 'F5'],
    [{ key: 'ArrowUp', code: 'ArrowUp' }, 'ArrowUp'],
    [{ key: '-', code: 'Minus' }, 'Minus'],
    [{ key: 'Dead', code: 'BracketLeft' }, 'BracketLeft'],
    [{ key: 'é', code: 'Digit2' }, '2'],
    [{ key: 'Unidentified', code: 'KeyA' }, 'A'],
  ])('key name of %j is %s', (event, name) => {
    expect(keyName(event)).toBe(name);
  });

  it.each([
    ['Ctrl+É', 'Ctrl+2'],
    ['Alt+&', 'Alt+1'],
    ['Shift+&', 'Shift+&'],
    ['Shift+É', 'Shift+2'],
    ['ctrl+shift+°', 'Ctrl+Shift+Minus'],
    ['Ctrl+K', 'Ctrl+K'],
  ])('legacy %s becomes %s', (text, result) => {
    expect(normaliseLegacyShortcut(text)).toBe(result);
  });

  it('parses and formats in the fixed modifier order', () => {
    expect(parseShortcut('cmd+k')).toEqual({ key: 'k', ctrl: false, alt: false, shift: false, meta: true });
    expect(formatShortcut(parseShortcut('Shift+Cmd+Alt+Ctrl+X'))).toBe('Ctrl+Alt+Shift+Cmd+X');
  });
});

describe('hue', () => {
  it('hashes UTF-16 code units with FNV-1a', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('foobar')).toBe(0xbf9cf968);
    expect(hueFromName('a')).toBe(0xe40c292c % 360);
  });
});

const s = (id: string, name: string, order?: number, customName?: string): SoundLike => ({ id, name, order, customName });

describe('ordering of sounds', () => {
  it('sorts by order, then ordered first, then by display key and id', () => {
    const list = [s('d', 'zeta'), s('c', 'Alpha'), s('b', 'x', 5), s('a', 'y', 2), s('e', 'ignored', undefined, 'alpha')];
    expect(sortSounds(list).map((x) => x.id)).toEqual(['a', 'b', 'c', 'e', 'd']);
    expect(compareSounds(s('b', 'Same'), s('a', 'same'))).toBeGreaterThan(0);
    expect(nextOrder(list)).toBe(5 + 1024);
    expect(nextOrder([s('a', 'a')])).toBeUndefined();
  });

  const ordered = [s('a', 'a', 1024), s('b', 'b', 2048), s('c', 'c', 3072)];
  const ids = ['a', 'b', 'c'];

  it.each([
    ['to the middle', ordered, 'c', 1, { c: 1536 }],
    ['to the front', ordered, 'c', 0, { c: 0 }],
    ['to the end', ordered, 'a', 2, { a: 4096 }],
    ['to its own place', ordered, 'b', 1, {}],
    ['an unknown id', ordered, 'x', 0, {}],
    ['among unordered sounds', [s('a', 'a'), s('b', 'b'), s('c', 'c')], 'c', 0, { a: 1024, b: 2048, c: 0 }],
    [
      'into a gap that is too small',
      [s('a', 'a', 1024), s('b', 'b', 1024.000001), s('c', 'c', 3072)],
      'c',
      1,
      { b: 3072, c: 2048 },
    ],
  ])('moving %s', (_what, all, moved, index, changes) => {
    expect(Object.fromEntries(reorder(all, ids, moved as string, index as number))).toEqual(changes);
  });

  it('moves among the visible sounds only', () => {
    // b is hidden: moving c before a's follower leaves b where it is.
    const changes = reorder(ordered, ['a', 'c'], 'c', 0);
    expect(Object.fromEntries(changes)).toEqual({ c: 0 });
  });
});

describe('accepted files', () => {
  it.each([
    ['music/.mp3', false],
    // What the import dialog offers, a drop takes.
    ['song.m4a', true],
    ['voice.OPUS', true],
    ['notes.pdf', false],
    ['a.MP3', true],
    ['C:\\sounds\\horn.flac', true],
    ['dir.wav/file', false],
  ])('%s is audio: %s', (path, ok) => {
    expect(isAudioPath(path)).toBe(ok);
  });

  it('falls back to the media type without a name', () => {
    expect(isAudioFile('', 'Audio/X-WAV')).toBe(true);
    expect(isAudioFile('', 'video/mp4')).toBe(false);
    expect(isAudioFile('clip.ogg', 'video/mp4')).toBe(true);
  });
});

describe('provenance', () => {
  const base = { provider: 'freesound', url: 'https://freesound.org/s/1/' };

  it('keeps a licence with a plain-http address but without the address', () => {
    const origin = sanitiseOrigin({ ...base, license: { code: 'CC0', name: 'CC0 1.0', url: 'http://creativecommons.org/x' } });
    expect(origin?.license).toEqual({ code: 'CC0', name: 'CC0 1.0', url: null });
  });

  it.each([
    ['an unknown provider', { ...base, provider: 'radio' }],
    ['an overlong address', { ...base, url: `https://a.example/${'x'.repeat(500)}` }],
    ['a script address', { ...base, url: 'javascript:alert(1)' }],
    ['a list', [base]],
    ['no object', 'https://freesound.org'],
  ])('drops %s', (_what, value) => {
    expect(sanitiseOrigin(value)).toBeUndefined();
  });

  it('cuts texts and drops a licence without a name', () => {
    const origin = sanitiseOrigin({
      ...base,
      author: 'a'.repeat(600),
      attribution: 'b'.repeat(1200),
      title: '',
      license: { code: 'x' },
    });
    expect(origin).toEqual({ ...base, author: 'a'.repeat(500), attribution: 'b'.repeat(1000) });
  });

  it('keeps a licence address only on the Creative Commons host over https', () => {
    const url = 'https://creativecommons.org/licenses/by/4.0/';
    expect(sanitiseOrigin({ ...base, license: { code: 'c', name: 'n', url } })?.license?.url).toBe(url);
    const other = 'https://evil.example/creativecommons.org';
    expect(sanitiseOrigin({ ...base, license: { code: 'c', name: 'n', url: other } })?.license?.url).toBeNull();
  });
});
