import { describe, expect, it } from 'vitest';
import { keyValue, moveHandle, pointerFraction } from './trim';

describe('trim handles', () => {
  it.each([
    ['start past the end', { start: 0, end: 5 }, 'start', 9, 10, { start: 4.9, end: 5 }],
    ['end before the start', { start: 3, end: 5 }, 'end', 1, 10, { start: 3, end: 3.1 }],
    ['end beyond the file', { start: 0, end: 5 }, 'end', 12, 10, { start: 0, end: 10 }],
    ['start below zero', { start: 2, end: 5 }, 'start', -1, 10, { start: 0, end: 5 }],
    ['not a number', { start: 2, end: 5 }, 'start', Number.NaN, 10, { start: 0, end: 5 }],
    ['rounded to the millisecond', { start: 0, end: 5 }, 'start', 1.23456, 10, { start: 1.235, end: 5 }],
    ['a file of 0.1 s or less', { start: 0, end: 0.08 }, 'start', 0.05, 0.08, { start: 0, end: 0.08 }],
    ['an unknown length', { start: 0, end: 0 }, 'end', 3, Number.NaN, { start: 0, end: 0 }],
  ] as const)('%s', (_name, range, handle, value, duration, expected) =>
    expect(moveHandle(range, handle, value, duration)).toEqual(expected),
  );

  it.each([
    ['Home', 4, false, 0], ['End', 4, false, 10], ['PageUp', 4, false, 5], ['PageDown', 4, false, 3],
    ['ArrowLeft', 4, false, 3.95], ['ArrowUp', 4, true, 4.5], ['ArrowDown', 4, true, 3.5],
  ])('%s from %s (shift %s) gives %s', (key, current, shift, value) =>
    expect(keyValue(key, current, 10, shift)).toBeCloseTo(value, 9),
  );

  it('the pointer share is held within the box, a box of no width counts as 1 px', () => {
    expect(pointerFraction(150, 100, 200)).toBe(0.25);
    expect(pointerFraction(50, 100, 200)).toBe(0);
    expect(pointerFraction(400, 100, 200)).toBe(1);
    expect(pointerFraction(100.5, 100, 0)).toBe(0.5);
  });
});
