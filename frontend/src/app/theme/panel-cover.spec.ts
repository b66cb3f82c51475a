import { describe, expect, it } from 'vitest';
import { coverClipPath, opaqueColour } from './panel-cover';

describe('opaqueColour', () => {
  it.each([
    ['rgb(28, 24, 41)', true],
    ['rgba(28, 24, 41, 1)', true],
    ['rgb(28 24 41 / 100%)', true],
    ['rgba(20, 17, 31, 0.91)', false],
    ['rgb(28 24 41 / 50%)', false],
    ['rgba(0, 0, 0, 0)', false],
    ['transparent', false],
    ['color(srgb 0.1 0.1 0.2)', false],
    ['', false],
  ])('%s hides what is beneath: %s', (colour, opaque) => {
    expect(opaqueColour(colour)).toBe(opaque);
  });
});

describe('coverClipPath', () => {
  it('cuts the cover out on whole pixels inside it, relative to the box', () => {
    const path = coverClipPath({ left: 10.5, top: 20 }, { left: 100.2, top: 50, right: 300.8, bottom: 80 });
    expect(path).toMatch(/^polygon\(evenodd, /);
    // The hole: 89.7 → 90, 30, 290.3 → 290, 60; never past the cover's edges.
    expect(path.endsWith('90px 30px, 290px 30px, 290px 60px, 90px 60px, 90px 30px)')).toBe(true);
  });

  it.each([
    ['no cover', null],
    ['a cover thinner than a pixel', { left: 10.2, top: 0, right: 10.9, bottom: 50 }],
  ])('%s keeps everything', (_, cover) => {
    expect(coverClipPath({ left: 0, top: 0 }, cover)).toBe('');
  });
});
