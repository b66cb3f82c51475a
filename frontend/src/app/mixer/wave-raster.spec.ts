import { describe, expect, it } from 'vitest';
import { WaveRaster } from './wave-raster';

const W = 40;
const H = 20;
/** Straight RGBA per column: the left half `left`, the right half `right`. */
function columns(left: number[], right: number[]): Uint8ClampedArray {
  const table = new Uint8ClampedArray(W * 4);
  for (let x = 0; x < W; x++) table.set(x < W / 2 ? left : right, x * 4);
  return table;
}
function render(draw: (r: WaveRaster) => void): Uint8ClampedArray {
  const raster = new WaveRaster(W, H);
  draw(raster);
  const data = new Uint8ClampedArray(W * H * 4);
  raster.writeTo(data);
  return data;
}
const at = (data: Uint8ClampedArray, x: number, y: number) => Array.from(data.subarray((y * W + x) * 4, (y * W + x) * 4 + 4));
const alphaSum = (data: Uint8ClampedArray) => data.filter((_, i) => i % 4 === 3).reduce((s, a) => s + a / 255, 0);

describe('WaveRaster', () => {
  const red = [255, 0, 0, 255];
  const blue = [0, 0, 255, 255];

  it('draws a line 1.5 wide as two rows at three quarters, each column in its colour, over a cleared buffer', () => {
    const data = render((r) => r.stroke([0, W], [10, 10], 2, 1.5, columns(red, blue)));
    expect(at(data, 5, 9)).toEqual([255, 0, 0, 191]);
    expect(at(data, 5, 10)).toEqual([255, 0, 0, 191]);
    expect(at(data, 30, 10)).toEqual([0, 0, 255, 191]);
    expect(at(data, 5, 8)).toEqual([0, 0, 0, 0]);
    expect(at(data, 5, 11)).toEqual([0, 0, 0, 0]);
  });

  it('covers about its width times its length, once where segments join, on slopes too', () => {
    const xs = [0, 10, 20, 30, 40];
    for (const ys of [
      [10, 10, 10, 10, 10],
      [2, 18, 2, 18, 2],
      [10, 3, 17, 10, 10],
    ]) {
      const length = xs.slice(1).reduce((s, x, k) => s + Math.hypot(x - xs[k], ys[k + 1] - ys[k]), 0);
      const data = render((r) => r.stroke(xs, ys, xs.length, 1.5, columns(red, red)));
      // The round ends reach past the buffer's edges; the sharp turns near its top and bottom
      // edges lose a little too.
      expect(alphaSum(data)).toBeGreaterThan(1.5 * length * 0.9);
      expect(alphaSum(data)).toBeLessThan(1.5 * length * 1.04);
      // A translucent line is never laid twice where its segments meet.
      const faint = render((r) => r.stroke(xs, ys, xs.length, 1.5, columns([255, 0, 0, 128], [255, 0, 0, 128])));
      expect(Math.max(...faint.filter((_, i) => i % 4 === 3))).toBeLessThanOrEqual(128);
    }
  });

  it('lays a second line over the first, translucent colours blended source over', () => {
    const half = [0, 0, 255, 128];
    const data = render((r) => {
      r.stroke([0, W], [10, 10], 2, 1.5, columns(red, red));
      r.stroke([0, W], [10, 10], 2, 1.5, columns(half, half));
    });
    // Coverage .75 of each: blue at .75 × 128/255 over red at .75.
    const [red1, , blue1, alpha] = at(data, 5, 10);
    const a2 = 0.75 * (128 / 255);
    const a = a2 + 0.75 * (1 - a2);
    expect(alpha).toBe(Math.round(a * 255));
    expect(red1).toBeCloseTo((255 * 0.75 * (1 - a2)) / a, -0.5);
    expect(blue1).toBeCloseTo((255 * a2) / a, -0.5);
  });

  it('skips points that are not numbers and clips what lies outside the buffer', () => {
    const data = render((r) => {
      r.stroke([-50, 5, NaN, 200], [-50, 5, 3, 400], 4, 1.5, columns(red, blue));
      r.stroke([10, 20], [-1e9, 1e9], 2, 1.5, columns(red, blue));
    });
    expect(data.length).toBe(W * H * 4);
    expect(alphaSum(data)).toBeGreaterThan(0);
  });
});

describe('WaveRaster between frames', () => {
  const red = [255, 0, 0, 255];
  it('writes out only the box the old and the new line lie in, and leaves nothing of the old line', () => {
    const raster = new WaveRaster(W, H);
    const data = new Uint8ClampedArray(W * H * 4);
    raster.stroke([0, W], [4, 4], 2, 1.5, columns(red, red));
    expect(raster.writeTo(data)).toEqual({ x: 0, y: 3, width: W, height: 2 });
    // Nothing drawn or cleared since: nothing to write.
    expect(raster.writeTo(data)).toBeNull();
    raster.clear();
    raster.stroke([10, 20], [15, 15], 2, 1.5, columns(red, red));
    expect(raster.writeTo(data)).toEqual({ x: 0, y: 3, width: W, height: 13 });
    // The same bytes as the second line drawn alone into a fresh buffer.
    const alone = new WaveRaster(W, H);
    alone.stroke([10, 20], [15, 15], 2, 1.5, columns(red, red));
    const fresh = new Uint8ClampedArray(W * H * 4);
    alone.writeTo(fresh);
    expect(Array.from(data)).toEqual(Array.from(fresh));
    // Cleared twice without a write between, both old boxes are written out.
    raster.clear();
    raster.stroke([0, 5], [1, 1], 2, 1.5, columns(red, red));
    raster.clear();
    expect(raster.writeTo(data)).toEqual({ x: 0, y: 0, width: 21, height: 16 });
    expect(data.every((v) => v === 0)).toBe(true);
  });
});
