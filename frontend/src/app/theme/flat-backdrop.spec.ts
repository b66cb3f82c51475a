import { describe, expect, it } from 'vitest';
import { centredTileOffset, gradientColour, imageless } from './flat-backdrop';

describe('the still backdrop', () => {
  it.each([
    ['radial-gradient(closest-side, rgba(109, 40, 217, 0.667), rgba(0, 0, 0, 0))', [109, 40, 217, 0.667]],
    ['radial-gradient(closest-side, rgb(14, 116, 144), transparent)', [14, 116, 144, 1]],
    ['radial-gradient(closest-side, rgb(219 39 119 / 27%), transparent)', [219, 39, 119, 0.27]],
    ['linear-gradient(rgba(1, 2, 3, 0.5), transparent)', null],
    ['radial-gradient(closest-side, red, transparent)', null],
    ['none', null],
  ])('reads the first colour of %s', (text, colour) => {
    const read = gradientColour(text);
    if (colour === null) expect(read).toBeNull();
    else read!.forEach((v, i) => expect(v).toBeCloseTo(colour[i] as number, 5));
  });

  it.each([
    ['none', true],
    // The backdrop's layers: the theme's image, then the colour's own.
    ['none, none', true],
    ['radial-gradient(circle, rgba(0, 0, 0, 0.1) 1px, rgba(0, 0, 0, 0) 1px), none', false],
    ['url("dots.png")', false],
  ])('%s is without an image: %s', (text, none) => {
    expect(imageless(text)).toBe(none);
  });

  it.each([
    // A tile as the background's "center" places it: its copies start at the offset, at most a tile before the box.
    [1024, 768, -640],
    [768, 768, 0],
    [700, 200, -150],
    [100, 200, -50],
    [500, 0, 0],
  ])('a box %d long starts its centred tile of %d at %d', (length, tile, start) => {
    const offset = centredTileOffset(length, tile);
    expect(offset).toBeCloseTo(start, 9);
    if (tile > 0) expect(((length - tile) / 2 - offset) % tile).toBeCloseTo(0, 9);
  });
});
