import { describe, expect, it } from 'vitest';
import { capColor } from '../console/console-pad-skin.component';
import { COLUMNS, fingerprint, ledColors, ledPixels, liveHeights } from './matrix-leds';

describe('matrix LEDs', () => {
  it('a fingerprint without peaks depends only on the id', () => {
    const a = fingerprint(null, 'sound-a');
    expect(a).toEqual(fingerprint(new Uint8Array(0), 'sound-a'));
    expect(a).not.toEqual(fingerprint(null, 'sound-b'));
    expect(a.every((h) => h >= 1 && h <= 10)).toBe(true);
    expect(a).toHaveLength(COLUMNS);
  });

  it('with three peaks every column reads at least one byte', () => {
    expect(fingerprint([255, 0, 128], 'x')).toEqual([10, 10, 10, 10, 10, 1, 1, 1, 1, 1, 5, 5, 5, 5]);
  });

  it('live heights come from the spectrum, 0 to 10', () => {
    expect(liveHeights([0, 0.34, 1.7, -1]).slice(0, 5)).toEqual([0, 3, 10, 0, 0]);
  });

  it('played columns at rest show one bright hue; rows 6 and up are warm when live', () => {
    const colors = ledColors(200);
    const pixels = ledPixels([10, 10], 'rest', 1, colors);
    // Column 0 is played: its top row uses the played colour of row 5.
    expect(pixels[0]).toBe(colors.played[5]);
    expect(pixels[1]).toBe(colors.rest[9]);
    expect(pixels[2]).toBe('#26262b');
    const live = ledPixels([10], 'live', 0, colors);
    expect(live[0]).toBe('#ff3b3b');
    expect(live[3 * COLUMNS]).toBe('#ffd23b');
  });
});

describe('console caps', () => {
  it.each([
    [44, false, 'orange'], [45, false, 'cream'], [190, false, 'graphite'], [290, false, 'cream'], [330, false, 'orange'],
    [200, true, 'cream'], [-20, false, 'orange'],
  ])('hue %s (image %s) gives a %s cap', (hue, image, cap) => expect(capColor(hue, image)).toBe(cap));
});
