import { fnv1a } from '../../../core/records';

export const COLUMNS = 14;
export const ROWS = 10;
const OFF = '#26262b';

const hold = (v: number, low: number, high: number) => Math.min(high, Math.max(low, v));

/** Column heights at rest: from the peaks, else a sequence seeded by the sound id. */
export function fingerprint(peaks: ArrayLike<number> | null, id: string): number[] {
  if (peaks && peaks.length > 0) {
    const n = peaks.length;
    return Array.from({ length: COLUMNS }, (_, a) => {
      const from = Math.floor((a * n) / COLUMNS);
      const to = Math.max(from + 1, Math.floor(((a + 1) * n) / COLUMNS));
      let m = 0;
      for (let i = from; i < to && i < n; i++) m = Math.max(m, peaks[i]!);
      return hold(Math.round((m / 255) * ROWS), 1, ROWS);
    });
  }
  let seed = fnv1a(id) % 233280;
  const draw = () => {
    seed = (seed * 9301 + 49297) % 233280;
    return seed / 233280;
  };
  return Array.from({ length: COLUMNS }, (_, o) => hold(Math.round((Math.sin((o / 13) * Math.PI) * 0.7 + draw() * 0.5) * 9), 1, ROWS));
}

export function liveHeights(spectrum: ArrayLike<number>): number[] {
  return Array.from({ length: COLUMNS }, (_, s) => hold(Math.round((spectrum[s] ?? 0) * ROWS), 0, ROWS));
}

export interface LedColors {
  rest: string[];
  live: string[];
  played: string[];
}

const colorCache = new Map<number, LedColors>();

export function ledColors(hue: number): LedColors {
  let c = colorCache.get(hue);
  if (!c) {
    const hot = (r: number, l: number) => (r >= 8 ? '#ff3b3b' : r >= 6 ? '#ffd23b' : `hsl(${hue}, 95%, ${l}%)`);
    c = {
      rest: Array.from({ length: ROWS }, (_, r) => `hsl(${hue}, 70%, ${25 + 3 * r}%)`),
      live: Array.from({ length: ROWS }, (_, r) => hot(r, 45)),
      played: Array.from({ length: ROWS }, (_, r) => hot(r, 62)),
    };
    colorCache.set(hue, c);
  }
  return c;
}

/** The colour of each of the 140 LEDs, row by row from the top. */
export function ledPixels(heights: readonly number[], mode: 'rest' | 'live', played: number, colors: LedColors): string[] {
  const out = new Array<string>(COLUMNS * ROWS).fill(OFF);
  for (let r = 0; r < ROWS; r++) {
    for (let s = 0; s < COLUMNS; s++) {
      if (!((heights[s] ?? 0) > r)) continue;
      const color = s < played ? colors.played[mode === 'rest' ? Math.min(r, 5) : r]! : (mode === 'rest' ? colors.rest : colors.live)[r]!;
      out[(ROWS - 1 - r) * COLUMNS + s] = color;
    }
  }
  return out;
}
