import { describe, expect, it } from 'vitest';
import { FuzzySearchService } from './fuzzy-search.service';
import { cleanSoundName, formatDuration, importFailure, indexLetter, slotCount, soundDisplayName } from './sound-records';

describe('names and numbers of the board', () => {
  it.each([
    ['  air_horn--LOUD.MP3 ', 'air horn LOUD'],
    ['track.webm', 'track'],
    ['notes.txt', 'notes.txt'],
    ['___.wav', '___.wav'],
    ['a   b\tc', 'a b c'],
  ])('cleanSoundName(%j) is %j', (name, clean) => expect(cleanSoundName(name)).toBe(clean));

  it('shows the custom name before the cleaned file name', () => {
    expect(soundDisplayName({ name: 'bell_ring.mp3', customName: 'Ding' })).toBe('Ding');
    expect(soundDisplayName({ name: 'bell_ring.mp3', customName: '' })).toBe('bell ring');
  });

  it.each([
    [Number.NaN, '0:00'], [0, '0:00'], [-3, '0:00'], [0.5, '0.5s'], [0.04, '0.1s'],
    [7, '0:07'], [185, '3:05'], [4500, '75:00'],
    // Lengths of a trim carry the float error of a subtraction.
    [1.4 - 0.4, '0:01'], [2.3 - 1.6, '0.7s'], [0.95, '0.9s'], [0.0004, '0.1s'],
  ])('formatDuration(%s) is %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([[0, 12], [10, 16], [12, 16], [13, 20], [40, 44]])('%s sounds take %s slots', (n, slots) =>
    expect(slotCount(n)).toBe(slots),
  );

  it.each([
    ['Æther', 'A'], ['Œuvre', 'O'], ['ßtraße', 'S'], ['été', 'E'], ['2 Fast', '#'], ['!bang', '#'], ['   zap', 'Z'],
    ['øre', 'O'], ['', '#'],
  ])('indexLetter(%j) is %s', (name, letter) => expect(indexLetter(name)).toBe(letter));
});

describe('import failures', () => {
  it.each([
    ['Failed to decode audio: no audio stream found', 'a.wav: there is no sound in this file'],
    ['Failed to read file: Permission denied', 'a.wav: could not be read (Permission denied)'],
    [
      'Too long to import: a stereo sound at 48000 Hz can be up to 1 h 33 min, this one is 2 h 0 min',
      'a.wav: too long to import (a stereo sound at 48000 Hz can be up to 1 h 33 min, this one is 2 h 0 min)',
    ],
  ])('%s reads %s', (error, shown) => expect(importFailure('/home/u/a.wav', error)).toBe(shown));
});

describe('fuzzy search', () => {
  const search = new FuzzySearchService();
  it.each([
    ['bel', 'Bell ring', { score: 100, matchedIndices: [0, 1, 2] }],
    ['brg', 'bell ring', { score: 70, matchedIndices: [0, 5, 8] }],
    ['clapp', 'clap', { score: 35, matchedIndices: [] }],
    ['xq', 'xy', null],
    ['', 'anything', null],
    ['cafe', 'Café crème', { score: 100, matchedIndices: [0, 1, 2, 3] }],
  ])('match(%j, %j)', (query, text, expected) => expect(search.match(query, text)).toEqual(expected));

  it('ranks by score and keeps the input order for equal scores', () => {
    const s = (id: string, name: string) => ({ id, name, path: '', volume: 1, speed: 1, folderIds: [] });
    const found = search.search('dr', [s('1', 'adore'), s('2', 'drum'), s('3', 'door'), s('4', 'drop'), s('5', 'zzz')]);
    expect(found.map((f) => [f.id, f.score])).toEqual([['2', 100], ['4', 100], ['1', 80], ['3', 75]]);
  });

  it('finds a renamed pad by the file name it shows, marking no letters of its own name', () => {
    const s = (id: string, name: string, customName?: string) => ({ id, name, customName, path: '', volume: 1, speed: 1, folderIds: [] });
    const found = search.search('air horn', [
      s('renamed', 'air_horn-LOUD.mp3', 'Boo'),
      s('plain', 'air_horn.mp3'),
      s('both', 'air_horn_2.wav', 'Air horn two'),
      s('other', 'bell.mp3', 'Air'),
    ]);
    expect(found.map((f) => [f.id, f.score, f.matchedIndices])).toEqual([
      ['renamed', 100, []],
      ['plain', 100, [0, 1, 2, 3, 4, 5, 6, 7]],
      ['both', 100, [0, 1, 2, 3, 4, 5, 6, 7]],
    ]);
  });
});
