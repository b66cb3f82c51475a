import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FRAME_SCHEDULER, FrameLoop, FrameMonitor } from './frame-loop';
import { ThemeService } from './theme.service';

/** Frames run only when the test says so. */
class ManualScheduler {
  pending = new Map<number, (t: number) => void>();
  private next = 1;
  now = 0;
  request(callback: (t: number) => void): number {
    const handle = this.next++;
    this.pending.set(handle, callback);
    return handle;
  }
  cancel(handle: unknown): void {
    this.pending.delete(handle as number);
  }
  frame(gap: number): void {
    this.now += gap;
    const callbacks = [...this.pending.values()];
    this.pending.clear();
    callbacks.forEach((cb) => cb(this.now));
  }
}

function setup() {
  const scheduler = new ManualScheduler();
  const downgrades: number[] = [];
  TestBed.configureTestingModule({
    providers: [
      { provide: FRAME_SCHEDULER, useValue: scheduler },
      { provide: ThemeService, useValue: { downgradeAuto: () => (downgrades.push(scheduler.now), true) } },
    ],
  });
  return { loop: TestBed.inject(FrameLoop), scheduler, downgrades };
}

let hidden = false;
Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
afterEach(() => {
  hidden = false;
});

describe('FrameMonitor', () => {
  it.each([
    [10, 'smooth'],
    [11, 'slow'],
  ])('a window of 100 frames with %s slow ones is %s', (slow, verdict) => {
    // The window closes exactly on the hundredth frame.
    const monitor = new FrameMonitor(slow * 30 + (100 - slow) * 10, 0.1, 25);
    const verdicts = Array.from({ length: 100 }, (_, i) => monitor.recordFrame(i < slow ? 30 : 10));
    expect(verdicts.slice(0, -1).every((v) => v === 'pending')).toBe(true);
    expect(verdicts.at(-1)).toBe(verdict);
  });

  it('ignores deltas that are not finite numbers above 0', () => {
    const monitor = new FrameMonitor(10);
    expect([0, -5, Number.NaN, Infinity].map((d) => monitor.recordFrame(d))).toEqual(Array(4).fill('pending'));
    expect(monitor.recordFrame(10)).toBe('smooth');
  });
});

describe('FrameLoop', () => {
  it('passes a delta of 0 on the first frame and after a pause', () => {
    const { loop, scheduler } = setup();
    const deltas: number[] = [];
    loop.add((_t, d) => deltas.push(d));
    scheduler.frame(16);
    scheduler.frame(16);
    scheduler.frame(300);
    scheduler.frame(20);
    expect(deltas).toEqual([0, 16, 0, 20]);
  });

  it('asks for a downgrade after the warm-up and two slow windows, then every second slow window', () => {
    const { loop, scheduler, downgrades } = setup();
    loop.add(() => undefined, { measure: true });
    for (let i = 0; i < 400; i++) scheduler.frame(40);
    // Windows close at about 2, 4, 6, 8, 10, 12, 14, 16 s; the first is warm-up.
    expect(downgrades.map((t) => Math.round(t / 1000))).toEqual([6, 10, 14]);
  });

  it('never asks with smooth frames or without a measuring task', () => {
    const smooth = setup();
    smooth.loop.add(() => undefined, { measure: true });
    for (let i = 0; i < 1000; i++) smooth.scheduler.frame(16);
    expect(smooth.downgrades).toEqual([]);
    TestBed.resetTestingModule();
    const unmeasured = setup();
    unmeasured.loop.add(() => undefined);
    for (let i = 0; i < 400; i++) unmeasured.scheduler.frame(40);
    expect(unmeasured.downgrades).toEqual([]);
  });

  it('isolates a throwing task', () => {
    const { loop, scheduler } = setup();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let ran = 0;
    loop.add(() => {
      throw new Error('bad');
    });
    loop.add(() => ran++);
    scheduler.frame(16);
    scheduler.frame(16);
    expect(ran).toBe(2);
    expect(error).toHaveBeenCalledWith('Frame task failed:', expect.any(Error));
  });

  it('handles tasks added and removed during a frame', () => {
    const { loop, scheduler } = setup();
    const runs: string[] = [];
    let removeSelf: () => void = () => undefined;
    removeSelf = loop.add(() => {
      runs.push('self');
      removeSelf();
      removeSelf();
    });
    scheduler.frame(16);
    expect(scheduler.pending.size).toBe(0);
    loop.add(() => {
      runs.push('outer');
      if (runs.filter((r) => r === 'outer').length === 1) loop.add(() => runs.push('inner'));
    });
    scheduler.frame(16);
    scheduler.frame(16);
    expect(runs).toEqual(['self', 'outer', 'outer', 'inner']);
  });

  it('requests no frame while the page is hidden and starts again when shown', () => {
    const { loop, scheduler } = setup();
    const deltas: number[] = [];
    loop.add((_t, d) => deltas.push(d));
    scheduler.frame(16);
    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(scheduler.pending.size).toBe(0);
    loop.add(() => undefined);
    expect(scheduler.pending.size).toBe(0);
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    scheduler.frame(5000);
    expect(deltas).toEqual([0, 0]);
  });
});
