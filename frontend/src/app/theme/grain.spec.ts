import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { grainTile, sizedSvg } from './grain';

describe('grain bitmap', () => {
  it.each([
    [1024, 768, 768],
    [640, 900, 640],
    [100, 80, 200],
    [4000, 3000, 1200],
    [Number.NaN, 768, 200],
  ])('a %d by %d window gets a tile of %d', (w, h, side) => {
    expect(grainTile(w, h)).toBe(side);
  });

  it('sizes the shipped texture on its root element only', () => {
    const text = readFileSync(join(process.cwd(), 'public', 'assets', 'noise.svg'), 'utf8');
    const sized = sizedSvg(text, 768) ?? '';
    expect(sized).toMatch(/^<svg width="768" height="768" xmlns=[^>]*viewBox="0 0 200 200">/);
    expect(sized).toContain('<rect width="100%" height="100%"');
  });

  it.each([
    ['<svg width="10" viewBox="0 0 1 1"></svg>'],
    ['<svg viewBox="0 0 1 1" height="3"></svg>'],
    ['<html></html>'],
    [''],
  ])('leaves %j alone', (text) => {
    expect(sizedSvg(text, 100)).toBeNull();
  });
});
