import { describe, expect, it } from 'vitest';
import { radioStep } from '../editor/pad-editor.component';
import { clampMenu } from './folder-pills.component';
import { ImportQueue, filesLabel } from './import-queue.service';
import { importToasts, letterSections } from './soundboard.component';
import { nameSegments, padImageUrl, progressSteps, steppedProgress, trimmedPeaks } from './sound-pad.component';
import { boardCells } from './sound-records';

const record = (id: string, name: string) => ({ id, name, path: `/${id}`, volume: 1, speed: 1, folderIds: [] });

describe('pad pieces', () => {
  it.each([
    ['pad-1.png', '/img/pad-1.png'],
    ['../secret.png', null],
    ['a/b.png', null],
    ['a\\b.png', null],
    ['.hidden.png', null],
    [42, null],
  ])('the picture %j gives %j', (localPath, url) => {
    expect(padImageUrl({ image: { localPath: localPath as string } }, '/img')).toBe(url);
  });

  it('no picture before the images folder is known', () => {
    expect(padImageUrl({ image: { localPath: 'a.png' } }, null)).toBeNull();
  });

  it.each([
    [{ duration: 10, trimStart: 5 }, [5, 6, 7, 8, 9]],
    [{ duration: 10, trimEnd: 2 }, [0, 1]],
    [{ duration: 10, trimStart: 9.99, trimEnd: 10 }, [9]],
    [{ duration: 0, trimStart: 3 }, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
  ])('trim %j shows peaks %j', (sound, indices) => {
    const peaks = Uint8Array.from({ length: 10 }, (_, i) => i);
    expect([...trimmedPeaks(peaks, sound)]).toEqual(indices);
  });

  it('cuts the name into highlighted and plain runs', () => {
    expect(nameSegments('Bell ring', [0, 1, 2, 5])).toEqual([
      { text: 'Bel', highlighted: true }, { text: 'l ', highlighted: false },
      { text: 'r', highlighted: true }, { text: 'ing', highlighted: false },
    ]);
    expect(nameSegments('Bell', [])).toEqual([{ text: 'Bell', highlighted: false }]);
  });
});

describe('board pieces', () => {
  it('groups pads by letter, "#" first, ignoring case and accents and ordering numbers by value', () => {
    const cells = boardCells([
      record('1', 'Zap'), record('2', 'été'), record('3', 'Æther'), record('4', '10 bells'), record('5', '2 bells'),
      record('6', 'ßound'), record('7', 'Echo'), record('8', '!bang'),
    ]);
    expect(letterSections(cells).map((s) => [s.letter, s.cells.map((c) => c.sound!.name)])).toEqual([
      ['#', ['!bang', '2 bells', '10 bells']],
      ['A', ['Æther']],
      ['E', ['Echo', 'été']],
      ['S', ['ßound']],
      ['Z', ['Zap']],
    ]);
    expect(letterSections(boardCells([]))).toEqual([]);
  });

  it('keeps the cells of unchanged pads and makes new ones where a record or its place changed', () => {
    const [a, b, c] = [record('1', 'Alpha'), record('2', 'Bravo'), record('3', 'Charlie')];
    const before = boardCells([a, b]);
    const playing = { ...b, isPlaying: true };
    const after = boardCells([a, playing], before);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(after[1]!.sound).toBe(playing);
    expect(after.slice(2)).toEqual(before.slice(2));
    expect(after[2]).toBe(before[2]);
    // Another pad in front moves every cell after it.
    const moved = boardCells([c, a, playing], after);
    expect(moved.slice(0, 3).map((cell) => [cell.index, cell.sound!.name])).toEqual([[0, 'Charlie'], [1, 'Alpha'], [2, 'Bravo']]);
    expect(moved[1]).not.toBe(after[0]);
  });

  it.each([
    [{ imported: 1, importedIds: ['a'], skippedDuplicates: 1, errors: ['x.wav: y'] }, 'Memes',
      ['1 pad created · Memes · 1 already in your library', '1 file could not be imported · x.wav: y']],
    [{ imported: 3, importedIds: [], skippedDuplicates: 0, errors: [] }, null, ['3 pads created']],
    [{ imported: 0, importedIds: [], skippedDuplicates: 2, errors: [] }, null, ['2 sounds already in your library']],
    [{ imported: 0, importedIds: [], skippedDuplicates: 0, errors: ['a.wav: x', 'b.pdf: y'] }, null, ['2 files could not be imported · a.wav: x · b.pdf: y']],
    [{ imported: 0, importedIds: [], skippedDuplicates: 0, errors: ['a', 'b', 'c', 'd', 'e'] }, null, ['5 files could not be imported · a · b · c · 2 more']],
  ])('import summary %j gives %j', (summary, folder, texts) => {
    expect(importToasts(summary, folder).map((t) => t.message)).toEqual(texts);
  });

  it.each([
    [['/a/b/horn.mp3'], 'horn.mp3'],
    [['C:\\x\\bell.wav'], 'bell.wav'],
    [['/a.mp3', '/b.mp3'], '2 sounds'],
  ])('pending label of %j is %s', (paths, label) => expect(filesLabel(paths)).toBe(label));

  it('a file import\'s progress counts its earlier files as done and never goes back', () => {
    const queue = new ImportQueue();
    const two = queue.add({ kind: 'files', label: '2 sounds', paths: ['/a.wav', '/b.wav'] });
    const web = queue.add({ kind: 'web', label: 'clip' });
    const progress = () => queue.pending().map((p) => p.progress);
    expect(progress()).toEqual([undefined, undefined]);
    const steps: [string, number, number | undefined][] = [
      ['/a.wav', 50, 0.25], ['/a.wav', 100, 0.5], ['/a.wav', 40, 0.5], ['/b.wav', 50, 0.75],
      ['/elsewhere.wav', 90, 0.75], ['/b.wav', Number.NaN, 0.75], ['/b.wav', 250, 1],
    ];
    for (const [path, percent, whole] of steps) {
      queue.fileProgress(path, percent);
      expect(progress(), `${path} at ${percent}`).toEqual([whole, undefined]);
    }
    queue.remove(two);
    queue.fileProgress('/b.wav', 10);
    expect(queue.pending().map((p) => p.id)).toEqual([web]);
  });

  it.each([
    [[10, 10], [10, 10]],
    [[990, 700], [896, 646]],
    [[-5, -5], [4, 4]],
  ])('a 100×50 menu at %j in a 1000×700 window is placed at %j', ([x, y], [px, py]) => {
    expect(clampMenu(x!, y!, 100, 50, 1000, 700)).toEqual({ x: px, y: py });
  });

  it.each([
    ['End', 0, 10, 9], ['Home', 5, 10, 0], ['ArrowRight', 9, 10, 0], ['ArrowUp', 0, 10, 9], ['ArrowDown', -1, 10, 1], ['a', 3, 10, null],
  ])('radio key %s from %s of %s goes to %s', (key, at, n, next) => expect(radioStep(key, at, n)).toBe(next));
});

describe('progress fill', () => {
  it('a 12 s play on a 112 px pad changes the fill once per pixel, not on every frame, and ends full', () => {
    const steps = progressSteps({ width: 112, height: 100 }, 1);
    expect(steps).toBe(112);
    const seen: string[] = [];
    for (let t = 0; t <= 12_000; t += 1000 / 60) {
      const p = steppedProgress(t / 12_000, steps);
      if (p !== seen.at(-1)) seen.push(p);
    }
    expect(seen.length).toBeLessThanOrEqual(steps + 1);
    expect(seen.length).toBeGreaterThan(steps / 2);
    expect([seen[0], seen.at(-1), steppedProgress(1.7, steps), steppedProgress(-1, steps)]).toEqual(['0.0000', '1.0000', '1.0000', '0.0000']);
  });

  it.each([
    [{ width: 112, height: 100 }, 2, 224],
    [{ width: 0, height: 0 }, 1, 0],
    [{ width: 50.2, height: 40 }, Number.NaN, 51],
  ])('a %j pad at pixel ratio %s has %s steps', (box, ratio, steps) => expect(progressSteps(box, ratio)).toBe(steps));
});
