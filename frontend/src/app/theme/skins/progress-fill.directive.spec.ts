import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProgressFillDirective, showProgress } from './progress-fill.directive';

@Component({
  imports: [ProgressFillDirective],
  template: `<canvas data-tsn-p appProgressFill></canvas>`,
})
class Host {}

@Component({
  imports: [ProgressFillDirective],
  template: `<canvas data-tsn-p appProgressFill fillMode="grows-right" fillPaint="color" style="color: red"></canvas>`,
})
class RightHost {}

@Component({
  imports: [ProgressFillDirective],
  template: `<canvas data-tsn-p appProgressFill fillMode="grows-right" fillPaint="hatch" style="color: blue"></canvas>`,
})
class HatchHost {}

type Op = [string, ...(number | string)[]];

/**
 * A 2D context that records what is drawn: rows (y, height), or columns (x, width) for a fill that
 * grows right, with the style it was drawn in; the gradient records its stops.
 */
function recordingContext(ops: Op[], columns = false) {
  const ctx = {
    fillStyle: '' as unknown,
    clearRect: (x: number, y: number, w: number, h: number) => ops.push(columns ? ['clear', x, w] : ['clear', y, h]),
    fillRect: (x: number, y: number, w: number, h: number) =>
      ops.push(columns ? ['fill', x, w, String(ctx.fillStyle)] : ['fill', y, h]),
    createLinearGradient: () => ({ addColorStop: (at: number, color: string) => ops.push(['stop', at, color]) }),
    createPattern: (tile: { id: string }) => `pattern of ${tile.id}`,
  };
  return ctx;
}

describe('progress fill', () => {
  let resized: (() => void)[] = [];
  beforeEach(() => {
    resized = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly cb: () => void) {}
        observe() {
          resized.push(() => this.cb());
        }
        disconnect() {}
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  async function setup(width: number, height: number, host: typeof Host | typeof RightHost | typeof HatchHost = Host) {
    const ops: Op[] = [];
    const fixture = TestBed.createComponent<object>(host);
    const canvas = fixture.nativeElement.querySelector('canvas') as HTMLCanvasElement;
    vi.spyOn(canvas, 'getContext').mockReturnValue(recordingContext(ops, host !== Host) as unknown as CanvasRenderingContext2D);
    const size = { width, height };
    Object.defineProperty(canvas, 'clientWidth', { get: () => size.width });
    Object.defineProperty(canvas, 'clientHeight', { get: () => size.height });
    fixture.detectChanges();
    resized.forEach((fire) => fire());
    const setP = async (p: string | null) => {
      if (p === null) canvas.style.removeProperty('--p');
      else canvas.style.setProperty('--p', p);
      await Promise.resolve();
    };
    const take = () => ops.splice(0);
    return { fixture, canvas, size, setP, take, resize: () => resized.forEach((fire) => fire()) };
  }

  it('draws only the rows between the old edge and the new one, and clears what is left when playback ends', async () => {
    const { setP, take, canvas } = await setup(50, 100);
    take();
    await setP('0');
    expect(take()).toEqual([['fill', 0, 100]]);
    expect([canvas.width, canvas.height]).toEqual([50, 100]);
    await setP('0.25');
    await setP('0.5');
    await setP('0.5');
    expect(take()).toEqual([
      ['clear', 0, 25],
      ['clear', 25, 25],
    ]);
    // A press on the pad plays it again from the start.
    await setP('0.1');
    expect(take()).toEqual([['fill', 10, 40]]);
    await setP(null);
    expect(take()).toEqual([['clear', 10, 90]]);
    await setP(null);
    expect(take()).toEqual([]);
  });

  it('takes a progress shown directly as it takes --p, without touching the style', async () => {
    const { take, canvas } = await setup(50, 100);
    take();
    expect(showProgress(canvas, '0')).toBe(true);
    expect(showProgress(canvas, '0.25')).toBe(true);
    expect(take()).toEqual([
      ['fill', 0, 100],
      ['clear', 0, 25],
    ]);
    expect(canvas.dataset['progress']).toBe('0.25');
    showProgress(canvas, null);
    expect(take()).toEqual([['clear', 25, 75]]);
    expect(canvas.getAttribute('style')).toBeNull();
    expect(canvas.hasAttribute('data-progress')).toBe(false);
    expect(showProgress(document.createElement('canvas'), '0.5')).toBe(false);
  });

  it('draws the whole fill again at a new size, at the progress it has', async () => {
    const { setP, take, size, resize, canvas } = await setup(50, 100);
    await setP('0.3');
    take();
    size.height = 200;
    resize();
    expect(take()).toEqual([
      ['stop', 0, 'hsl(265 85% 48%)'],
      ['stop', 1, 'hsl(305 80% 36%)'],
      ['fill', 60, 140],
    ]);
    expect(canvas.height).toBe(200);
  });

  it('grows from the left in its colour, one strip a step', async () => {
    const { setP, take, size, resize } = await setup(200, 40, RightHost);
    take();
    await setP('0');
    await setP('0.25');
    await setP('0.5');
    expect(take()).toEqual([
      ['fill', 0, 50, 'rgb(255, 0, 0)'],
      ['fill', 50, 50, 'rgb(255, 0, 0)'],
    ]);
    await setP('0.1');
    expect(take()).toEqual([['clear', 20, 80]]);
    size.width = 100;
    resize();
    expect(take()).toEqual([['fill', 0, 10, 'rgb(255, 0, 0)']]);
    await setP(null);
    expect(take()).toEqual([['clear', 0, 10]]);
  });

  it('hatches with a pattern of a tile drawn in its colour, fixed to the canvas', async () => {
    const tile: Op[] = [];
    const made = document.createElement.bind(document);
    vi.spyOn(document, 'createElement').mockImplementation((name: string, options?: ElementCreationOptions) => {
      const el = made(name, options);
      if (name === 'canvas') {
        el.id = 'the tile';
        vi.spyOn(el as HTMLCanvasElement, 'getContext').mockReturnValue({
          set fillStyle(v: string) {
            tile.push(['style', v]);
          },
          beginPath: () => undefined,
          moveTo: () => undefined,
          lineTo: () => undefined,
          closePath: () => undefined,
          fill: () => tile.push(['fill']),
        } as unknown as CanvasRenderingContext2D);
      }
      return el;
    });
    const { setP, take } = await setup(200, 40, HatchHost);
    await setP('0.3');
    await setP('0.4');
    expect(take()).toEqual([
      ['fill', 0, 60, 'pattern of the tile'],
      ['fill', 60, 20, 'pattern of the tile'],
    ]);
    expect(tile).toEqual([['style', 'rgb(0, 0, 255)'], ['fill']]);
  });
});
