import { dragTrimHandle, positiveDuration, type TrimRange } from '../core/records';

export const FINE_STEP = 0.05;
export const COARSE_STEP = 0.5;
export const PAGE_STEP = 1;
export const TRIM_KEYS: readonly string[] = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End'];

const ms = (v: number) => Math.round(v * 1000) / 1000;

/** Moves one handle; the handles never come closer than 0.1 s. Rounded to the millisecond. */
export function moveHandle(range: TrimRange, handle: 'start' | 'end', value: number, duration: unknown): TrimRange {
  const d = positiveDuration(duration);
  const next = dragTrimHandle(range, handle, Number.isFinite(value) ? value : Number.NaN, d);
  return { start: Math.min(d, ms(next.start)), end: Math.min(d, ms(next.end)) };
}

/** The value a handled key gives, from the handle's current value. */
export function keyValue(key: string, current: number, duration: number, shift: boolean): number {
  const step = shift ? COARSE_STEP : FINE_STEP;
  switch (key) {
    case 'Home': return 0;
    case 'End': return duration;
    case 'PageUp': return current + PAGE_STEP;
    case 'PageDown': return current - PAGE_STEP;
    case 'ArrowLeft':
    case 'ArrowDown': return current - step;
    default: return current + step;
  }
}

/** The pointer's place in the box as a share of its width, within 0..1. */
export function pointerFraction(clientX: number, left: number, width: number): number {
  const f = (clientX - left) / (width === 0 ? 1 : width);
  return Math.min(1, Math.max(0, f));
}

export const sameRange = (a: TrimRange, b: TrimRange) => a.start === b.start && a.end === b.end;
