import { TestBed } from '@angular/core/testing';
import { describe, expect, it } from 'vitest';
import { FakeBackend, deferred, libraryProviders, settle } from '../library/fake-backend';
import { FRAME_SCHEDULER } from '../theme/frame-loop';
import { UI_CLOCK } from '../theme/tokens';
import { faderKeyValue, faderPointerValue, meterStrip } from './meter-fader.component';
import { LiveAudio, PeakHold, gained, smoothToward } from './live-audio';
import { tabCycle } from '../dock/tab-cycle';
import { wheelVolume, WheelSteps } from '../dock/wheel-steps';

describe('level maths', () => {
  it.each([
    [0.2, 0.6],
    [0.5, 1],
    [-1, 0],
    ['x', 0],
  ])('a reported level %j becomes %j', (raw, shown) => {
    expect(gained(raw)).toBeCloseTo(shown as number, 6);
  });

  it('rises with a 40 ms and falls with a 250 ms time constant', () => {
    expect(smoothToward(0, 1, 40)).toBeCloseTo(1 - Math.exp(-1), 6);
    expect(smoothToward(1, 0, 250)).toBeCloseTo(Math.exp(-1), 6);
    expect(smoothToward(0.5, 1, 0)).toBe(0.5);
    expect(smoothToward(Number.NaN, 1, 10)).toBe(0);
  });

  it('holds a peak 600 ms, then lets it fall 0.8 per second, never below the level', () => {
    const hold = new PeakHold();
    hold.update(1, 16);
    expect(hold.update(0, 600)).toBe(1);
    expect(hold.update(0, 100)).toBeCloseTo(0.92, 6);
    expect(hold.update(0.9, 100)).toBe(0.9);
  });
});

describe('LiveAudio', () => {
  function setup() {
    const fake = new FakeBackend();
    const clock = { now: 0 };
    TestBed.configureTestingModule({
      providers: [
        ...libraryProviders(fake, undefined, clock),
        { provide: FRAME_SCHEDULER, useValue: { request: () => 1, cancel: () => undefined } },
      ],
    });
    return { fake, clock, live: TestBed.inject(LiveAudio) };
  }

  it('maps a report, refuses a spectrum of the wrong length and caps the ducking', () => {
    const { live } = setup();
    live.onLevels({ inputRms: 0.2, duckingDb: 45, soundsSpectrum: new Array(14).fill(255) });
    expect(live.active).toBe(true);
    live.frame(1000);
    expect(live.levels.input).toBeCloseTo(0.6, 3);
    expect(live.levels.duckingDb).toBe(30);
    expect(live.levels.spectrum[0]).toBeCloseTo(1, 3);
    live.onLevels({ soundsSpectrum: new Array(13).fill(255) });
    live.frame(10_000);
    expect(Array.from(live.levels.spectrum).every((v) => v === 0)).toBe(true);
  });

  it('draws at the rate of the reports: each one asks for the frame that shows it, none in between', () => {
    const frames: ((t: number) => void)[] = [];
    let waiting = 0;
    TestBed.configureTestingModule({
      providers: [
        ...libraryProviders(new FakeBackend(), undefined, { now: 0 }),
        {
          provide: FRAME_SCHEDULER,
          useValue: {
            request: (cb: (t: number) => void) => frames.push(cb),
            cancel: () => undefined,
            wait: () => ++waiting,
            cancelWait: () => waiting--,
          },
        },
      ],
    });
    const live = TestBed.inject(LiveAudio);
    live.onLevels({ inputRms: 0.3, inputPeak: 0.3 });
    expect(frames.length).toBe(1);
    frames[0](16);
    // Drawn: the next frame waits for a report (or the idle interval).
    expect([frames.length, waiting]).toEqual([1, 1]);
    // The next report asks for its frame at once; the idle wait stays the only one armed.
    live.onLevels({ inputRms: 0.2, inputPeak: 0.2 });
    expect([frames.length, waiting]).toEqual([2, 1]);
  });

  it('goes to exactly zero once the reports stop and removes its frame task', () => {
    const { live, clock } = setup();
    live.onLevels({ inputRms: 0.3, inputPeak: 0.3 });
    live.frame(16);
    clock.now = 501;
    for (let i = 0; i < 400 && live.active; i++) live.frame(16);
    expect(live.active).toBe(false);
    expect([live.levels.input, live.levels.inputPeak]).toEqual([0, 0]);
  });

  it('asks readers to draw once per report, and at the report rate while settling after the reports stop', () => {
    const { live, clock } = setup();
    const frames = 60;
    let due = 0;
    for (let i = 0; i < frames; i++) {
      clock.now = i * 16.7;
      if (i % 2 === 0) live.onLevels({ inputRms: 0.2 + (i % 4) * 0.05 });
      live.frame(16.7);
      if (live.drawDue) due++;
    }
    expect(due).toBe(frames / 2);
    due = 0;
    let settling = 0;
    for (let i = frames; live.active; i++, settling++) {
      clock.now = i * 16.7;
      live.frame(16.7);
      if (live.drawDue) due++;
    }
    expect(settling).toBeGreaterThan(20);
    expect(due).toBeGreaterThan(settling / 3);
    expect(due).toBeLessThanOrEqual(Math.ceil(settling / 2) + 1);
  });

  it('listens while it has owners; one release called twice counts once', async () => {
    const { fake, live } = setup();
    const first = live.acquire();
    const second = live.acquire();
    await first.started;
    live.onLevels({ outputRms: 0.3 });
    first.release();
    first.release();
    expect(live.active).toBe(true);
    second.release();
    expect([live.active, live.levels.output]).toEqual([false, 0]);
  });

  it('a listener that arrives after a stop is removed at once', async () => {
    const { fake, live } = setup();
    const gate = deferred<void>();
    let removed = 0;
    const listen = fake.channel.listen;
    fake.channel.listen = async (event, handler) => {
      await gate.promise;
      await listen(event, handler);
      return () => void removed++;
    };
    const started = live.start();
    live.stop();
    gate.resolve();
    await started;
    await settle();
    expect(removed).toBe(1);
  });
});

