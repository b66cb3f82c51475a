import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProgressFillDirective } from './progress-fill.directive';

@Component({
  imports: [ProgressFillDirective],
  template: `<canvas data-tsn-p appProgressFill></canvas>`,
})
class Host {}

type Op = [string, ...(number | string)[]];

/** A 2D context that records what is drawn; the gradient records its stops. */
function recordingContext(ops: Op[]) {
  return {
    fillStyle: '' as unknown,
    clearRect: (x: number, y: number, w: number, h: number) => ops.push(['clear', y, h]),
    fillRect: (x: number, y: number, w: number, h: number) => ops.push(['fill', y, h]),
    createLinearGradient: () => ({ addColorStop: (at: number, color: string) => ops.push(['stop', at, color]) }),
  };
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

  async function setup(width: number, height: number) {
    const ops: Op[] = [];
    const fixture = TestBed.createComponent(Host);
    const canvas = fixture.nativeElement.querySelector('canvas') as HTMLCanvasElement;
    vi.spyOn(canvas, 'getContext').mockReturnValue(recordingContext(ops) as unknown as CanvasRenderingContext2D);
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
    return { canvas, size, setP, take, resize: () => resized.forEach((fire) => fire()) };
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
});
