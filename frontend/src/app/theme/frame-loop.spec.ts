import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DATA_IDLE_MS, FRAME_SCHEDULER, FrameLoop, FrameMonitor } from './frame-loop';
import { ThemeService } from './theme.service';
import { UI_CLOCK } from './tokens';

/** Frames and waits run only when the test says so, on a clock of its own. */
class ManualScheduler {
  pending = new Map<number, (t: number) => void>();
  waits = new Map<number, { at: number; run: () => void }>();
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
  wait(run: () => void, ms: number): number {
    const handle = this.next++;
    this.waits.set(handle, { at: this.now + ms, run });
    return handle;
  }
  cancelWait(handle: unknown): void {
    this.waits.delete(handle as number);
  }
  /** Time passes: the waits due by then end at their time. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.waits].filter(([, w]) => w.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.waits.delete(due[0]);
      this.now = Math.max(this.now, due[1].at);
      due[1].run();
    }
    this.now = end;
  }
  /** `gap` ms pass, then the frames asked for run. */
  frame(gap: number): void {
    this.advance(gap);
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
      { provide: UI_CLOCK, useValue: () => scheduler.now },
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

  describe('paced tasks', () => {
    it('run on the frame after new data and, without data, every idle interval, with the time since their last run', () => {
      const { loop, scheduler } = setup();
      const runs: [number, number][] = [];
      loop.add((t, d) => runs.push([t, d]), { paced: true });
      scheduler.frame(16);
      // Between reports nothing asks for a frame.
      scheduler.frame(16);
      expect(scheduler.pending.size).toBe(0);
      scheduler.advance(10);
      loop.changed();
      scheduler.frame(5);
      // No data: the next run waits for the idle interval, then one more after it.
      scheduler.advance(DATA_IDLE_MS - 1);
      expect(scheduler.pending.size).toBe(0);
      scheduler.frame(1);
      scheduler.frame(DATA_IDLE_MS);
      expect(runs).toEqual([
        [16, 0],
        [47, 31],
        [47 + DATA_IDLE_MS, DATA_IDLE_MS],
        [47 + 2 * DATA_IDLE_MS, DATA_IDLE_MS],
      ]);
    });

    it('while data comes more often than the idle interval, wake the page only for it', () => {
      const { loop, scheduler } = setup();
      let runs = 0;
      loop.add(() => runs++, { paced: true });
      scheduler.frame(16);
      let ended = 0;
      const wait = scheduler.wait.bind(scheduler);
      scheduler.wait = (run, ms) => wait(() => (ended++, run()), ms);
      for (let i = 0; i < 50; i++) {
        scheduler.advance(DATA_IDLE_MS - 9);
        loop.changed();
        scheduler.frame(1);
      }
      expect(runs).toBe(51);
      expect(ended).toBe(0);
      // When it stops, the idle runs go on.
      scheduler.frame(DATA_IDLE_MS);
      expect(runs).toBe(52);
      expect(ended).toBe(1);
    });

    it('beside a task of every frame, run only on data and idle frames', () => {
      const { loop, scheduler } = setup();
      let every = 0;
      let paced = 0;
      loop.add(() => paced++, { paced: true });
      loop.add(() => every++);
      for (let i = 0; i < 30; i++) {
        if (i % 2 === 0) loop.changed();
        scheduler.frame(16);
      }
      expect(every).toBe(30);
      expect(paced).toBe(15);
    });

    it.each([
      [4, false],
      [30, true],
    ])('are judged by the page\'s own time per frame, not by the gaps between data: drawn %i ms after asked, slow %s', (late, slow) => {
      // Data every 40 ms, each frame drawn `late` ms after the report asked for it.
      const { loop, scheduler, downgrades } = setup();
      loop.add(() => undefined, { measure: true, paced: true });
      for (let i = 0; i < 400; i++) {
        scheduler.advance(40 - late);
        loop.changed();
        scheduler.frame(late);
      }
      expect(downgrades.length > 0).toBe(slow);
    });

    it('a frame whose tasks take long counts as slow', () => {
      const { loop, scheduler, downgrades } = setup();
      loop.add(() => (scheduler.now += 30), { measure: true, paced: true });
      for (let i = 0; i < 200; i++) {
        scheduler.advance(10);
        loop.changed();
        scheduler.frame(1);
      }
      expect(downgrades.length).toBeGreaterThan(0);
    });
  });
});