describe('fader input', () => {
  it.each([
    ['ArrowUp', 1.37, 2, 1.38],
    ['ArrowUp', 1.995, 2, 2],
    ['End', 0.3, 2, 2],
    ['Home', 0.3, 1, 0],
    ['PageDown', 0.05, 1, 0],
    ['ArrowLeft', 0.5, 1, 0.49],
    ['a', 0.5, 1, null],
  ])('%s at %d (max %d) asks for %j', (key, value, max, next) => {
    expect(faderKeyValue(key, value, max)).toBe(next);
  });

  it('a drag past the end of the output track asks for exactly its maximum', () => {
    expect(faderPointerValue(500, 100, 200, 1)).toBe(1);
    expect(faderPointerValue(150, 100, 200, 2)).toBe(0.5);
    expect(faderPointerValue(0, 100, 200, 1)).toBe(0);
  });
});

describe('meter strip', () => {
  it.each([
    // level, peak, width, height, dpr: bar width and height, mark x and width
    [0, 0, 200, 7, 1, 0, 3, 0, 2],
    [0.5, 0.75, 200, 7, 1, 100, 3, 149, 2],
    [1, 1, 200, 7, 1, 200, 3, 198, 2],
    [2, -1, 200, 7, 1, 200, 3, 0, 2],
    [NaN, Infinity, 200, 7, 1, 0, 3, 0, 2],
    [0.25, 1, 400, 14, 2, 100, 6, 396, 4],
    [1, 1, 1, 2, 1, 1, 2, 0, 1],
  ])('level %d, peak %d on %dx%d at %dx: bar %d by %d, mark at %d, %d wide', (level, peak, w, h, dpr, lw, lh, px, pw) => {
    expect(meterStrip(level, peak, w, h, dpr)).toEqual({ levelWidth: lw, levelHeight: lh, peakX: px, peakWidth: pw });
  });
});

describe('tab in the open mixer', () => {
  it.each([
    [5, 0, false, 1], [5, 4, false, 0], [5, 0, true, 4], [5, 3, true, 2],
    [5, -1, false, 0], [5, -1, true, 4], [5, 7, false, 0], [1, 0, false, 0], [1, 0, true, 0], [0, -1, false, null],
  ])('%i stops, from %i (back %s) goes to %s', (count, index, back, next) => expect(tabCycle(count, index, back)).toBe(next));
});

describe('dock wheel', () => {
  it('adds movement within 300 ms into one step, starts over after a pause', () => {
    const wheel = new WheelSteps();
    expect(wheel.push(40, 0, 0, 800)).toBe(0);
    expect(wheel.push(20, 0, 100, 800)).toBe(1);
    const slow = new WheelSteps();
    slow.push(40, 0, 0, 800);
    expect(slow.push(20, 0, 400, 800)).toBe(0);
    expect(new WheelSteps().push(-3, 1, 0, 800)).toBe(-1);
  });

  it('rolling away raises the volume by 0.05, capped at 1', () => {
    expect(wheelVolume(0.5, -1)).toBe(0.55);
    expect(wheelVolume(1, -1)).toBe(1);
    expect(wheelVolume(0.02, 1)).toBe(0);
  });
});
